#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lost audio under load: qelo-audio (all system audio, and per process) and
# two pw-record processes record the same two streams at the same moment in a
# private PipeWire session, once per load level:
#
#   bench/load.sh [BUILD_DIR] [SECONDS_PER_LEVEL] [LEVEL...]
#       defaults: build, 20, none busy1 busy2 membw fsync
#
# Levels: none; busy1/busy2: one/two busy loops per core; membw: one memory
# bandwidth hog per core (64 MiB copies); fsync: two writers of 16 MiB files,
# each fsync'ed. QELO_AUDIO=PATH runs another qelo-audio binary (an older
# build, to compare); QELO_AUDIO_PW_CONFIG=NAME gives qelo-audio alone that
# PipeWire client configuration (client.conf: the context qelo-audio made
# before it loaded the realtime module on 0.3); QELO_PIPEWIRE_PREFIX picks the
# PipeWire generation as for the tests.
#
# Both sources (the call, played into the default sink, and a virtual
# microphone) play a linear chirp from 500 to 4500 Hz that restarts every
# 0.5 s, so the frequency of every 10 ms block of a recording tells which
# instant of its period it carries. A recorder that loses source audio jumps
# ahead in the period (or leaves silence, which the sources never have), so:
#   lost ms   = how far the recording's content jumped ahead over the level,
#               plus its silent blocks between the first and the last sound
#   longest   = the largest single loss
#   me/them   = (qelo-audio) how far the two channels' offsets to their
#               sources moved apart, in ms: 0 when they stay aligned; the
#               estimate's resolution is about 0.1 ms, not one sample
# and the graph's xruns (the driver's ERR in pw-top, where pw-top has a batch
# mode: PipeWire 1.x).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${2:-20}
shift $(($# < 2 ? $# : 2))
levels=("$@")
((${#levels[@]})) || levels=(none busy1 busy2 membw fsync)
bin=${QELO_AUDIO:-$build/audio/qelo-audio}
[[ -x $bin ]] || { echo "no $bin: build first" >&2; exit 1; }

work=$(mktemp -d /tmp/qelo-load.XXXXXX)
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  scripts/pipewire-session.sh stop "$work/session" || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$(scripts/pipewire-session.sh start "$work/session")"

total=$(((seconds + 8) * ${#levels[@]} + 10))
python3 - "$work/chirp.wav" "$total" <<'PY'
import array, math, sys, wave
path, seconds = sys.argv[1], int(sys.argv[2])
rate, period, f0, f1 = 48000, 0.5, 500.0, 4500.0
n = int(rate * period)
k = (f1 - f0) / period
one = array.array("h", (int(12000 * math.sin(2 * math.pi * (f0 * t + k * t * t / 2)))
                        for t in (i / rate for i in range(n))))
with wave.open(path, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(one.tobytes() * int(seconds / period))
PY

pw-play "$work/chirp.wav" & call=$!; children+=($call)
pw-play -P "{ media.class=Audio/Source node.name=qelo-load-mic }" --channels 1 "$work/chirp.wav" &
children+=($!)
sleep 0.5
pw-metadata 0 default.configured.audio.source '{ "name": "qelo-load-mic" }' Spa:String:JSON >/dev/null
for _ in $(seq 50); do
  pw-metadata 0 default.audio.source | grep -q qelo-load-mic && break
  sleep 0.1
done
pw-metadata 0 default.audio.source | grep -q qelo-load-mic || { echo "bench: no virtual microphone" >&2; exit 1; }

echo "PipeWire $(pw-cli --version | sed -n 's/.*libpipewire //p'), $(nproc) cores, $seconds s per level, qelo-audio: $bin"
python3 - "$bin" "$seconds" "$work" "$call" "${levels[@]}" <<'PY'
import json, math, os, signal, statistics, subprocess, sys, time
bin_, seconds, work, call = sys.argv[1], float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
levels = sys.argv[5:]
P, F0, F1, RATE, BLOCK = 0.5, 500.0, 4500.0, 16000, 160
K = (F1 - F0) / P
cores = os.cpu_count()
env = dict(os.environ)
if os.environ.get("QELO_AUDIO_PW_CONFIG"): env["PIPEWIRE_CONFIG_NAME"] = os.environ["QELO_AUDIO_PW_CONFIG"]

def loads(level):
    busy = "while :; do :; done"
    if level == "none": return []
    if level == "busy1": return [busy] * cores
    if level == "busy2": return [busy] * (2 * cores)
    if level == "membw":
        return ["while :; do dd if=/dev/zero of=/dev/null bs=64M count=16 status=none; done"] * cores
    if level == "fsync":
        return [f"while :; do dd if=/dev/zero of={work}/fsync{i} bs=1M count=16 conv=fsync status=none; done"
                for i in range(2)]
    sys.exit(f"unknown level {level}")

def xruns():
    try:
        out = subprocess.run(["pw-top", "-b", "-n", "2"], capture_output=True, text=True, timeout=10).stdout
    except Exception:
        return None
    errs = None
    for line in out.splitlines():
        f = line.split()
        if len(f) > 9 and f[-1] == "qelo-test-sink" and f[-2] != "":
            try: errs = int(f[8])
            except ValueError: pass
    return errs

def read_frames(path):
    me, them = array_("h"), array_("h")
    data = open(path, "rb").read()
    i = 0
    while i + 5 <= len(data):
        kind, n = data[i], int.from_bytes(data[i + 1:i + 5], "little")
        payload = data[i + 5:i + 5 + n]
        if kind == 1: me.frombytes(payload)
        elif kind == 2: them.frombytes(payload)
        i += 5 + n
    return me, them

def read_wav(path):
    data = open(path, "rb").read()
    at = data.find(b"data")
    x = array_("h")
    raw = data[at + 8:] if at >= 0 else b""
    x.frombytes(raw[:len(raw) // 2 * 2])
    return x

from array import array as array_

def offsets(x):
    """Per 10 ms block: None when silent, 'bad' when unreadable, else the
    source instant minus the recording instant, modulo the period."""
    out = []
    for b in range(0, len(x) - BLOCK + 1, BLOCK):
        seg = x[b:b + BLOCK]
        if max(seg) < 64 and -min(seg) < 64:
            out.append(None); continue
        cr = []
        prev = seg[0]
        for i in range(1, BLOCK):
            cur = seg[i]
            if prev <= 0 < cur: cr.append(i - 1 + prev / (prev - cur))
            prev = cur
        if len(cr) < 3:
            out.append("bad"); continue
        f = (len(cr) - 1) / (cr[-1] - cr[0]) * RATE
        tau = (f - F0) / K
        if not (-0.01 <= tau <= P + 0.01):
            out.append("bad"); continue
        out.append((tau - (b + (cr[0] + cr[-1]) / 2) / RATE) % P)
    return out

def wrap(d): return (d + P / 2) % P - P / 2

def track(x):
    """Unwrapped, median-filtered offsets by block, and the silent blocks."""
    o = offsets(x)
    valid = [(i, v) for i, v in enumerate(o) if isinstance(v, float)]
    if len(valid) < 10: return None
    u, acc, prev = [], 0.0, valid[0][1]
    for i, v in valid:
        acc += wrap(v - prev); prev = v
        u.append((i, acc))
    filt = [(u[j][0], statistics.median(v for _, v in u[max(0, j - 2):j + 3])) for j in range(len(u))]
    # Across a silence the content may have jumped by any amount; the
    # unwrapping above assumed the nearest, right for jumps under 0.25 s.
    return filt, o

def report(name, x):
    t = track(x)
    if t is None: return f"{name:<26} no usable audio ({len(x)} samples)", None
    filt, o = t
    first, last = filt[0][0], filt[-1][0]
    lost, longest = 0.0, 0.0
    for (a, ua), (b, ub) in zip(filt, filt[1:]):
        silent = sum(1 for v in o[a + 1:b] if v is None) * BLOCK / RATE
        step = ub - ua + silent
        if abs(step) > 0.001: longest = max(longest, step)
    silent = sum(1 for v in o[first:last] if v is None) * BLOCK / RATE
    lost = filt[-1][1] - filt[0][1] + silent
    return (f"{name:<26} lost {1000 * lost:7.1f} ms  longest {1000 * longest:6.1f} ms  "
            f"silent {1000 * silent:6.0f} ms over {(last - first) * BLOCK / RATE:5.1f} s"), dict(filt)

def misalignment(a, b):
    if a is None or b is None: return "n/a"
    d = [a[i] - b[i] for i in a if i in b]
    m = statistics.median(d)
    dev = sorted(abs(v - m) for v in d)
    return f"p99 {1000 * dev[int(0.99 * (len(dev) - 1))]:.2f} ms  max {1000 * dev[-1]:.2f} ms"

for level in levels:
    d = f"{work}/{level}"
    os.makedirs(d)
    procs = {}
    for name, pids in [("global", []), ("per-pid", [call])]:
        out = open(f"{d}/{name}.frames", "wb")
        err = open(f"{d}/{name}.log", "wb")
        p = subprocess.Popen([bin_], stdin=subprocess.PIPE, stdout=out, stderr=err,
                             env=env | {"QELO_AUDIO_STATE_DIR": f"{d}/state-{name}"})
        p.stdin.write((json.dumps({"id": 1, "cmd": "start", "pids": pids}) + "\n").encode()); p.stdin.flush()
        procs[name] = p
    rec = [subprocess.Popen(["pw-record", "--rate", "16000", "--channels", "1", "--format", "s16", f"{d}/pw-mic.wav"]),
           subprocess.Popen(["pw-record", "--rate", "16000", "--channels", "1", "--format", "s16",
                             "-P", "{ stream.capture.sink=true }", "--target", "qelo-test-sink", f"{d}/pw-sink.wav"])]
    time.sleep(1.5)
    x0 = xruns()
    hogs = [subprocess.Popen(["sh", "-c", c], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True) for c in loads(level)]
    time.sleep(seconds)
    for h in hogs: os.killpg(h.pid, signal.SIGKILL)
    for h in hogs: h.wait()
    x1 = xruns()
    time.sleep(0.5)
    for p in procs.values():
        p.stdin.write(b'{"id":2,"cmd":"stop"}\n'); p.stdin.close()
    for r in rec: r.send_signal(signal.SIGINT)
    for p in list(procs.values()) + rec: p.wait(20)
    print(f"== {level}: {seconds:.0f} s, graph xruns "
          f"{'n/a' if x0 is None or x1 is None else x1 - x0}")
    for name in procs:
        me, them = read_frames(f"{d}/{name}.frames")
        line_me, tme = report(f"qelo-audio {name} me", me)
        line_them, tthem = report(f"qelo-audio {name} them", them)
        print(" ", line_me); print(" ", line_them)
        print(f"  qelo-audio {name} me/them    {misalignment(tme, tthem)}")
        log = open(f"{d}/{name}.log").read().strip().splitlines()
        for l in log:
            if "realtime" in l or "dropped" in l or "lost" in l or "late" in l or "gap" in l:
                print(f"    log: {l}")
    print(" ", report("pw-record mic", read_wav(f"{d}/pw-mic.wav"))[0])
    print(" ", report("pw-record sink monitor", read_wav(f"{d}/pw-sink.wav"))[0])
    sys.stdout.flush()
PY
