#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CPU of a recording with "echoCancel" against the plain clients: in a
# private PipeWire session (bench/call_session.sh; QELO_PIPEWIRE_PREFIX for
# another generation) a 1 kHz tone plays into the default sink (the call) and
# a 440 Hz tone is the microphone. Side by side, under the same load: one
# qelo-audio records both channels with "echoCancel", another without it, and
# two pw-record processes record the same two streams (the default source, and
# the sink's monitor), all at 16 kHz mono s16. Measured over ROUNDS windows of
# SECONDS each.
#
#   bench/echo_cpu.sh [BUILD_DIR] [SECONDS] [ROUNDS]     defaults: build, 20, 3
#
# Prints, for each window, the CPU time of each (on-CPU time of all its
# threads, /proc/PID/task/*/schedstat, in ns) and the ratios of each
# qelo-audio to both pw-record processes, then the median ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${2:-20}
rounds=${3:-3}
bin=$build/audio/qelo-audio
[[ -x $bin ]] || { echo "no $bin: build first" >&2; exit 1; }

. bench/call_session.sh
start_call_session echo-cpu "$((rounds * seconds + 20))" 48000

pw-record --rate 16000 --channels 1 --format s16 "$work/rec-mic.wav" &
recMic=$!
children+=("$recMic")
pw-record --rate 16000 --channels 1 --format s16 -P '{ stream.capture.sink=true }' --target qelo-test-sink \
  "$work/rec-sink.wav" &
recSink=$!
children+=("$recSink")

RECORDERS="$recMic $recSink" python3 - "$bin" "$seconds" "$rounds" "$work" <<'PY'
import glob, json, os, subprocess, sys, threading, time
bin_, seconds, rounds, work = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
recorders = [int(x) for x in os.environ["RECORDERS"].split()]

def cpu(pid):
    """Seconds on a CPU, all threads of the process."""
    total = 0
    for f in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            total += int(open(f).read().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that just ended
    return total / 1e9

class Recording:
    def __init__(self, name, echo):
        self.name = name
        self.p = subprocess.Popen([bin_], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=dict(os.environ, QELO_AUDIO_STATE_DIR=f"{work}/state-{name}"))
        self.replies, self.samples = [], 0
        threading.Thread(target=self.drain, daemon=True).start()
        self.send({"id": 1, "cmd": "start", "pids": [], "echoCancel": echo})
        while not self.replies:
            time.sleep(0.01)
        if self.replies[0].get("ok") is not True:
            sys.exit(f"start failed: {self.replies[0]}")
    def drain(self):
        while True:
            head = self.p.stdout.read(5)
            if len(head) < 5:
                return
            body = self.p.stdout.read(int.from_bytes(head[1:5], "little"))
            if head[0] == 0:
                self.replies.append(json.loads(body))
            elif head[0] == 1:
                self.samples += len(body) // 2
    def send(self, obj):
        self.p.stdin.write((json.dumps(obj) + "\n").encode())
        self.p.stdin.flush()
    def stop(self):
        self.send({"id": 2, "cmd": "stop"})
        self.p.stdin.close()
        self.p.wait()
        return self.p.stderr.read().decode().strip()

recordings = [Recording("echoCancel", True), Recording("plain", False)]
time.sleep(1)  # start-up
ratios = {r.name: [] for r in recordings}
for w in range(rounds):
    before = {r.name: cpu(r.p.pid) for r in recordings}
    theirs0 = sum(cpu(x) for x in recorders)
    time.sleep(seconds)
    theirs = sum(cpu(x) for x in recorders) - theirs0
    line = [f"window {w + 1}: two pw-record {1000 * theirs:.1f} ms CPU in {seconds:.0f} s"]
    for r in recordings:
        ours = cpu(r.p.pid) - before[r.name]
        ratios[r.name].append(ours / theirs if theirs else float("inf"))
        line.append(f"qelo-audio {r.name} {1000 * ours:.1f} ms (ratio {ratios[r.name][-1]:.2f})")
    print("; ".join(line))
for r in recordings:
    err = r.stop()
    print(f"qelo-audio {r.name}: {r.samples} samples of me; stderr: {err or '(empty)'}")
for name, x in ratios.items():
    print(f"median ratio, {name}: {sorted(x)[len(x) // 2]:.2f}")
PY
