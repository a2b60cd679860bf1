#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures qelo-audio recording both channels in a private PipeWire session:
#
#   bench/e2e_measure.sh [BUILD_DIR] [SECONDS]     (defaults: build, 60)
#   ECHO_CANCEL=1 records with "echoCancel".
#
# - CPU: user+sys ticks from /proc/PID/stat over the recording (start-up
#   excluded) of qelo-audio, and of two pw-record processes recording the
#   same two streams beside it (the default source, and the sink's monitor).
# - Latency from capture to stdout: every audio frame's arrival on
#   CLOCK_MONOTONIC against the capture time of its oldest and newest sample,
#   which is the session's origin + position / 16000. The origin is taken as
#   the moment "start" was written; qelo-audio takes its own origin a little
#   later, so the figures are upper bounds by that dispatch delay.
#
# A 1 kHz tone plays into the default sink and a 440 Hz tone is the
# microphone, so both channels carry sound the whole time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${2:-60}
bin=$build/audio/qelo-audio
[[ -x $bin ]] || { echo "no $bin: build first" >&2; exit 1; }

. bench/call_session.sh
start_call_session measure "$((seconds + 20))" 48000

pw-record "$work/rec-mic.wav" & recMic=$!; children+=($recMic)
pw-record -P '{ stream.capture.sink=true }' --target qelo-test-sink "$work/rec-sink.wav" & recSink=$!
children+=($recSink)

RECORDERS="$recMic $recSink" python3 - "$bin" "$seconds" "$work" <<'EOF'
import json, os, struct, subprocess, sys, threading, time
bin_, seconds, work = sys.argv[1], float(sys.argv[2]), sys.argv[3]
p = subprocess.Popen([bin_], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                     env=dict(os.environ, QELO_AUDIO_STATE_DIR=work + "/state"))
frames = []  # (arrival, kind, samples or json)
def read():
    while True:
        head = p.stdout.read(5)
        if len(head) < 5: return
        kind, n = struct.unpack("<BI", head)
        payload = p.stdout.read(n)
        frames.append((time.monotonic(), kind, payload))
reader = threading.Thread(target=read); reader.start()
def send(obj):
    p.stdin.write((json.dumps(obj) + "\n").encode()); p.stdin.flush()
def ticks(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])
sent = time.monotonic()
send({"id": 1, "cmd": "start", "pids": [], "echoCancel": os.environ.get("ECHO_CANCEL", "") == "1"})
while not any(k == 0 for _, k, _ in frames): time.sleep(0.01)
print("start reply:", frames[0][2].decode(), f"after {1000 * (frames[0][0] - sent):.1f} ms")
recorders = [int(x) for x in os.environ["RECORDERS"].split()]
t0, c0, r0 = time.monotonic(), ticks(p.pid), [ticks(r) for r in recorders]
time.sleep(seconds)
t1, c1, r1 = time.monotonic(), ticks(p.pid), [ticks(r) for r in recorders]
send({"id": 2, "cmd": "stop"}); p.stdin.close(); p.wait(10); reader.join()
hz = os.sysconf("SC_CLK_TCK")
wall = t1 - t0
print(f"CPU over {wall:.1f} s (user+sys, % of one core):")
print(f"  qelo-audio (both channels): {100 * (c1 - c0) / hz / wall:.2f} %")
for name, a, b in zip(["pw-record (default source)", "pw-record (sink monitor)"], r0, r1):
    print(f"  {name}: {100 * (b - a) / hz / wall:.2f} %")

import array
oldest, newest, pos = [], [], 0
channels = {1: array.array("h"), 2: array.array("h")}
for arrival, kind, payload in frames:
    if kind == 0: continue
    channels[kind].frombytes(payload)
    if kind == 1:
        v = len(payload) // 2
        oldest.append(1000 * (arrival - sent - pos / 16000))
        newest.append(1000 * (arrival - sent - (pos + v) / 16000))
        pos += v
pairs = len(oldest)
def dist(x):
    x = sorted(x[5:-1])  # leave out the first frames (start-up) and the final flush
    q = lambda f: x[min(len(x) - 1, int(f * len(x)))]
    return f"min {x[0]:.1f}  median {q(0.5):.1f}  p95 {q(0.95):.1f}  p99 {q(0.99):.1f}  max {x[-1]:.1f} ms"
print(f"capture-to-stdout latency over {pairs} frame pairs ({pos} samples per channel):")
print("  oldest sample of a frame:", dist(oldest))
print("  newest sample of a frame:", dist(newest))
# Samples that came later than the latency allows are dropped and leave
# silence behind: count silent 10 ms blocks inside the steady part.
for kind, name in [(1, "me"), (2, "them")]:
    x = channels[kind]
    blocks = range(16000 // 100 * 50, len(x) - 16000, 160)  # from 0.5 s to 1 s before the end
    silent = sum(1 for b in blocks if max(abs(v) for v in x[b:b + 160]) < 64)
    print(f"  {name}: {silent} silent 10 ms blocks of {len(blocks)}")
print("stderr:", p.stderr.read().decode().strip() or "(empty)")
EOF
