#!/usr/bin/env bash
# Builds the command-line fuzzer of qelo-audio (line reader, dispatcher and
# commands on the sim platform) with clang, ASan and UBSan into build-fuzz/
# and runs it for the given number of seconds (default 60). New inputs land
# in build-fuzz/corpus-control/, crashes in build-fuzz/crashes/; the kept
# corpus in fuzz/corpus/control_lines/ is read, not written.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
dir=$root/build-fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DQELO_FUZZ=ON -DQELO_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target control_lines_fuzz -j 2

mkdir -p "$dir/corpus-control" "$dir/crashes"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# -close_fd_mask=2: the diagnostics of bad lines would bury libFuzzer's own
# report; frames already go to /dev/null inside the target.
"$dir/fuzz/control_lines_fuzz" -max_total_time="$seconds" -max_len=4096 -dict="$root/fuzz/control_lines.dict" \
  -close_fd_mask=2 -artifact_prefix="$dir/crashes/" -print_final_stats=1 \
  "$dir/corpus-control" "$root/fuzz/corpus/control_lines"
