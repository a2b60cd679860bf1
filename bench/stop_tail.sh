#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How much silence a stop leaves at the end of each channel, while both carry
# sound without a break, in a private PipeWire session:
#
#   bench/stop_tail.sh [BUILD_DIR] [RUNS]     (defaults: build, 5)
#
# Each run records everything for 2 s, sends "stop" and counts the trailing
# 10 ms blocks of `me` and `them` whose peak stays below 64.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
runs=${2:-5}
bin=$build/audio/qelo-audio
[[ -x $bin ]] || { echo "no $bin: build first" >&2; exit 1; }

. bench/call_session.sh
start_call_session stop-tail "$((runs * 5 + 10))" 48000

for _ in $(seq "$runs"); do
  python3 - "$bin" "$work" <<'PY'
import os, struct, subprocess, sys, time
bin_, work = sys.argv[1], sys.argv[2]
p = subprocess.Popen([bin_], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                     env=dict(os.environ, QELO_AUDIO_STATE_DIR=work + "/state"))
p.stdin.write(b'{"id":1,"cmd":"start"}\n')
p.stdin.flush()
time.sleep(2.0)
p.stdin.write(b'{"id":2,"cmd":"stop"}\n')
p.stdin.close()
out = p.stdout.read()
p.wait()
audio = {1: bytearray(), 2: bytearray()}
i = 0
while i + 5 <= len(out):
    kind, n = out[i], struct.unpack("<I", out[i + 1:i + 5])[0]
    if kind in audio:
        audio[kind] += out[i + 5:i + 5 + n]
    i += 5 + n
line = []
for kind, name in ((1, "me"), (2, "them")):
    s = struct.unpack("<%dh" % (len(audio[kind]) // 2), bytes(audio[kind]))
    silent = 0
    while silent + 160 <= len(s) and max(abs(x) for x in s[len(s) - silent - 160:len(s) - silent]) < 64:
        silent += 160
    line.append("%s %d samples, trailing silence %.0f ms" % (name, len(s), silent / 16))
print("; ".join(line))
PY
done
