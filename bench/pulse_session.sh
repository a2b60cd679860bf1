# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the PulseAudio benchmarks, with their arguments: reads
# [BUILD_DIR] [SECONDS], checks qelo-audio is built, and starts a private
# PulseAudio server in a temporary folder ($work), stopped with every process
# in $children when the benchmark exits.
#   . bench/pulse_session.sh NAME "$@"
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit
build=$(realpath "${2:-build}")
# shellcheck disable=SC2034 # for the benchmark that sources this
seconds=${3:-20}
bin=$build/audio/qelo-audio
[[ -x $bin ]] || { echo "no $bin: build first" >&2; exit 1; }
scripts/pulse-prefix.sh "$build/pulseaudio" >/dev/null

work=$(mktemp -d "/tmp/qelo-pulse-$1.XXXXXX")
children=()
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  scripts/pulse-session.sh stop "$work/session" || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$(QELO_PULSE_PREFIX=$build/pulseaudio scripts/pulse-session.sh start "$work/session")"
