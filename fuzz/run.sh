#!/usr/bin/env bash
# Builds the request-intake fuzzer with clang into build-fuzz/ and runs it
# for the given number of seconds (default 60). Crashes land in
# build-fuzz/crashes/; the corpus grows in build-fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
dir=$root/build-fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DQELO_FUZZ=ON -DQELO_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target transfer_request_fuzz -j 2

mkdir -p "$dir/corpus" "$dir/crashes"
cp -n "$root"/fuzz/corpus/* "$dir/corpus/" 2>/dev/null || true
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$dir/fuzz/transfer_request_fuzz" -max_total_time="$seconds" -max_len=70000 \
  -artifact_prefix="$dir/crashes/" -print_final_stats=1 "$dir/corpus"
