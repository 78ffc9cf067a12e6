#!/bin/sh
# SPDX-License-Identifier: MIT
# Starting a program whose name is written in another case than its file's,
# in a directory of many files: `grelt /b /wait PROG` with that directory as
# PATH, against the floor, a program that makes one readdir pass comparing
# each entry with strcasecmp, then posix_spawn of the entry and waitpid.
#
#   bench/casedir.sh [build-dir]        (default: build/default)
#
# Paired in one run (see bench_pair): the figure is the median of the
# per-round ratios in a batch, shown as min/median/max over the batches.
# Target: grelt at most 1.50x the floor on the median.  Exits 1 when missed.
#
# FILES (default 100000) is the number of other entries; PREFIX (default
# "f") begins each of their names: PREFIX=prog gives every entry the
# program's case-folded name as its head.  ROUNDS (default 60), WARMUP (6)
# and BATCHES (5) change the sizes.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/default}" && pwd)
grelt=$build/bin/grelt
. "$here/bench/pair-target.sh"
need_built "$build/bin" grelt bench_pair floor_case_find

dir=$(mktemp -d "${TMPDIR:-/tmp}/grelt-casedir-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
trap 'exit 2' INT TERM
mkdir "$dir/big" "$dir/work"
# Made in one process: a shell loop of 100,000 touches takes minutes.
python3 -c 'import os, sys
d, n, p = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(n):
    os.close(os.open("%s/%s%06d" % (d, p, i), os.O_CREAT | os.O_WRONLY, 0o644))' "$dir/big" "${FILES:-100000}" "${PREFIX:-f}"
cp /usr/bin/true "$dir/big/prog"

unset VORNDEBUG
cd "$dir/work"
# The directory is the whole PATH of the commands measured, not of this
# script.
for cmd in "$build/bin/floor_case_find $dir/big PROG" "$grelt /b /wait PROG"; do
    PATH="$dir/big" $cmd || { echo "'$cmd' fails on this setup" >&2; exit 2; }
done
echo "== PROG among $(ls -f "$dir/big" | wc -l) entries of $dir/big"
PATH="$dir/big" "$build/bin/bench_pair" -r "${ROUNDS:-60}" -w "${WARMUP:-6}" -b "${BATCHES:-5}" \
    -- "$build/bin/floor_case_find" "$dir/big" PROG \
    -- "$grelt" /b /wait PROG | tee "$dir/pairs.txt"
pair_target "grelt / case-insensitive readdir floor" "$grelt /b /wait PROG" "$dir/pairs.txt" 1.50
