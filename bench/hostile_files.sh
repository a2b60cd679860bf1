#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What files another program can plant cost qelo-audio: time to answer
# "processes" and peak memory, with a FIFO, a link to /dev/zero or a 100 MB
# file as a sandbox instance's bwrapinfo.json, and the same as the grant
# marker during a recording (time to answer "stop" after 2 s of sound).
#
#   bench/hostile_files.sh [BUILD_DIR]        (default: build)
#
# QELO_AUDIO=PATH measures another qelo-audio (e.g. an older build: it may
# never answer, which shows as "no answer" after 10 s; the /dev/zero cases of
# a build that follows links take gigabytes within seconds). Runs in a
# private PipeWire session (QELO_PIPEWIRE_PREFIX picks the generation).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
bin=${QELO_AUDIO:-$build/audio/qelo-audio}
[[ -x $bin ]] || { echo "no $bin: build first" >&2; exit 1; }

. bench/call_session.sh
start_call_session hostile-files 600 48000
instance=$XDG_RUNTIME_DIR/.flatpak/qelo-bench-hostile

plant() {
  rm -rf "$instance" "$work/state" "$work/target"
  mkdir -p "$instance" "$work/state"
  case $1 in
    none) ;;
    info-fifo) mkfifo "$instance/bwrapinfo.json" ;;
    info-zero) ln -s /dev/zero "$instance/bwrapinfo.json" ;;
    info-100mb) printf '{"child-pid": 1}' >"$instance/bwrapinfo.json"; truncate -s 100M "$instance/bwrapinfo.json" ;;
    marker-fifo) mkfifo "$work/state/system-audio-granted" ;;
    marker-dangling) ln -s "$work/target" "$work/state/system-audio-granted" ;;
    marker-zero) ln -s /dev/zero "$work/state/system-audio-granted" ;;
  esac
}

call=${children[0]}
printf '%-16s %12s %12s %10s %s\n' case processes_ms stop_ms peak_MiB marker
for c in none info-fifo info-zero info-100mb marker-fifo marker-dangling marker-zero; do
  plant "$c"
  python3 - "$bin" "$work/state" "$call" "$c" <<'PY'
import json, os, struct, subprocess, sys, threading, time
bin_, state, call, case = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
p = subprocess.Popen([bin_], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                     env=dict(os.environ, QELO_AUDIO_STATE_DIR=state))
replies, peak = {}, [0]
def read():
    while True:
        head = p.stdout.read(5)
        if len(head) < 5: return
        kind, n = struct.unpack("<BI", head)
        payload = p.stdout.read(n)
        if kind == 0:
            m = json.loads(payload)
            if "id" in m: replies[m["id"]] = time.monotonic()
threading.Thread(target=read, daemon=True).start()
def watch():
    while p.poll() is None:
        try:
            for line in open(f"/proc/{p.pid}/status"):
                if line.startswith("VmHWM:"): peak[0] = max(peak[0], int(line.split()[1]))
        except OSError: return
        time.sleep(0.05)
threading.Thread(target=watch, daemon=True).start()
def ask(i, obj, bound=10):
    sent = time.monotonic()
    try:
        p.stdin.write((json.dumps(dict(obj, id=i)) + "\n").encode()); p.stdin.flush()
    except BrokenPipeError: return None
    while time.monotonic() - sent < bound and i not in replies: time.sleep(0.001)
    return (replies[i] - sent) * 1000 if i in replies else None
fmt = lambda ms: "no answer" if ms is None else f"{ms:.1f}"
listed = ask(1, {"cmd": "processes", "all": True})
stopped = None
if listed is not None and ask(2, {"cmd": "start", "pids": [call]}) is not None:
    time.sleep(2)
    stopped = ask(3, {"cmd": "stop"})
p.kill(); p.wait()
m = os.path.join(state, "system-audio-granted")
kind = "regular" if os.path.isfile(m) and not os.path.islink(m) else ("link" if os.path.islink(m) else ("absent" if not os.path.exists(m) else "other"))
print(f"{case:<16} {fmt(listed):>12} {fmt(stopped):>12} {peak[0] / 1024:>10.1f} {kind}")
PY
  [[ -e $work/target ]] && echo "  $c: the link's target was created"
done
rm -rf "$instance"
