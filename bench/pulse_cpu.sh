#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CPU of qelo-audio on a PulseAudio server against the plain clients: in a
# private server (scripts/pulse-session.sh), a player plays a 1 kHz tone on
# the default sink (the call) and another a 440 Hz tone into the microphone;
# qelo-audio records both channels (the call by its pid) for SECONDS, then two
# parecord processes record the same two streams (the microphone, and the
# player's sink input alone on its sink's monitor) for as long.
#
#   bench/pulse_cpu.sh [BUILD_DIR] [SECONDS]     defaults: build, 20
#
# Prints the CPU time (user + system, from /proc/PID/stat) of each and the
# ratio qelo-audio / both parecord processes.
set -euo pipefail
# shellcheck source=bench/pulse_session.sh
. "$(dirname "$0")/pulse_session.sh" cpu "$@"
length=$((2 * seconds + 10))
sox -n -r 48000 -c 2 -b 16 "$work/call.wav" synth "$length" sine 1000 vol 0.5
sox -n -r 48000 -c 1 -b 16 "$work/mic.wav" synth "$length" sine 440 vol 0.5
paplay --device=qelo-test-sink "$work/call.wav" &
call=$!
children+=("$call")
paplay --device=qelo-mic-feed "$work/mic.wav" &
children+=($!)
sleep 1

python3 - "$bin" "$seconds" "$call" "$work" <<'PY'
import json, os, subprocess, sys, threading, time
bin_, seconds, call, work = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
hz = os.sysconf("SC_CLK_TCK")

def ticks(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])

p = subprocess.Popen([bin_], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                     env=dict(os.environ, QELO_AUDIO_STATE_DIR=work + "/state"))
replies = []
def drain():
    while True:
        head = p.stdout.read(5)
        if len(head) < 5:
            return
        n = int.from_bytes(head[1:5], "little")
        body = p.stdout.read(n)
        if head[0] == 0:
            replies.append(json.loads(body))
threading.Thread(target=drain, daemon=True).start()
p.stdin.write((json.dumps({"id": 1, "cmd": "start", "pids": [call]}) + "\n").encode()); p.stdin.flush()
while not replies:
    time.sleep(0.01)
if replies[0].get("ok") is not True:
    sys.exit(f"start failed: {replies[0]}")
t0 = ticks(p.pid)
time.sleep(seconds)
ours = ticks(p.pid) - t0
p.stdin.write((json.dumps({"id": 2, "cmd": "stop"}) + "\n").encode()); p.stdin.flush()
p.stdin.close(); p.wait()

# The call's sink input, by the pid its client reports.
inputs = json.loads(subprocess.run(["pactl", "-f", "json", "list", "sink-inputs"], capture_output=True,
                                   text=True).stdout)
index = next(i["index"] for i in inputs if i["properties"].get("application.process.id") == str(call))
recorders = [
    subprocess.Popen(["parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                      "--device=qelo-test-source", "/dev/null"]),
    subprocess.Popen(["parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                      f"--monitor-stream={index}", "--device=qelo-test-sink.monitor", "/dev/null"]),
]
time.sleep(0.5)
starts = [ticks(r.pid) for r in recorders]
time.sleep(seconds)
theirs = sum(ticks(r.pid) - s for r, s in zip(recorders, starts))
for r in recorders:
    r.terminate(); r.wait()
print(f"qelo-audio (both channels): {ours / hz:.2f} s CPU in {seconds:.0f} s")
print(f"two parecord processes:     {theirs / hz:.2f} s CPU in {seconds:.0f} s")
print(f"ratio: {ours / theirs:.2f}" if theirs else "ratio: parecord used no measurable CPU")
PY
