#!/bin/sh
# SPDX-License-Identifier: MIT
# Start-up cost of launching a program and waiting for it: grelt against the
# floor, a program that does posix_spawnp and waitpid and nothing else, and
# beside it the usual peers: `timeout 5 true` forks, execs and waits as
# `grelt /b /wait true` does, `env true` only execs.
#
#   bench/launch.sh [path/to/grelt]      (default: build/default/bin/grelt)
#
# The tools (bench_pair, floor_spawn_wait) are taken from beside grelt, else
# from build/default/bin.  Each command runs in turns with the floor and its
# time is divided by the floor's of the same round (see bench_pair); the
# figure is the median of those ratios in a batch, shown as min/median/max
# over the batches.  Target: grelt at most 1.10x the floor on the median.
# The peak resident size of each launch is shown beside it.  Then the
# libraries the command links, which should be the C library and the loader
# only, and what the loader spends on them, with a bound on the relative
# relocations of the command itself.
#
# ROUNDS (default 400), WARMUP (40) and BATCHES (5) change the sizes.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
grelt=${1:-$here/build/default/bin/grelt}
[ -x "$grelt" ] || { echo "no grelt at $grelt (build first, or give its path)" >&2; exit 2; }
# The runs happen in an empty directory of their own: a relative path must
# still name the same file there.
grelt=$(cd "$(dirname "$grelt")" && pwd)/$(basename "$grelt")
tools=$(dirname "$grelt")
[ -x "$tools/bench_pair" ] || tools=$here/build/default/bin
. "$here/bench/pair-target.sh"
need_built "$tools" bench_pair floor_spawn_wait

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM

# All of them look `true` up along the same PATH, from an empty working
# directory (grelt searches the current directory first).  No shell between
# the pairing loop and the programs, no trace settings.
unset VORNDEBUG
export PATH=/usr/bin:/bin
cd "$out"
"$tools/bench_pair" -r "${ROUNDS:-400}" -w "${WARMUP:-40}" -b "${BATCHES:-5}" \
    -- "$tools/floor_spawn_wait" true \
    -- "$grelt" /b /wait true \
    -- timeout 5 true \
    -- env true | tee "$out/pairs.txt"

status=0
pair_target "grelt / spawn-and-wait floor" "$grelt /b /wait true" "$out/pairs.txt" 1.10 || status=1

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

# Each relative relocation is a write of the loader into the command's
# pages at every start, and a page written is a page copied.  The command's
# own tables hold no addresses; 335 are left (GCC 12), nearly all of them
# libstdc++'s: its demangler's tables (222) and the run-time's vtables.
# clang 14 leaves 353: it turns a few switches that pick a string into
# tables of the strings' addresses.  A lock is the C library's, since
# std::mutex would link std::system_error's categories (31 more).  A table of pointers that comes back, even the
# smallest of the layer's (50 names), goes above the bound.
max_relative=380
echo
relative=$(LD_DEBUG=statistics "$grelt" /b /wait true 2>&1 |
    sed -n 's/.*number of relative relocations: *\([0-9]*\).*/\1/p' | head -n 1)
if [ -n "$relative" ] && [ "$relative" -le "$max_relative" ]; then
    echo "relative relocations of grelt: $relative, at most $max_relative: met"
else
    echo "relative relocations of grelt: ${relative:-(none)}, at most $max_relative: ABOVE TARGET"
    status=1
fi
exit $status
