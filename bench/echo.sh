#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Echo cancellation, offline: two synthetic voices (the far end, as the call
# app plays it, and the user), one table of echo paths built from them, and
# every canceller of echo_bench run over each path. See bench/echo_bench.cpp
# for the call's timeline and what each column means.
#
#   bench/echo.sh [BUILD_DIR] [CANCELLER...]
#       defaults: build, every canceller echo_bench knows
#   QELO_ECHO_SPEECH=DIR keeps the two recordings (DIR/far.raw, DIR/near.raw).
#   QELO_WEBRTC1_PREFIX=DIR (bench/echo-webrtc1-prefix.sh) adds the 1.x
#   audio-processing canceller ("webrtc1"), from echo_bench_webrtc1.
set -euo pipefail
build=${1:-build}
shift || true
bench=$build/bench/echo_bench
[[ -x $bench ]] || { echo "echo.sh: build $bench first (cmake --build $build --target echo_bench)" >&2; exit 1; }
if [[ -n ${QELO_ECHO_SPEECH:-} ]]; then
  work=$QELO_ECHO_SPEECH
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/qelo-echo.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

far_text="Good morning everyone, thanks for joining the call. Let us start with the quarterly numbers, which look \
better than we expected. Sales in the northern region grew by eleven percent, mostly because of the new contracts \
we signed in March. The southern region was flat, and we should talk about why. Marketing spent less than planned, \
and the support team closed more tickets than ever before. Next, the product road map. We plan to ship the new \
version in the autumn, with the features our customers asked for most. Testing starts next month. Finally, hiring: \
we have four open positions, and I would like each of you to think about people you know who might fit."
near_text="Thank you, that sounds good to me. I have a question about the southern region, though. Do we know \
whether the drop in the second month was caused by the holidays, or by the price change we made in February? \
I would also like to see the support numbers split by product, if that is possible. Could you send them \
around after the meeting, please? And one more thing about hiring: I know two engineers who are looking."

# Two different voices: a lower male voice far, a higher female variant near.
espeak-ng -v en-us -s 165 -p 40 -w "$work/far.wav" "$far_text"
espeak-ng -v en-gb+f3 -s 150 -p 65 -w "$work/near.wav" "$near_text"
for side in far near; do
  sox "$work/$side.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/$side.raw"
done
echo "far end $(( $(stat -c %s "$work/far.raw") / 32000 )) s, near end $(( $(stat -c %s "$work/near.raw") / 32000 )) s of speech"
"$bench" "$work/far.raw" "$work/near.raw" "$@"
if [[ -n ${QELO_WEBRTC1_PREFIX:-} ]]; then
  libs=$QELO_WEBRTC1_PREFIX/usr/lib/x86_64-linux-gnu
  [[ -x ${bench}_webrtc1 ]] || { echo "echo.sh: build ${bench}_webrtc1 (cmake -DQELO_WEBRTC1_PREFIX=...)" >&2; exit 1; }
  if [[ $# -eq 0 || " $* " == *" webrtc1"* ]]; then
    # Debian 13's C library with its own loader; Debian 12's folders after
    # the prefix's for the libraries only it has (speexdsp).
    "$libs/ld-linux-x86-64.so.2" --library-path "$libs:/usr/lib/x86_64-linux-gnu:/lib/x86_64-linux-gnu" \
      "${bench}_webrtc1" "$work/far.raw" "$work/near.raw" "$@"
  fi
fi
