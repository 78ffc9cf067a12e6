#!/bin/sh
# SPDX-License-Identifier: MIT
# Start-up cost of launching a program: grelt against two programs that do
# the same kind of work.
#
#   bench/launch.sh [path/to/grelt]      (default: build/default/bin/grelt)
#
# `timeout 5 true` forks, execs and waits, as `grelt /b /wait true` does;
# `env true` only execs.  Targets: grelt at most 1.15x timeout and 1.5x env
# in wall time (judged on the median, the mean is shown too).  Then the libraries the command links, which should be
# the C library and the loader only, and what the loader spends on them.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
grelt=${1:-$here/build/default/bin/grelt}
[ -x "$grelt" ] || { echo "no grelt at $grelt (build first, or give its path)" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed (Debian package hyperfine)" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM

# All three look `true` up along the same PATH, from an empty working
# directory (grelt searches the current directory first).  No shell between
# hyperfine and the programs (-N), no trace settings.
unset VORNDEBUG
export PATH=/usr/bin:/bin
cd "$out"
hyperfine -N --warmup 200 --min-runs 2000 --export-json "$out/launch.json" \
    "$grelt /b /wait true" "timeout 5 true" "env true"

# Mean and median: on a shared machine the median is the steadier figure.
status=0
python3 - "$out/launch.json" <<'PY' || status=1
import json, sys
results = json.load(open(sys.argv[1]))["results"]
g, t, e = results
ok = True
for other, target in ((t, 1.15), (e, 1.5)):
    for stat in ("mean", "median"):
        ratio = g[stat] / other[stat]
        ok &= ratio <= target or stat == "mean"
        print(f"grelt / {other['command']} ({stat}): {ratio:.3f}, target {target} "
              f"[{g[stat]*1e6:.0f} us vs {other[stat]*1e6:.0f} us]"
              f"{'' if ratio <= target else '  ABOVE TARGET'}")
sys.exit(0 if ok else 1)
PY

echo
echo "Libraries linked into $grelt:"
ldd "$grelt"
extra=$(ldd "$grelt" | grep -v -e 'linux-vdso' -e 'libc\.so' -e 'ld-linux' -e '/ld-' || true)
if [ -n "$extra" ]; then
    echo "more than the C library and the loader:" >&2
    echo "$extra" >&2
    status=1
fi

# What the loader spends per program: relocations and start-up time in the
# dynamic loader, for grelt and for env (the same C library).
for prog in "$grelt /b /wait true" "env true"; do
    echo
    echo "Loader statistics, $prog:"
    # shellcheck disable=SC2086
    LD_DEBUG=statistics $prog 2>&1 | sed -n 's/^ *[0-9]*: *//p' | grep -E 'total startup time|relocations|objects' || true
done
exit $status
