#!/bin/sh
# SPDX-License-Identifier: MIT
# Launching with many arguments: `grelt /b /wait true ARG...` against the
# floor, posix_spawnp of the same argv and waitpid, with COUNT arguments of
# SIZE bytes each (default 17,000 of 100: nine tenths of what the kernel
# lets both pass, since grelt's own command line carries its options too).
#
#   bench/args.sh [build-dir]        (default: build/default)
#
# Paired in one run (see bench_pair, whose -a gives both the same
# arguments): the figure is the median of the per-round ratios in a batch,
# shown as min/median/max over the batches, beside the peak resident size
# of each.  Target: grelt at most 1.50x the floor on the median.  Exits 1
# when missed.
#
# COUNT, SIZE, ROUNDS (default 100), WARMUP (10) and BATCHES (5) change the
# sizes.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/default}" && pwd)
grelt=$build/bin/grelt
. "$here/bench/pair-target.sh"
need_built "$build/bin" grelt bench_pair floor_spawn_wait

dir=$(mktemp -d "${TMPDIR:-/tmp}/grelt-args-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
trap 'exit 2' INT TERM
# Arguments as a program gets them: words with a space or a quote now and
# then, so that the command line quotes some of them.
python3 -c 'import sys
n, size = int(sys.argv[1]), int(sys.argv[2])
for i in range(n):
    head = "%d-" % i + ("a b " if i % 10 == 0 else "") + ("q\"" if i % 25 == 0 else "")
    print((head + "x" * size)[:size])' "${COUNT:-17000}" "${SIZE:-100}" > "$dir/args"

unset VORNDEBUG
export PATH=/usr/bin:/bin
cd "$dir"
echo "== $(wc -l < "$dir/args") arguments of ${SIZE:-100} bytes"
"$build/bin/bench_pair" -r "${ROUNDS:-100}" -w "${WARMUP:-10}" -b "${BATCHES:-5}" -a "$dir/args" \
    -- "$build/bin/floor_spawn_wait" true \
    -- "$grelt" /b /wait true | tee "$dir/pairs.txt"
pair_target "grelt / spawn-and-wait floor, many arguments" "$grelt /b /wait true" "$dir/pairs.txt" 1.50
