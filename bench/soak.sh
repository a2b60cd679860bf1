#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A long recording of both channels by the real qelo-audio in a private
# PipeWire session, to see what hours do to it:
#
#   bench/soak.sh MINUTES [BUILD_DIR]     (build dir default: build)
#
# A 1 kHz tone plays into the default sink (channel them, global capture) and
# a 440 Hz tone is the microphone (channel me), without a break, so every
# silent stretch in the output is audio the recording lost. Every minute it
# prints qelo-audio's resident memory, its CPU over that minute, the samples
# received per channel and the silent 10 ms blocks so far; at the end the CPU
# over the whole run, the peak RSS, the final sample counts (equal on both
# channels, and within a tick of the wall-clock length) and stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:?usage: bench/soak.sh MINUTES [BUILD_DIR]}
build=$(realpath "${2:-build}")
bin=$build/audio/qelo-audio
[[ -x $bin ]] || { echo "no $bin: build first" >&2; exit 1; }

. bench/call_session.sh
# The tones outlast the recording by a minute, so the players never restart.
start_call_session soak "$((minutes * 60 + 60))" 16000

python3 - "$bin" "$minutes" "$work" <<'EOF'
import json, os, struct, subprocess, sys, threading, time
bin_, minutes, work = sys.argv[1], float(sys.argv[2]), sys.argv[3]
p = subprocess.Popen([bin_], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                     env=dict(os.environ, QELO_AUDIO_STATE_DIR=work + "/state"))
lock = threading.Lock()
stats = {1: [0, 0, 0], 2: [0, 0, 0]}  # kind -> [samples, silent blocks, blocks checked]
carry = {1: b"", 2: b""}  # samples of an unfinished block
blocked = {1: 0, 2: 0}  # samples cut into blocks so far
runs = {1: [], 2: []}  # silent stretches: [first position, blocks]
stopping = threading.Event()
messages = []
BLOCK = 160  # 10 ms
SKIP = 8000  # the first 0.5 s: the players' start-up, not the recording
def count(kind, payload):
    s = stats[kind]
    s[0] += len(payload) // 2
    if stopping.is_set(): return  # the final flush ends in the not yet delivered last 0.25 s
    data = carry[kind] + payload
    usable = len(data) - len(data) % (2 * BLOCK)
    carry[kind] = data[usable:]
    for off in range(0, usable, 2 * BLOCK):
        if blocked[kind] + off // 2 < SKIP: continue
        block = struct.unpack_from(f"<{BLOCK}h", data, off)
        s[2] += 1
        if max(block) < 64 and -min(block) < 64:
            s[1] += 1
            at = blocked[kind] + off // 2
            r = runs[kind]
            if r and r[-1][0] + r[-1][1] * BLOCK == at: r[-1][1] += 1
            else: r.append([at, 1])
    blocked[kind] += usable // 2
def read():
    while True:
        head = p.stdout.read(5)
        if len(head) < 5: return
        kind, n = struct.unpack("<BI", head)
        payload = p.stdout.read(n)
        with lock:
            if kind == 0: messages.append(payload.decode())
            else: count(kind, payload)
reader = threading.Thread(target=read); reader.start()
def send(obj):
    p.stdin.write((json.dumps(obj) + "\n").encode()); p.stdin.flush()
def ticks():
    f = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])
def status(key):
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith(key + ":"): return int(line.split()[1])
hz = os.sysconf("SC_CLK_TCK")
sent = time.monotonic()
send({"id": 1, "cmd": "start", "pids": []})
while True:
    with lock:
        if messages: break
    time.sleep(0.01)
print("start reply:", messages[0], flush=True)
t0 = time.monotonic(); c0 = ticks()
last_t, last_c = t0, c0
print("minute  RSS(kB)  CPU(%/min)  me-samples  them-samples  silent-blocks me/them", flush=True)
for minute in range(1, int(minutes) + 1):
    time.sleep(max(0, t0 + 60 * minute - time.monotonic()))
    t, c, rss = time.monotonic(), ticks(), status("VmRSS")
    with lock: snap = {k: list(v) for k, v in stats.items()}
    print(f"{minute:6d}  {rss:7d}  {100 * (c - last_c) / hz / (t - last_t):10.2f}  {snap[1][0]:10d}  {snap[2][0]:12d}"
          f"  {snap[1][1]}/{snap[2][1]}", flush=True)
    last_t, last_c = t, c
t1, c1, hwm = time.monotonic(), ticks(), status("VmHWM")
stopping.set()
stop_sent = time.monotonic()
send({"id": 2, "cmd": "stop"}); p.stdin.close(); p.wait(30); reader.join()
print(f"CPU over {t1 - t0:.1f} s (user+sys): {100 * (c1 - c0) / hz / (t1 - t0):.2f} % of one core")
print(f"peak RSS: {hwm} kB")
for kind, name in [(1, "me"), (2, "them")]:
    s = stats[kind]
    print(f"{name}: {s[0]} samples ({s[0] / 16000:.3f} s), {s[1]} silent 10 ms blocks of {s[2]} checked")
    r = runs[kind]
    if r:
        shown = ", ".join(f"{a / 16000:.2f} s x{n}" for a, n in r[:20])
        print(f"  {len(r)} silent stretches (start, 10 ms blocks): {shown}{' ...' if len(r) > 20 else ''}")
print(f"wall clock from start sent to stop sent: {stop_sent - sent:.3f} s = {int((stop_sent - sent) * 16000)} samples")
print("samples equal on both channels:", stats[1][0] == stats[2][0])
print("messages:", messages)
print("exit status:", p.returncode)
print("stderr:", p.stderr.read().decode().strip() or "(empty)")
EOF
