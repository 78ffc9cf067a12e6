#!/bin/sh
# SPDX-License-Identifier: MIT
# Opening a document: grelt against `gio open` and `xdg-open`, in one
# hyperfine run, on the same private association whose program exits at once.
#
#   bench/open.sh [build-dir]        (default: build/default)
#
# Targets: grelt at most 1.0x the wall time of `gio open` and at most 0.3x
# that of `xdg-open`.  The script prints the table, the ratios and whether
# each target is met, and exits 1 when one is missed.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/default}" && pwd)
grelt=$build/bin/grelt
[ -x "$grelt" ] || { echo "no $grelt: build the project first" >&2; exit 2; }
[ -f "$build/lib/grelt/libvorn-shell.so" ] || { echo "no shell service library in $build/lib/grelt" >&2; exit 2; }

# The tools compared, from Debian's packages when missing.
need=""
command -v hyperfine >/dev/null 2>&1 || need="$need hyperfine"
command -v gio >/dev/null 2>&1 || need="$need libglib2.0-bin"
command -v xdg-open >/dev/null 2>&1 || need="$need xdg-utils"
command -v jq >/dev/null 2>&1 || need="$need jq"
if [ -n "$need" ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/grelt-open-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -p "$dir/data/applications" "$dir/config" "$dir/system" "$dir/home" "$dir/work"
mkdir -m 700 "$dir/runtime"
cat > "$dir/data/applications/org.example.Quick.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Quick
Exec=/bin/true %f
MimeType=text/plain;
EOF
printf '[Default Applications]\ntext/plain=org.example.Quick.desktop\n' > "$dir/config/mimeapps.list"
printf 'a note\n' > "$dir/work/note.txt"

# The same private association for all three, and no D-Bus session.  The
# system's data directories stay (xdg-open needs the MIME database there);
# the user's mimeapps.list decides.
export XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_DATA_DIRS="$dir/system:/usr/local/share:/usr/share" \
    XDG_CONFIG_DIRS="$dir/system" XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home"
unset DBUS_SESSION_BUS_ADDRESS VORNDEBUG WAYLAND_DISPLAY XDG_CURRENT_DESKTOP 2>/dev/null || true
# Without a display xdg-open falls back to mailcap and text browsers instead
# of the desktop associations; nothing here draws, so any name will do.
export DISPLAY=${DISPLAY:-:99}
cd "$dir/work"

# Each must really open the note; a broken setup would time nothing useful.
for cmd in "$grelt note.txt" "gio open note.txt" "xdg-open note.txt"; do
    $cmd >/dev/null 2>&1 || { echo "'$cmd' fails on this setup" >&2; exit 2; }
done

hyperfine -N --warmup 10 --min-runs 100 --export-json "$dir/result.json" \
    -n grelt "$grelt note.txt" -n "gio open" "gio open note.txt" -n xdg-open "xdg-open note.txt"

# Ratios of the medians: other work on the machine inflates a few runs of
# any command, and the median is what a user sees.
stat() { jq -r --arg n "$1" --arg k "$2" '.results[] | select(.command == $n) | .[$k]' "$dir/result.json"; }
g=$(stat grelt median)
o=$(stat "gio open" median)
x=$(stat xdg-open median)
awk -v g="$g" -v o="$o" -v x="$x" 'BEGIN {
    rg = g / o; rx = g / x
    printf "medians: grelt %.2f ms, gio open %.2f ms, xdg-open %.2f ms\n", g * 1000, o * 1000, x * 1000
    printf "grelt / gio open = %.2fx (target <= 1.0x): %s\n", rg, rg <= 1.0 ? "met" : "MISSED"
    printf "grelt / xdg-open = %.2fx (target <= 0.3x): %s\n", rx, rx <= 0.3 ? "met" : "MISSED"
    exit (rg <= 1.0 && rx <= 0.3) ? 0 : 1
}'
