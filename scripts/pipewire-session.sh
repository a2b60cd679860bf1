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
# session only prints its environment, stop on a stopped one does nothing
# (scripts/session-common.sh).
#
# QELO_PIPEWIRE_PREFIX=DIR runs another PipeWire generation unpacked into DIR
# (see scripts/pipewire-prefix.sh) instead of the system's. The printed
# environment then points every PipeWire client at that generation too, our
# own programs included: they load the prefix's libpipewire and its plugins,
# as they would on a desktop that runs that generation. Library and plugins
# always come from the same generation; mixing them is not supported upstream.
set -euo pipefail
# shellcheck source=scripts/session-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/session-common.sh"

# The generation of a session is the one it was started with.
session_prefix() {
  local prefix=${QELO_PIPEWIRE_PREFIX:-}
  [[ -f $dir/prefix ]] && prefix=$(<"$dir/prefix")
  [[ -z $prefix ]] || realpath "$prefix"
}

# The environment that makes a process use the prefix's PipeWire, one
# "NAME=value" per line; nothing for the system's.
prefix_env() {
  local prefix
  prefix=$(session_prefix)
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

session_env() {
  echo "export XDG_RUNTIME_DIR=$runtime"
  echo "export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus"
  echo "export PIPEWIRE_RUNTIME_DIR=$runtime"
  echo "export PULSE_SERVER=unix:$runtime/pulse/native"
  echo "export QELO_PIPEWIRE_SESSION=$dir"
  echo "export QELO_PIPEWIRE_GENERATION=$(cat "$dir/generation" 2>/dev/null)"
  local line
  while IFS= read -r line; do printf 'export %s=%q\n' "${line%%=*}" "${line#*=}"; done < <(prefix_env)
}

# Each check bounds its own attempt: a daemon that hangs must not hold up the wait.
node_exists() { timeout 5 pw-cli ls Node | grep -q "node.name = \"$1\""; }
default_is() { timeout 5 pw-metadata 0 "$1" | grep -q "\"name\":\"$2\""; }

session_up() {
  local prefix
  prefix=$(session_prefix)
  if [[ -n $prefix && ! -f $prefix/version ]]; then
    echo "pipewire-session: $prefix holds no PipeWire (run scripts/pipewire-prefix.sh)" >&2
    return 1
  fi
  echo "$prefix" >"$dir/prefix"
  export XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus PIPEWIRE_RUNTIME_DIR=$runtime
  # Keep the session's own clients from reading a user's configuration.
  export XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
  unset PIPEWIRE_REMOTE PULSE_SERVER
  local line
  while IFS= read -r line; do export "${line?}"; done < <(prefix_env)

  local pid
  pid=$(dbus-daemon --session --fork --print-pid --address="unix:path=$runtime/bus" --nopidfile)
  session_track dbus-daemon "$pid"

  pipewire >"$dir/pipewire.log" 2>&1 &
  session_track pipewire $!
  session_wait_for "pipewire" timeout 5 pw-cli info 0
  # The version the daemon reports, so that a prefix that is not what runs
  # cannot go unnoticed.
  local version
  version=$(timeout 5 pw-cli info 0 | sed -n 's/^[[:space:]]*version: "\(.*\)"$/\1/p')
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
  session_track wireplumber $!
  session_wait_for "wireplumber" sh -c 'timeout 5 pw-cli ls Client | grep -qi wireplumber'

  pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
  session_track pipewire-pulse $!

  timeout 5 pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=qelo-test-sink
    node.description="Qelo test sink" media.class=Audio/Sink object.linger=true
    audio.position=[FL FR] audio.rate=48000 monitor.channel-volumes=true }' >/dev/null
  timeout 5 pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=qelo-test-source
    node.description="Qelo test source" media.class=Audio/Source/Virtual object.linger=true
    audio.position=[MONO] audio.rate=48000 }' >/dev/null
  session_wait_for "the test sink" node_exists qelo-test-sink
  session_wait_for "the test source" node_exists qelo-test-source
  # Typed, or WirePlumber 0.4 takes no notice of the choice.
  timeout 5 pw-metadata 0 default.configured.audio.sink '{ "name": "qelo-test-sink" }' Spa:String:JSON >/dev/null
  timeout 5 pw-metadata 0 default.configured.audio.source '{ "name": "qelo-test-source" }' Spa:String:JSON >/dev/null
  session_wait_for "the default sink" default_is default.audio.sink qelo-test-sink
  session_wait_for "the default source" default_is default.audio.source qelo-test-source
  session_wait_for "pipewire-pulse" env PULSE_SERVER="unix:$runtime/pulse/native" timeout 5 pactl info
}

session_main "$@"
