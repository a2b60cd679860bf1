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
# its runtime folder is DIR's. DIR/pid holds the server's PID, for a test
# that kills it. Both commands are idempotent: start on a running session
# only prints its environment, stop on a stopped one does nothing
# (scripts/session-common.sh).
set -euo pipefail
# shellcheck source=scripts/session-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/session-common.sh"

session_env() {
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

# The latency the pacers below ask of each null sink.
pace_usec=10000
paced_sinks=(qelo-test-sink qelo-test-sink2 qelo-mic-feed)

# True when the server answers and has the session's default source.
serving() {
  PULSE_SERVER=unix:$runtime/pulse/native timeout 5 pactl info | grep -q '^Default Source: qelo-test-source$'
}

# True when every paced sink renders no further ahead than its pacer asks.
# A sink reports "Latency: RENDERED usec, configured REQUESTED usec".
sinks_paced() {
  local listing
  listing=$(LC_ALL=C PULSE_SERVER=unix:$runtime/pulse/native timeout 5 pactl list sinks) || return 1
  awk -v pace="$pace_usec" -v want="${paced_sinks[*]}" '
    BEGIN { n = split(want, names, " "); for (i = 1; i <= n; i++) wanted[names[i]] = 1 }
    $1 == "Name:" { sink = $2 }
    $1 == "Latency:" && (sink in wanted) {
      if ($2 <= $5 && $5 <= pace) paced[sink] = 1
    }
    END { for (s in wanted) if (!(s in paced)) exit 1 }' <<<"$listing"
}

session_up() {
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
  chmod 700 "$runtime/pulse"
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
  session_track pulseaudio $!
  echo $! >"$dir/pid"
  session_wait_for "the server" serving

  # A null sink renders as far ahead as its least demanding stream lets it,
  # up to two seconds, and sleeps in between: a stream that starts recording
  # its monitor then hears nothing for up to that long. A sound card's sink
  # plays within milliseconds; a recorder of each monitor that asks for a
  # short latency keeps these sinks the same.
  local sink
  for sink in "${paced_sinks[@]}"; do
    PULSE_SERVER=unix:$runtime/pulse/native parec --latency-msec=$((pace_usec / 1000)) --device="$sink.monitor" \
      --client-name="qelo-session-pace-$sink" >/dev/null 2>&1 </dev/null &
    session_track "pacer-$sink" $!
  done
  # A sink takes a new latency only when it wakes up, at the end of the block
  # it rendered before: up to two seconds after the server started.
  session_wait_for "the sinks to render at the pacers' latency" sinks_paced
}

session_main "$@"
