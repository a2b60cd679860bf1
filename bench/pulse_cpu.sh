#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CPU of qelo-audio on a PulseAudio server against the plain clients: in a
# private server (scripts/pulse-session.sh), a player plays a 1 kHz tone on
# the default sink (the call) and another a 440 Hz tone into the microphone;
# qelo-audio records both channels (the call by its pid) while two parecord
# processes record the same two streams beside it (the microphone, and the
# player's sink input alone on its sink's monitor), so that all three run
# under the same load. Measured over ROUNDS windows of SECONDS each.
#
#   bench/pulse_cpu.sh [BUILD_DIR] [SECONDS] [ROUNDS]     defaults: build, 20, 3
#   ECHO_CANCEL=1 records with "echoCancel".
#
# Prints, for each window, the CPU time of each (on-CPU time of all its
# threads, /proc/PID/task/*/schedstat, in ns) and the ratio qelo-audio / both
# parecord processes, then the median ratio.
set -euo pipefail
# shellcheck source=bench/pulse_session.sh
. "$(dirname "$0")/pulse_session.sh" cpu "$@"
length=$((${3:-3} * seconds + 10))
sox -n -r 48000 -c 2 -b 16 "$work/call.wav" synth "$length" sine 1000 vol 0.5
sox -n -r 48000 -c 1 -b 16 "$work/mic.wav" synth "$length" sine 440 vol 0.5
paplay --device=qelo-test-sink "$work/call.wav" &
call=$!
children+=("$call")
paplay --device=qelo-mic-feed "$work/mic.wav" &
children+=($!)
sleep 1

python3 - "$bin" "$seconds" "${3:-3}" "$call" "$work" <<'PY'
import glob, json, os, subprocess, sys, threading, time
bin_, seconds, rounds, call, work = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]

def cpu(pid):
    """Seconds on a CPU, all threads of the process."""
    total = 0
    for f in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            total += int(open(f).read().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that just ended
    return total / 1e9

# The call's sink input, by the pid its client reports.
index = None
for _ in range(50):
    inputs = json.loads(subprocess.run(["pactl", "-f", "json", "list", "sink-inputs"], capture_output=True,
                                       text=True).stdout)
    index = next((i["index"] for i in inputs if i["properties"].get("application.process.id") == str(call)), None)
    if index is not None:
        break
    time.sleep(0.1)
if index is None:
    sys.exit("the call's sink input never showed")
recorders = [
    subprocess.Popen(["parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                      "--device=qelo-test-source", "/dev/null"]),
    subprocess.Popen(["parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                      f"--monitor-stream={index}", "--device=qelo-test-sink.monitor", "/dev/null"]),
]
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
start = {"id": 1, "cmd": "start", "pids": [call], "echoCancel": os.environ.get("ECHO_CANCEL", "") == "1"}
p.stdin.write((json.dumps(start) + "\n").encode()); p.stdin.flush()
while not replies:
    time.sleep(0.01)
if replies[0].get("ok") is not True:
    sys.exit(f"start failed: {replies[0]}")
time.sleep(1)  # start-up
ratios = []
for r in range(rounds):
    ours0, theirs0 = cpu(p.pid), [cpu(x.pid) for x in recorders]
    time.sleep(seconds)
    ours, theirs = cpu(p.pid) - ours0, sum(cpu(x.pid) for x in recorders) - sum(theirs0)
    ratios.append(ours / theirs if theirs else float("inf"))
    print(f"window {r + 1}: qelo-audio (both channels) {1000 * ours:.1f} ms CPU, two parecord processes "
          f"{1000 * theirs:.1f} ms, in {seconds:.0f} s: ratio {ratios[-1]:.2f}")
p.stdin.write((json.dumps({"id": 2, "cmd": "stop"}) + "\n").encode()); p.stdin.flush()
p.stdin.close(); p.wait()
for x in recorders:
    x.terminate(); x.wait()
print(f"median ratio: {sorted(ratios)[len(ratios) // 2]:.2f}")
PY
