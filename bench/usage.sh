#!/bin/sh
# SPDX-License-Identifier: MIT
# What the user waits for when grelt only talks: the usage text (`/?`, and
# `--help`) and a failing launch, each as a whole process, against `cat` of
# the same text.
#
#   bench/usage.sh [path/to/grelt]      (default: build/default/bin/grelt)
#
# `cat` of a file holding the text is the cheapest program that prints it:
# one exec, one open, one read and one write.  Target: `grelt /?` at most as
# costly as `cat` (judged on the median, the mean is shown too).  The failing
# launch, English and German (its system text then comes from the German
# messages table when the command carries one), is reported against `cat`
# of its two lines.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
grelt=${1:-$here/build/default/bin/grelt}
[ -x "$grelt" ] || { echo "no grelt at $grelt (build first, or give its path)" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed (Debian package hyperfine)" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM

# Output through a pipe, as a user's `| less` would take it (-i: grelt
# exits with 1 after the usage text and after the failure); no trace
# settings; an empty working directory and a short PATH for the failing
# search.
unset VORNDEBUG LANGUAGE LC_ALL LC_MESSAGES
export PATH=/usr/bin:/bin LANG=C.UTF-8
cd "$out"
"$grelt" /? >usage.txt || true
"$grelt" no-such-program >failed.txt || true
LANG=de_DE.UTF-8 "$grelt" no-such-program >failed-de.txt || true

hyperfine -N -i --output=pipe --warmup 200 --min-runs 2000 --export-json "$out/usage.json" \
    "$grelt /?" "$grelt --help" "cat usage.txt"
hyperfine -N -i --output=pipe --warmup 200 --min-runs 2000 --export-json "$out/failed.json" \
    "$grelt no-such-program" "env LANG=de_DE.UTF-8 $grelt no-such-program" "cat failed.txt" \
    "env LANG=de_DE.UTF-8 cat failed-de.txt"

status=0
python3 - "$out/usage.json" "$out/failed.json" <<'PY' || status=1
import json, sys
usage = json.load(open(sys.argv[1]))["results"]
failed = json.load(open(sys.argv[2]))["results"]
ok = True
def show(a, b, target=None):
    global ok
    for stat in ("mean", "median"):
        ratio = a[stat] / b[stat]
        above = target is not None and stat == "median" and ratio > target
        ok &= not above
        print(f"{a['command']} / {b['command']} ({stat}): {ratio:.3f}"
              f"{'' if target is None else f', target {target}'}"
              f" [{a[stat]*1e6:.0f} us vs {b[stat]*1e6:.0f} us]{'  ABOVE TARGET' if above else ''}")
show(usage[0], usage[2], 1.0)
show(usage[1], usage[2], 1.0)
show(failed[0], failed[2])
show(failed[1], failed[3])
sys.exit(0 if ok else 1)
PY
exit $status
