#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build, the tests and the recorder need;
# with --build-only, those that building the package needs (scripts/build-depends).
# Idempotent and quiet when everything is already there.
set -euo pipefail
here=$(dirname "$0")

mapfile -t packages < <(sed 's/#.*//; /^[[:space:]]*$/d' "$here/build-depends")
if [[ ${1:-} != --build-only ]]; then
  packages+=(
    clang clang-format libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    strace time
    pipewire pipewire-bin wireplumber dbus
    # The clients the end-to-end tests drive: PulseAudio and ALSA programs
    # through PipeWire, GStreamer, sandboxes in their own pid namespace.
    pipewire-pulse pipewire-alsa pulseaudio-utils alsa-utils
    gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-tools bubblewrap util-linux
    # The same on the PulseAudio server: ALSA's pulse plugin (only the named
    # PCM "pulse"; ALSA's default stays PipeWire's) and GStreamer's pulsesink.
    libasound2-plugins gstreamer1.0-plugins-good
    # WirePlumber 0.5 of the second PipeWire generation (scripts/pipewire-prefix.sh)
    # links the system's Lua.
    liblua5.4-0
    xvfb sox espeak-ng
    # The echo canceller the tests and bench/echo compare with speexdsp's.
    libwebrtc-audio-processing-dev
    # The package check (scripts/check-package.sh): manual pages and lintian.
    man-db lintian
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
