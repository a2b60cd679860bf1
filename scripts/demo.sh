#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: records a call with qelo-record and draws both channels.
#
#   scripts/demo.sh            a synthetic call in a private, headless PipeWire
#                              session: a "call application" (qelo-demo-call)
#                              speaking a few sentences and a microphone with a
#                              voice of its own, recorded for 6 s
#   scripts/demo.sh --real [qelo-record options]
#                              the desktop's own PipeWire session instead; with
#                              no options it lists the candidates, e.g.
#                              scripts/demo.sh --real --app meet --seconds 30
#
# Writes out/call.wav, replacing the last one (left: microphone, right: call application) and
# out/call.png (spectrogram, left channel on top) and prints their paths.
# Installs what is missing and builds into build-demo/ first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

real=0
if [[ ${1:-} == --real ]]; then
  real=1
  shift
fi

scripts/setup.sh
cmake -S "$root" -B "$root/build-demo" -DCMAKE_BUILD_TYPE=Release -DQELO_SANITIZE= >/dev/null
cmake --build "$root/build-demo" -j "$(nproc)" --target qelo-audio qelo-record >/dev/null
record=$root/build-demo/audio/qelo-record

out=$root/out
mkdir -p "$out"

draw() {
  sox "$out/call.wav" -n spectrogram -x 1200 -t "qelo-record: top = me (microphone), bottom = them (call)" \
    -o "$out/call.png"
  echo "recording:   $out/call.wav"
  echo "spectrogram: $out/call.png"
}

if ((real)); then
  if (($# == 0)); then
    "$record" --list
    echo "pick the call application: scripts/demo.sh --real --app NAME (or --pid N) [--seconds N]" >&2
    exit 0
  fi
  "$record" --out "$out/call.wav" --force "$@"
  draw
  exit 0
fi

# Everything below runs in a private session, torn down by PID however this ends.
work=$(mktemp -d /tmp/qelo-demo.XXXXXX)
session=$work/session
players=()
cleanup() {
  for pid in "${players[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${players[@]}"; do wait "$pid" 2>/dev/null || true; done
  scripts/pipewire-session.sh stop "$session" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
eval "$(scripts/pipewire-session.sh start "$session")"

# Two voices: the other side of the call, and the microphone.
espeak-ng -v en+m3 -s 150 -w "$work/them-once.wav" \
  "Good morning everyone. Let's start with the release plan. The build is green, and the tests pass on every machine."
espeak-ng -v en+f3 -s 140 -p 70 -w "$work/me-once.wav" \
  "Thanks. I have one question about the schedule for next week."
sox "$work/them-once.wav" "$work/them.wav" repeat 2
sox "$work/me-once.wav" "$work/me.wav" pad 0.3 0.3 repeat 3

# The microphone: a source node fed with the second voice, made the default.
pw-play -P '{ media.class=Audio/Source node.name=qelo-demo-mic node.description="Demo microphone" }' \
  --channels 1 "$work/me.wav" 2>>"$work/players.log" &
players+=($!)
for _ in $(seq 50); do pw-cli ls Node | grep -q qelo-demo-mic && break; sleep 0.1; done
pw-metadata 0 default.configured.audio.source '{ "name": "qelo-demo-mic" }' Spa:String:JSON >/dev/null

# The call application: one process that records the microphone, as a call
# does, and whose child plays the other side's voice. It is a copy of pw-cat
# so that it has a name of its own to pick it by.
cp "$(command -v pw-cat)" "$work/qelo-demo-call"
bash -c 'pw-play "$1" & echo $! >"$3"; exec "$2" --record /dev/null' \
  call "$work/them.wav" "$work/qelo-demo-call" "$work/voice.pid" 2>>"$work/players.log" &
players+=($!)
for _ in $(seq 50); do [[ -s $work/voice.pid ]] && break; sleep 0.1; done
players+=("$(cat "$work/voice.pid")")
for _ in $(seq 50); do "$record" --list 2>/dev/null | grep -q qelo-demo-call && break; sleep 0.1; done
echo "processes using audio input:"
"$record" --list

"$record" --app qelo-demo-call --seconds 6 --out "$out/call.wav" --force
draw
