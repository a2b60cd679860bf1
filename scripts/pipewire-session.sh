#!/usr/bin/env bash
# A private, headless PipeWire session for the audio integration tests.
#
#   scripts/pipewire-session.sh start DIR   starts it under DIR (created if needed)
#                                            and prints the environment to use it
#   scripts/pipewire-session.sh env DIR     prints that environment again
#   scripts/pipewire-session.sh stop DIR    stops it by PID and removes DIR
#
# The session has its own XDG_RUNTIME_DIR and session bus, so it never touches
# a desktop's audio. It provides a null sink "qelo-test-sink" as the default
# sink and a virtual source "qelo-test-source" as the default source. Both
# commands are idempotent: start on a running session only prints its
# environment, stop on a stopped one does nothing.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [[ -z $cmd || -z $dir ]]; then
  echo "usage: $0 start|env|stop DIR" >&2
  exit 2
fi

runtime=$dir/runtime
pids=$dir/pids

print_env() {
  echo "export XDG_RUNTIME_DIR=$runtime"
  echo "export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus"
  echo "export PIPEWIRE_RUNTIME_DIR=$runtime"
  echo "export QELO_PIPEWIRE_SESSION=$dir"
}

alive() { [[ -f $pids ]] && while read -r _ pid; do kill -0 "$pid" 2>/dev/null || return 1; done <"$pids"; }

stop() {
  [[ -f $pids ]] || { rm -rf "$dir"; return 0; }
  # Last started first: the session manager goes before the daemon it talks to.
  tac "$pids" | while read -r name pid; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    : "$name"
  done
  rm -rf "$dir"
}

# Waits up to 10 s for a condition, given as a command.
wait_for() {
  local what=$1; shift
  for _ in $(seq 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "pipewire-session: timed out waiting for $what" >&2
  return 1
}

node_exists() { pw-cli ls Node 2>/dev/null | grep -q "node.name = \"$1\""; }
default_is() { pw-metadata 0 "$1" 2>/dev/null | grep -q "\"name\":\"$2\""; }

start() {
  if alive; then print_env; return 0; fi
  stop  # remains of a session that died
  mkdir -p "$runtime"
  chmod 700 "$runtime"
  : >"$pids"
  export XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus PIPEWIRE_RUNTIME_DIR=$runtime
  # Keep the session's own clients from reading a user's configuration.
  export XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
  unset PIPEWIRE_REMOTE PULSE_SERVER

  local pid
  pid=$(dbus-daemon --session --fork --print-pid --address="unix:path=$runtime/bus" --nopidfile)
  echo "dbus-daemon $pid" >>"$pids"

  pipewire >"$dir/pipewire.log" 2>&1 &
  echo "pipewire $!" >>"$pids"
  wait_for "pipewire" pw-cli info 0

  wireplumber >"$dir/wireplumber.log" 2>&1 &
  echo "wireplumber $!" >>"$pids"
  wait_for "wireplumber" sh -c 'pw-cli ls Client | grep -qi wireplumber'

  pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=qelo-test-sink
    node.description="Qelo test sink" media.class=Audio/Sink object.linger=true
    audio.position=[FL FR] audio.rate=48000 monitor.channel-volumes=true }' >/dev/null
  pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=qelo-test-source
    node.description="Qelo test source" media.class=Audio/Source/Virtual object.linger=true
    audio.position=[MONO] audio.rate=48000 }' >/dev/null
  wait_for "the test sink" node_exists qelo-test-sink
  wait_for "the test source" node_exists qelo-test-source
  pw-metadata 0 default.configured.audio.sink '{ "name": "qelo-test-sink" }' >/dev/null
  pw-metadata 0 default.configured.audio.source '{ "name": "qelo-test-source" }' >/dev/null
  wait_for "the default sink" default_is default.audio.sink qelo-test-sink
  wait_for "the default source" default_is default.audio.source qelo-test-source
  print_env
}

case $cmd in
  start) start ;;
  env) print_env ;;
  stop) stop ;;
  *) echo "usage: $0 start|env|stop DIR" >&2; exit 2 ;;
esac
