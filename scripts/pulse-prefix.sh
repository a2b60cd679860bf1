#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks Debian's PulseAudio sound server into a prefix, so the tests can run
# against it without installing it: the pulseaudio package conflicts with
# pipewire-alsa, which the PipeWire tests need.
#
#   scripts/pulse-prefix.sh [DIR]     (default: build/pulseaudio)
#
# Then: QELO_PULSE_PREFIX=DIR scripts/pulse-session.sh start SESSION
#
# The server is the version of the installed client library (libpulse0, which
# it requires exactly), with the few libraries of its own that a desktop
# without it lacks, fetched as scripts/debian-prefix.sh does. A prefix that
# is complete (DIR/version exists) is left alone, so a second run does
# nothing, offline. Prints the prefix's PulseAudio version.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$(realpath -m "${1:-build/pulseaudio}")
[[ $dir != / ]] || { echo "pulse-prefix: not into /" >&2; exit 2; }

if [[ -f $dir/version ]]; then
  cat "$dir/version"
  exit 0
fi

client=$(dpkg-query -W -f='${Version}' libpulse0 2>/dev/null) || {
  echo "pulse-prefix: libpulse0 is not installed (run scripts/setup.sh)" >&2
  exit 1
}
# libspeexdsp1, libtdb1 and libwrap0: what the server and its core modules
# link that no other package of the tests brings.
packages=("pulseaudio=$client" libspeexdsp1 libtdb1 libwrap0)

# shellcheck source=scripts/debian-prefix.sh
. scripts/debian-prefix.sh
debian_mirror pulse-prefix
# The installed client library may come from the release or from its updates.
debian_unpack "$dir" "${packages[@]}" <<EOF_SOURCES
deb $options$mirror $codename main
deb $options$mirror $codename-updates main
EOF_SOURCES

version=$(dpkg-deb -f "$dir/apt/debs"/pulseaudio_*.deb Version)
echo "pulse-prefix: PulseAudio $version in $dir" >&2
# Written last: it marks the prefix complete.
echo "${version%%+*}" >"$dir/version"
cat "$dir/version"
