#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A private PulseAudio server for the audio integration tests.
#
#   scripts/pulse-session.sh start DIR   starts it under DIR (created if needed)
#                                         and prints the environment to use it
#   scripts/pulse-session.sh env DIR     prints that environment again
#   scripts/pulse-session.sh stop DIR    stops it by PID and removes DIR
#
# The server comes from a prefix (scripts/pulse-prefix.sh; QELO_PULSE_PREFIX,
# default build/pulseaudio) and runs with a script of its own, nothing of a
# user's configuration: its socket is DIR/runtime/pulse/native, a null sink
# "qelo-test-sink" is the default sink (the speakers), and "qelo-test-source"
# the default source (the microphone): a remap of the monitor of a second null
# sink, "qelo-mic-feed", so that what a test plays there is heard on a source
# that is not itself a monitor. A second sink "qelo-test-sink2" stands for
# other speakers. No PipeWire daemon is reachable in the printed environment:
# its runtime folder is DIR's. Both commands are idempotent: start on a
# running session only prints its environment, stop on a stopped one does
# nothing.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [[ -z $cmd || -z $dir ]]; then
  echo "usage: $0 start|env|stop DIR" >&2
  exit 2
fi
dir=$(realpath -m "$dir")
runtime=$dir/runtime
pidfile=$dir/pid

print_env() {
  echo "export XDG_RUNTIME_DIR=$runtime"
  echo "export PIPEWIRE_RUNTIME_DIR=$runtime"
  echo "unset PIPEWIRE_REMOTE"
  echo "export PULSE_SERVER=unix:$runtime/pulse/native"
  echo "export PULSE_RUNTIME_PATH=$runtime/pulse"
  echo "export HOME=$dir/home"
  echo "export XDG_CONFIG_HOME=$dir/home/.config"
  echo "export XDG_STATE_HOME=$dir/home/.local/state"
  echo "export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus"
  echo "export QELO_PULSE_SESSION=$dir"
  echo "export QELO_PULSE_VERSION=$(cat "$dir/version" 2>/dev/null)"
  # A test may start a server of its own from the same prefix.
  echo "export QELO_PULSE_PREFIX=$(cat "$dir/prefix" 2>/dev/null)"
}

alive() { [[ -f $pidfile ]] && kill -0 "$(<"$pidfile")" 2>/dev/null; }

stop() {
  if [[ -f $dir/pacers ]]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/pacers"
  fi
  if [[ -f $pidfile ]]; then
    local pid
    pid=$(<"$pidfile")
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

start() {
  if alive; then
    print_env
    return 0
  fi
  stop  # remains of a session that died
  local prefix
  prefix=$(realpath -m "${QELO_PULSE_PREFIX:-$(dirname "$0")/../build/pulseaudio}")
  if [[ ! -f $prefix/version ]]; then
    echo "pulse-session: $prefix holds no PulseAudio (run scripts/pulse-prefix.sh)" >&2
    return 1
  fi
  local modules
  modules=$(echo "$prefix"/usr/lib/pulse-*/modules)
  [[ -d $modules ]] || { echo "pulse-session: no modules in $prefix" >&2; return 1; }
  local lib
  lib=$(echo "$prefix"/usr/lib/*-linux-gnu)

  mkdir -p "$runtime/pulse" "$dir/home/.config" "$dir/home/.local/state"
  chmod 700 "$runtime" "$runtime/pulse"
  # A session that does not come up completely shows its log and goes away.
  trap 'if (($?)); then tail -n 20 "$dir/pulseaudio.log" >&2 || true; stop; fi' EXIT
  cat >"$dir/session.pa" <<PA
load-module module-native-protocol-unix socket=$runtime/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=qelo-test-sink rate=48000 channels=2 sink_properties=device.description=Qelo-test-sink
load-module module-null-sink sink_name=qelo-test-sink2 rate=48000 channels=2 sink_properties=device.description=Qelo-test-sink-2
load-module module-null-sink sink_name=qelo-mic-feed rate=48000 channels=1 channel_map=mono sink_properties=device.description=Qelo-microphone-feed
load-module module-remap-source source_name=qelo-test-source master=qelo-mic-feed.monitor channels=1 channel_map=mono master_channel_map=mono source_properties=device.description=Qelo-test-source
set-default-sink qelo-test-sink
set-default-source qelo-test-source
PA
  cat "$prefix/version" >"$dir/version"
  echo "$prefix" >"$dir/prefix"

  (
    # The server's own environment: nothing of a user's session or of a
    # PipeWire session this shell may be in.
    unset PULSE_SERVER PIPEWIRE_REMOTE
    export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_STATE_HOME=$dir/home/.local/state
    export XDG_RUNTIME_DIR=$runtime PIPEWIRE_RUNTIME_DIR=$runtime PULSE_RUNTIME_PATH=$runtime/pulse
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
    export LD_LIBRARY_PATH=$modules:$lib/pulseaudio:$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
    exec "$prefix/usr/bin/pulseaudio" -n --daemonize=no --exit-idle-time=-1 --system=false \
      --use-pid-file=no --log-target=stderr --dl-search-path="$modules" -F "$dir/session.pa" \
      </dev/null >"$dir/pulseaudio.log" 2>&1
  ) &
  local pid=$!
  echo "$pid" >"$pidfile"

  # Up to 10 s for the server to answer; a server that died says so at once.
  local up=""
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { echo "pulse-session: the server exited" >&2; return 1; }
    if PULSE_SERVER=unix:$runtime/pulse/native timeout 5 pactl info 2>/dev/null | grep -q '^Default Source: qelo-test-source$'; then
      up=1
      break
    fi
    sleep 0.1
  done
  [[ -n $up ]] || { echo "pulse-session: timed out waiting for the server" >&2; return 1; }
  # A null sink renders as far ahead as its least demanding stream lets it,
  # up to two seconds, and sleeps in between: a stream that starts recording
  # its monitor then hears nothing for up to that long. A sound card's sink
  # plays within milliseconds; a recorder of each monitor that asks for a
  # short latency keeps these sinks the same.
  local sink
  for sink in qelo-test-sink qelo-test-sink2 qelo-mic-feed; do
    PULSE_SERVER=unix:$runtime/pulse/native parec --latency-msec=10 --device=$sink.monitor \
      --client-name="qelo-session-pace-$sink" >/dev/null 2>&1 </dev/null &
    echo "$!" >>"$dir/pacers"
  done
  # A sink takes a new latency only when it wakes up, at the end of the block
  # it rendered before: up to two seconds after a server started.
  sleep 2.5
  print_env
}

case $cmd in
  start) start ;;
  env) print_env ;;
  stop) stop ;;
  *) echo "usage: $0 start|env|stop DIR" >&2; exit 2 ;;
esac
