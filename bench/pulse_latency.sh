#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Delay from a sound being played to its frame leaving qelo-audio on stdout,
# on a PulseAudio server (scripts/pulse-session.sh):
#
#   bench/pulse_latency.sh [BUILD_DIR] [SECONDS]     defaults: build, 20
#
# A player plays a 1 kHz tone on the default sink (the call, recorded by its
# pid) and another a 440 Hz tone into the microphone. Each audio frame's
# arrival on CLOCK_MONOTONIC is set against the moment its samples were
# played (the call) or taken up (the microphone): the session's origin +
# position / 16000, the stamps being the moments the sink plays a sound and
# the microphone hears it. The origin is taken as the moment "start" was
# written, once qelo-audio is connected (it lists the processes first, as a
# parent does); qelo-audio takes its own a little later, so the figures are
# upper bounds by that dispatch delay. Silent 10 ms blocks inside the steady
# part count audio that came too late for its place.
set -euo pipefail
# shellcheck source=bench/pulse_session.sh
. "$(dirname "$0")/pulse_session.sh" latency "$@"
length=$((seconds + 10))
sox -n -r 48000 -c 2 -b 16 "$work/call.wav" synth "$length" sine 1000 vol 0.5
sox -n -r 48000 -c 1 -b 16 "$work/mic.wav" synth "$length" sine 440 vol 0.5
paplay --device=qelo-test-sink "$work/call.wav" &
call=$!
children+=("$call")
paplay --device=qelo-mic-feed "$work/mic.wav" &
children+=($!)
sleep 1

python3 - "$bin" "$seconds" "$call" "$work" <<'PY'
import array, json, os, struct, subprocess, sys, threading, time
bin_, seconds, call, work = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
p = subprocess.Popen([bin_], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                     env=dict(os.environ, QELO_AUDIO_STATE_DIR=work + "/state"))
frames = []  # (arrival, kind, payload)
def read():
    while True:
        head = p.stdout.read(5)
        if len(head) < 5:
            return
        kind, n = struct.unpack("<BI", head)
        frames.append((time.monotonic(), kind, p.stdout.read(n)))
reader = threading.Thread(target=read)
reader.start()
def send(obj):
    p.stdin.write((json.dumps(obj) + "\n").encode()); p.stdin.flush()
def reply(n):
    while True:
        for arrival, kind, payload in list(frames):
            if kind == 0 and json.loads(payload).get("id") == n:
                return arrival, payload.decode()
        time.sleep(0.01)
# Connected first, as a parent that lists the processes before it starts:
# the origin is then off only by the start's dispatch, not by the
# connection to the server.
send({"id": 1, "cmd": "processes"})
reply(1)
sent = time.monotonic()
send({"id": 2, "cmd": "start", "pids": [call]})
arrival, text = reply(2)
print("start reply:", text, f"after {1000 * (arrival - sent):.1f} ms")
time.sleep(seconds)
send({"id": 3, "cmd": "stop"}); p.stdin.close(); p.wait(10); reader.join()

oldest, newest, pos = [], [], 0
channels = {1: array.array("h"), 2: array.array("h")}
for arrival, kind, payload in frames:
    if kind == 0:
        continue
    channels[kind].frombytes(payload)
    if kind == 1:
        v = len(payload) // 2
        oldest.append(1000 * (arrival - sent - pos / 16000))
        newest.append(1000 * (arrival - sent - (pos + v) / 16000))
        pos += v
def dist(x):
    x = sorted(x[5:-1])  # leave out the first frames (start-up) and the final flush
    q = lambda f: x[min(len(x) - 1, int(f * len(x)))]
    return f"min {x[0]:.1f}  median {q(0.5):.1f}  p95 {q(0.95):.1f}  p99 {q(0.99):.1f}  max {x[-1]:.1f} ms"
print(f"played-to-stdout delay over {len(oldest)} frame pairs ({pos} samples per channel):")
print("  oldest sample of a frame:", dist(oldest))
print("  newest sample of a frame:", dist(newest))
for kind, name in [(1, "me"), (2, "them")]:
    x = channels[kind]
    blocks = range(16000 // 2, len(x) - 16000, 160)  # from 0.5 s to 1 s before the end
    silent = sum(1 for b in blocks if max(abs(v) for v in x[b:b + 160]) < 64)
    print(f"  {name}: {silent} silent 10 ms blocks of {len(blocks)}")
print("stderr:", p.stderr.read().decode().strip() or "(empty)")
PY
