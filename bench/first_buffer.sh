#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How late qelo-audio links a stream that appears in the middle of a
# recording of its process family:
#
#   bench/first_buffer.sh [BUILD_DIR] [RUNS]     (defaults: build, 20)
#
# QELO_AUDIO=PATH measures another qelo-audio (e.g. an older build);
# PLAYER=paplay plays through the PulseAudio service instead of natively
# (each run of it a new client of the relay).
#
# Each run starts qelo-audio on the pid of a shell while the shell's first
# pw-play plays (1.5 s at 700 Hz); the shell's second pw-play, a new stream
# of the family, plays 1.0 s at 1 kHz and then 0.2 s at 1.5 kHz. The part of
# the 1 kHz tone missing from `them` (the tone's length less the 1 kHz
# audio found) is what the stream's late link lost; the 1.5 kHz end shows
# that nothing is missing at the end instead. "holes" counts silent breaks
# inside the tone: a stretch placed apart from the one before it on the
# timeline, not audio lost. Printed per run, in milliseconds and in
# graph cycles (the quantum is forced to QUANTUM, default 1024 at 48 kHz);
# the summary counts the runs in which the second tone was complete (full
# level over its whole window).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
runs=${2:-20}
bin=${QELO_AUDIO:-$build/audio/qelo-audio}
player=${PLAYER:-pw-play}
[[ -x $bin ]] || { echo "no $bin: build first" >&2; exit 1; }

. bench/call_session.sh
start_call_session first-buffer 3600 48000
# One quantum for every run, whatever the players ask for.
quantum=${QUANTUM:-1024}
pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null

sox -n -r 48000 -c 1 -b 16 "$work/first.wav" synth 1.5 sine 700 vol 0.5
sox -n -r 48000 -c 1 -b 16 "$work/second.wav" synth 1.0 sine 1000 vol 0.5 : synth 0.2 sine 1500 vol 0.5

for run in $(seq "$runs"); do
  python3 - "$bin" "$work" "$run" "$quantum" "$player" <<'EOF'
import json, math, os, struct, subprocess, sys, threading, time
bin_, work, run, quantum, player = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
# "start" takes a process that plays: the shell's first player.
shell = subprocess.Popen(["sh", "-c", f"{player} '{work}/first.wav'; {player} '{work}/second.wav'; sleep 0.5"])
p = subprocess.Popen([bin_], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                     env=dict(os.environ, QELO_AUDIO_STATE_DIR=work + "/state"))
them, replies = [], []
def read():
    while True:
        head = p.stdout.read(5)
        if len(head) < 5: return
        kind, n = struct.unpack("<BI", head)
        payload = p.stdout.read(n)
        if kind == 2: them.extend(struct.unpack(f"<{n // 2}h", payload))
        elif kind == 0: replies.append(json.loads(payload))
reader = threading.Thread(target=read); reader.start()
def send(obj):
    p.stdin.write((json.dumps(obj) + "\n").encode()); p.stdin.flush()
time.sleep(0.7)
send({"id": 1, "cmd": "start", "pids": [shell.pid]})
while not replies: time.sleep(0.01)
if not replies[0].get("ok"): sys.exit(f"start failed: {replies[0]}")
shell.wait()
time.sleep(0.5)
send({"id": 2, "cmd": "stop"}); p.stdin.close(); p.wait(10); reader.join()
rate = 16000
x = [s / 32768 for s in them]

def power(start, n, hz):
    c = sum(x[start + i] * math.cos(2 * math.pi * hz * i / rate) for i in range(n))
    s = sum(x[start + i] * math.sin(2 * math.pi * hz * i / rate) for i in range(n))
    return (c * c + s * s) * 4 / (n * n)

# Runs of sound, sample exact at a fifth of the tones' amplitude.
loud = [abs(v) > 0.1 for v in x]
runs, i = [], 0
while i < len(x):
    if not loud[i]:
        i += 1
        continue
    j, quiet = i, 0
    while j < len(x) and quiet < rate // 200:
        quiet = 0 if loud[j] else quiet + 1
        j += 1
    runs.append((i, j - quiet))
    i = j
# Each run's 2 ms blocks by their tone: 700 Hz (the first player), 1 kHz and
# 1.5 kHz (the second); 1 kHz and 1.5 kHz are whole periods apart in a block.
block = 32
second = []  # (start, end, first 1.5 kHz sample or end) of the runs of the second player
for start, end in runs:
    kinds = []
    for b in range(start, end - block + 1, block):
        p = {hz: power(b, block, hz) for hz in (700, 1000, 1500)}
        kinds.append(max(p, key=p.get))
    if 1000 not in kinds and 1500 not in kinds:
        continue
    # A run that began with the first player's tone counts from its first 1 kHz block.
    first = next(k for k, hz in enumerate(kinds) if hz != 700)
    start += first * block
    switch = next((start + k * block for k, hz in enumerate(kinds[first:]) if hz == 1500), end)
    second.append((start, end, switch))
ms = lambda n: 1000 * n / rate
cycles = lambda n: n * 48000 / rate / quantum
line = [f"run {run:2d} quantum {quantum}"]
if second:
    tone = sum(min(e, sw) - s for s, e, sw in second)  # 1 kHz samples captured
    tail = sum(max(0, e - max(s, sw)) for s, e, sw in second)
    missing = max(0, 1.0 * rate - tone)
    holes = len(second) - 1
    # Full level: one stretch, nothing missing, every 10 ms of it within 1 dB of the tone.
    s0, _, sw0 = second[0]
    full = (holes == 0 and missing < rate / 1000 and
            all(power(b, 160, 1000) > 0.25 * 10 ** -0.1 for b in range(s0, sw0 - 160, 160)))
    line.append(f"second: {ms(missing):6.1f} ms missing ({cycles(missing):4.1f} cycles), {holes} holes, "
                f"1.5 kHz end {ms(tail):.1f} of 200 ms, {'full' if full else 'NOT full'}")
else:
    line.append("second: absent")
print("; ".join(line), flush=True)
EOF
done | tee "$work/results.txt"
echo "second tone complete in $(grep -c ', full$' "$work/results.txt") of $runs runs"
