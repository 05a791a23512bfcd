#!/bin/sh
# SPDX-License-Identifier: MIT
# Replays a fuzz target's regression inputs, then fuzzes it for a bounded time.
# Usage: run-fuzz.sh <fuzzer> <name> <fuzz-dir> <work-dir> <seconds>
# New corpus entries go to the work dir; the seeds in <fuzz-dir>/corpus/<name>
# are only read, so a run leaves the source tree as it was.
set -eu

fuzzer=$1
name=$2
fuzz_dir=$3
work_dir=$4
seconds=$5

regressions=$fuzz_dir/regressions/$name
seeds=$fuzz_dir/corpus/$name
corpus=$work_dir/corpus/$name
artifacts=$work_dir/artifacts/$name
mkdir -p "$corpus" "$artifacts"

if [ -d "$regressions" ] && [ -n "$(find "$regressions" -type f | head -n 1)" ]; then
    echo "== $name: replaying $regressions"
    find "$regressions" -type f -print0 | xargs -0 "$fuzzer" -runs=1 -artifact_prefix="$artifacts/"
fi

# No time: the seeds run once each, and nothing is searched.
if [ "$seconds" = 0 ]; then
    if [ -d "$seeds" ] && [ -n "$(find "$seeds" -type f | head -n 1)" ]; then
        echo "== $name: running the seeds"
        find "$seeds" -type f -print0 | xargs -0 "$fuzzer" -runs=1 -artifact_prefix="$artifacts/"
    fi
    exit 0
fi

set -- "$corpus"
[ -d "$seeds" ] && set -- "$corpus" "$seeds"
# One dictionary of HTTP's words serves every target.
[ -f "$fuzz_dir/http.dict" ] && set -- -dict="$fuzz_dir/http.dict" "$@"
echo "== $name: fuzzing for ${seconds}s"
if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$@"; then
    echo "== $name: failure; the input is in $artifacts/ (keep it in $regressions/ once fixed)" >&2
    exit 1
fi
