# SPDX-License-Identifier: MIT
# Sourced by the paired benchmark scripts: the check that their programs
# are built, and the judgement of one bench_pair result.
#
#   need_built DIR PROGRAM...
#
# Exits 2, naming the first missing one, unless every PROGRAM is an
# executable in DIR.
need_built() {
    built_dir=$1
    shift
    for built_tool in "$@"; do
        [ -x "$built_dir/$built_tool" ] ||
            { echo "no $built_tool in $built_dir (build the project and the benchmarks first)" >&2; exit 2; }
    done
}

#   pair_target LABEL COMMAND REPORT TARGET
#
# Reads the median ratio of COMMAND (as bench_pair writes its words) from
# the REPORT file, prints it under LABEL beside the TARGET, and fails when
# the ratio is above it.
pair_target() {
    ratio=$(sed -n "s|^$2:.* median \([0-9.]*\) max.*|\1|p" "$3")
    if [ -n "$ratio" ] && awk -v r="$ratio" -v t="$4" 'BEGIN { exit !(r <= t) }'; then
        echo "$1: median ${ratio}x, target $4x: met"
    else
        echo "$1: median ${ratio:-(none)}x, target $4x: ABOVE TARGET"
        return 1
    fi
}
