# SPDX-License-Identifier: MIT
# Sourced by launch.sh and open.sh: the judgement of one bench_pair result.
#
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
