#!/bin/sh
# SPDX-License-Identifier: MIT
# Opening a document: grelt against the floor of the desktop's road, a
# program that calls GIO's g_app_info_launch_default_for_uri on the same
# file and nothing else, and beside it `gio open`; all on the same private
# association whose program (`true`) exits at once.  Measured twice: with no
# session bus at all, and with a private session bus that the script starts
# on a temporary address.
#
#   bench/open.sh [build-dir]        (default: build/default)
#
# Each command runs in turns with the floor, and its time is divided by the
# floor's of the same round (see bench_pair); the figure is the median of
# those ratios in a batch, shown as min/median/max over the batches, with the
# peak resident size of each.  Target: grelt at most 1.00x the floor on the
# median, with and without the bus.  When xdg-open is installed, a short
# hyperfine run shows it too (target: grelt at most 0.3x).  Exits 1 when a
# target is missed.
#
# Then, still with no bus, JOBS (default 15) opens at once of each, grelt
# and the floor in turns (see bench_parallel): target grelt's throughput at
# least 1.00x the floor's on the median, and its 90th percentile wall time
# no higher than the floor's.
#
# ROUNDS (default 150), WARMUP (15) and BATCHES (5) change the sizes; RUNS
# (default 300) is the opens of each command in a batch of the concurrent
# measure, which has BATCHES batches too.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/default}" && pwd)
grelt=$build/bin/grelt
[ -x "$grelt" ] || { echo "no $grelt: build the project first" >&2; exit 2; }
[ -f "$build/lib/grelt/libvorn-shell.so" ] || { echo "no shell service library in $build/lib/grelt" >&2; exit 2; }
. "$here/bench/pair-target.sh"
need_built "$build/bin" bench_pair bench_parallel floor_gio_open
for tool in gio dbus-daemon; do
    command -v $tool >/dev/null 2>&1 || { echo "$tool is needed (Debian packages libglib2.0-bin, dbus-daemon)" >&2; exit 2; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/grelt-open-bench.XXXXXX")
bus_pid=
cleanup() {
    [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 2' INT TERM
mkdir -p "$dir/data/applications" "$dir/config" "$dir/system" "$dir/home" "$dir/work"
mkdir -m 700 "$dir/runtime"
cat > "$dir/data/applications/org.example.Quick.desktop" <<EOT
[Desktop Entry]
Type=Application
Name=Quick
Exec=true %f
MimeType=text/plain;
EOT
printf '[Default Applications]\ntext/plain=org.example.Quick.desktop\n' > "$dir/config/mimeapps.list"
printf 'a note\n' > "$dir/work/note.txt"

# The same private association for all, and no D-Bus session yet.  The
# system's data directories stay (the MIME database is there); the user's
# mimeapps.list decides.
export XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_DATA_DIRS="$dir/system:/usr/local/share:/usr/share" \
    XDG_CONFIG_DIRS="$dir/system" XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" PATH=/usr/bin:/bin
unset DBUS_SESSION_BUS_ADDRESS VORNDEBUG WAYLAND_DISPLAY XDG_CURRENT_DESKTOP 2>/dev/null || true
# A desktop session has a display; nothing here draws, so any name will do.
export DISPLAY=${DISPLAY:-:99}
cd "$dir/work"
uri="file://$dir/work/note.txt"

status=0
# One setup: every command must really open the note, then the paired runs.
measure() {
    echo "== $1"
    for cmd in "$grelt note.txt" "$build/bin/floor_gio_open $uri" "gio open note.txt"; do
        $cmd >/dev/null 2>&1 || { echo "'$cmd' fails on this setup" >&2; exit 2; }
    done
    "$build/bin/bench_pair" -r "${ROUNDS:-150}" -w "${WARMUP:-15}" -b "${BATCHES:-5}" \
        -- "$build/bin/floor_gio_open" "$uri" \
        -- "$grelt" note.txt \
        -- gio open note.txt | tee "$dir/pairs.txt"
    pair_target "grelt / GIO floor ($1)" "$grelt note.txt" "$dir/pairs.txt" 1.00 || status=1
    echo
}

measure "no session bus"

# Many at once, as a file manager opening a selection does.
echo "== ${JOBS:-15} at once, no session bus"
"$build/bin/bench_parallel" -j "${JOBS:-15}" -n "${RUNS:-300}" -b "${BATCHES:-5}" \
    -- "$build/bin/floor_gio_open" "$uri" \
    -- "$grelt" note.txt | tee "$dir/parallel.txt"
sed -n "s|^$grelt note.txt: p50 [0-9.]* ms, p90 \([0-9.]*\) ms (reference \([0-9.]*\) ms).* median \([0-9.]*\) max.*|\1 \2 \3|p" \
    "$dir/parallel.txt" | {
    read -r p90 ref_p90 ratio || { echo "grelt / GIO floor, ${JOBS:-15} at once: no figure: ABOVE TARGET"; exit 1; }
    awk -v p="$p90" -v rp="$ref_p90" -v r="$ratio" -v j="${JOBS:-15}" 'BEGIN {
        ok = r >= 1.00 && p <= rp
        printf "grelt / GIO floor, %d at once: throughput median %.3fx, target at least 1.00x; p90 %.1f ms against %.1f ms: %s\n", j, r, p, rp, ok ? "met" : "ABOVE TARGET"
        exit !ok }'
} || status=1
echo

# A private session bus on a temporary address, as a desktop session has.
dbus-daemon --session --address="unix:path=$dir/runtime/bus" --fork --print-pid > "$dir/bus.pid"
bus_pid=$(cat "$dir/bus.pid")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/runtime/bus"
measure "private session bus"

if command -v xdg-open >/dev/null 2>&1 && command -v hyperfine >/dev/null 2>&1 && command -v jq >/dev/null 2>&1; then
    hyperfine -N --warmup 3 --runs 30 --export-json "$dir/xdg.json" -n grelt "$grelt note.txt" -n xdg-open "xdg-open note.txt"
    g=$(jq -r '.results[] | select(.command == "grelt") | .median' "$dir/xdg.json")
    x=$(jq -r '.results[] | select(.command == "xdg-open") | .median' "$dir/xdg.json")
    awk -v g="$g" -v x="$x" 'BEGIN { r = g / x
        printf "grelt / xdg-open (median, private bus) = %.2fx, target 0.3x: %s\n", r, r <= 0.3 ? "met" : "MISSED"
        exit r <= 0.3 ? 0 : 1 }' || status=1
else
    echo "(xdg-open not installed: not compared)"
fi
exit $status
