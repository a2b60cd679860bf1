#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a fuzzer with clang, ASan and UBSan into build-fuzz/ and runs it for
# the given number of seconds (default 60):
#   fuzz/run.sh transfer_request [SECONDS]  qelo-transfer's request intake
#   fuzz/run.sh control_lines [SECONDS]     qelo-audio's line reader, dispatcher
#                                           and commands on the sim platform
# New inputs land in build-fuzz/corpus-TARGET/, crashes in build-fuzz/crashes/;
# the kept corpus in fuzz/corpus/TARGET/ is read, not written.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
target=${1:-}
seconds=${2:-60}
dir=$root/build-fuzz

case $target in
  transfer_request) flags=(-max_len=70000) ;;
  # -close_fd_mask=2: the diagnostics of bad lines would bury libFuzzer's own
  # report; frames already go to /dev/null inside the target.
  control_lines) flags=(-max_len=4096 -dict="$root/fuzz/control_lines.dict" -close_fd_mask=2) ;;
  *)
    echo "usage: $0 transfer_request|control_lines [SECONDS]" >&2
    exit 2
    ;;
esac

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DQELO_FUZZ=ON -DQELO_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target "${target}_fuzz" -j 2

mkdir -p "$dir/corpus-$target" "$dir/crashes"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$dir/fuzz/${target}_fuzz" -max_total_time="$seconds" "${flags[@]}" -artifact_prefix="$dir/crashes/" \
  -print_final_stats=1 "$dir/corpus-$target" "$root/fuzz/corpus/$target"
