# SPDX-License-Identifier: MIT
# Sourced by the bench scripts: a private PipeWire session in a temporary
# folder ($work) in which a 1 kHz tone plays into the default sink (the call,
# channel them) and a virtual source playing a 440 Hz tone is the default
# source (the microphone, channel me), both at RATE Hz for SECONDS seconds.
# When the script exits, the players, whatever else it added to `children`
# and the session are stopped, and the folder is removed.
#
#   . bench/call_session.sh
#   start_call_session NAME SECONDS RATE

start_call_session() {
  local name=$1 seconds=$2 rate=$3
  work=$(mktemp -d "/tmp/qelo-$name.XXXXXX")
  children=()
  trap stop_call_session EXIT
  eval "$(scripts/pipewire-session.sh start "$work/session")"
  sox -n -r "$rate" -c 1 -b 16 "$work/call.wav" synth "$seconds" sine 1000 vol 0.5
  sox -n -r "$rate" -c 1 -b 16 "$work/mic.wav" synth "$seconds" sine 440 vol 0.5
  pw-play "$work/call.wav" &
  children+=($!)
  pw-play -P "{ media.class=Audio/Source node.name=qelo-$name-mic }" --channels 1 "$work/mic.wav" &
  children+=($!)
  sleep 0.5
  # Typed: WirePlumber 0.4 only takes a JSON value here.
  pw-metadata 0 default.configured.audio.source "{ \"name\": \"qelo-$name-mic\" }" Spa:String:JSON >/dev/null
  for _ in $(seq 50); do
    pw-metadata 0 default.audio.source | grep -q "qelo-$name-mic" && return 0
    sleep 0.1
  done
  echo "bench: the session did not take qelo-$name-mic as its microphone" >&2
  return 1
}

stop_call_session() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  scripts/pipewire-session.sh stop "$work/session" || true
  rm -rf "$work"
}
