#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A private, headless PipeWire session for the audio integration tests.
#
#   scripts/pipewire-session.sh start DIR   starts it under DIR (created if needed)
#                                            and prints the environment to use it
#   scripts/pipewire-session.sh env DIR     prints that environment again
#   scripts/pipewire-session.sh stop DIR    stops it by PID and removes DIR
#
# The session has its own XDG_RUNTIME_DIR and session bus, so it never touches
# a desktop's audio. It runs the daemon, the session manager and the PulseAudio
# server (its socket is $XDG_RUNTIME_DIR/pulse/native), and ALSA clients reach
# it through the pipewire ALSA plugin. It provides a null sink
# "qelo-test-sink" as the default sink and a virtual source "qelo-test-source"
# as the default source. Both commands are idempotent: start on a running
# session only prints its environment, stop on a stopped one does nothing.
#
# QELO_PIPEWIRE_PREFIX=DIR runs another PipeWire generation unpacked into DIR
# (see scripts/pipewire-prefix.sh) instead of the system's. The printed
# environment then points every PipeWire client at that generation too, our
# own programs included: they load the prefix's libpipewire and its plugins,
# as they would on a desktop that runs that generation. Library and plugins
# always come from the same generation; mixing them is not supported upstream.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [[ -z $cmd || -z $dir ]]; then
  echo "usage: $0 start|env|stop DIR" >&2
  exit 2
fi

runtime=$dir/runtime
pids=$dir/pids

# The generation of a running session is the one it was started with.
prefix=${QELO_PIPEWIRE_PREFIX:-}
[[ $cmd != start && -f $dir/prefix ]] && prefix=$(<"$dir/prefix")
[[ -z $prefix ]] || prefix=$(realpath "$prefix")

# The environment that makes a process use the prefix's PipeWire, one
# "NAME=value" per line; nothing for the system's.
prefix_env() {
  [[ -n $prefix ]] || return 0
  # Sandboxes started by the tests bind it to run the prefix's programs.
  echo "QELO_PIPEWIRE_PREFIX=$prefix"
  local lib path ld
  lib=$(echo "$prefix"/usr/lib/*-linux-gnu)
  # Printed again into a shell that already uses it: no second copy.
  path=":$PATH:" ld=":${LD_LIBRARY_PATH:-}:"
  path=${path//:$prefix\/usr\/bin:/:} ld=${ld//:$lib:/:}
  path=${path#:} path=${path%:} ld=${ld#:} ld=${ld%:}
  echo "PATH=$prefix/usr/bin${path:+:$path}"
  echo "LD_LIBRARY_PATH=$lib${ld:+:$ld}"
  echo "SPA_PLUGIN_DIR=$lib/spa-0.2"
  echo "PIPEWIRE_MODULE_DIR=$lib/pipewire-0.3"
  echo "PIPEWIRE_CONFIG_DIR=$prefix/usr/share/pipewire"
  echo "WIREPLUMBER_MODULE_DIR=$lib/wireplumber-0.5"
  echo "WIREPLUMBER_DATA_DIR=$prefix/usr/share/wireplumber"
  echo "WIREPLUMBER_CONFIG_DIR=$prefix/usr/share/wireplumber"
  # ALSA clients load the prefix's pipewire plugin, which needs its library.
  echo "ALSA_PLUGIN_DIR=$lib/alsa-lib"
}

print_env() {
  echo "export XDG_RUNTIME_DIR=$runtime"
  echo "export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus"
  echo "export PIPEWIRE_RUNTIME_DIR=$runtime"
  echo "export PULSE_SERVER=unix:$runtime/pulse/native"
  echo "export QELO_PIPEWIRE_SESSION=$dir"
  echo "export QELO_PIPEWIRE_GENERATION=$(cat "$dir/generation" 2>/dev/null)"
  local line
  while IFS= read -r line; do printf 'export %s=%q\n' "${line%%=*}" "${line#*=}"; done < <(prefix_env)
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
  if alive; then
    prefix=$(<"$dir/prefix")
    print_env
    return 0
  fi
  stop  # remains of a session that died
  if [[ -n $prefix && ! -f $prefix/version ]]; then
    echo "pipewire-session: $prefix holds no PipeWire (run scripts/pipewire-prefix.sh)" >&2
    return 1
  fi
  mkdir -p "$runtime"
  chmod 700 "$runtime"
  : >"$pids"
  # A session that does not come up completely shows its logs and goes away.
  trap 'if (($?)); then tail -n 20 "$dir"/*.log >&2 || true; stop; fi' EXIT
  echo "$prefix" >"$dir/prefix"
  export XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus PIPEWIRE_RUNTIME_DIR=$runtime
  # Keep the session's own clients from reading a user's configuration.
  export XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
  unset PIPEWIRE_REMOTE PULSE_SERVER
  local line
  while IFS= read -r line; do export "${line?}"; done < <(prefix_env)

  local pid
  pid=$(dbus-daemon --session --fork --print-pid --address="unix:path=$runtime/bus" --nopidfile)
  echo "dbus-daemon $pid" >>"$pids"

  pipewire >"$dir/pipewire.log" 2>&1 &
  echo "pipewire $!" >>"$pids"
  wait_for "pipewire" pw-cli info 0
  # The version the daemon reports, so that a prefix that is not what runs
  # cannot go unnoticed.
  local version
  version=$(pw-cli info 0 | sed -n 's/^[[:space:]]*version: "\(.*\)"$/\1/p')
  echo "$version" >"$dir/generation"
  if [[ -n $prefix && $version != "$(cat "$prefix/version")" ]]; then
    echo "pipewire-session: the daemon is PipeWire $version, not the prefix's $(cat "$prefix/version")" >&2
    return 1
  fi

  # WirePlumber 0.4 crashes when a node goes away in the seconds between going
  # idle and being suspended (the suspend timer outlives the node); the tests
  # remove devices all the time, so this session leaves idle nodes running.
  # A same-named file of the user's configuration replaces the system's.
  local enable_all=/usr/share/wireplumber/main.lua.d/90-enable-all.lua
  if [[ -z $prefix && -f $enable_all ]]; then
    mkdir -p "$XDG_CONFIG_HOME/wireplumber/main.lua.d"
    grep -v 'load_script("suspend-node.lua")' "$enable_all" >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/90-enable-all.lua"
  fi
  wireplumber >"$dir/wireplumber.log" 2>&1 &
  echo "wireplumber $!" >>"$pids"
  wait_for "wireplumber" sh -c 'pw-cli ls Client | grep -qi wireplumber'

  pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
  echo "pipewire-pulse $!" >>"$pids"

  pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=qelo-test-sink
    node.description="Qelo test sink" media.class=Audio/Sink object.linger=true
    audio.position=[FL FR] audio.rate=48000 monitor.channel-volumes=true }' >/dev/null
  pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=qelo-test-source
    node.description="Qelo test source" media.class=Audio/Source/Virtual object.linger=true
    audio.position=[MONO] audio.rate=48000 }' >/dev/null
  wait_for "the test sink" node_exists qelo-test-sink
  wait_for "the test source" node_exists qelo-test-source
  # Typed, or WirePlumber 0.4 takes no notice of the choice.
  pw-metadata 0 default.configured.audio.sink '{ "name": "qelo-test-sink" }' Spa:String:JSON >/dev/null
  pw-metadata 0 default.configured.audio.source '{ "name": "qelo-test-source" }' Spa:String:JSON >/dev/null
  wait_for "the default sink" default_is default.audio.sink qelo-test-sink
  wait_for "the default source" default_is default.audio.source qelo-test-source
  wait_for "pipewire-pulse" env PULSE_SERVER="unix:$runtime/pulse/native" pactl info
  print_env
}

case $cmd in
  start) start ;;
  env) print_env ;;
  stop) stop ;;
  *) echo "usage: $0 start|env|stop DIR" >&2; exit 2 ;;
esac
