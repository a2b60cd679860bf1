#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks the current PipeWire generation (PipeWire 1.4 with WirePlumber 0.5,
# from Debian's backports suite) into a prefix, beside the system's PipeWire
# and without touching it, so the tests can run against both generations:
#
#   scripts/pipewire-prefix.sh [DIR]     (default: build/pipewire-1.4)
#
# Then: QELO_PIPEWIRE_PREFIX=DIR scripts/pipewire-session.sh start SESSION
#
# The packages come as scripts/debian-prefix.sh fetches them. A prefix that
# is complete (DIR/version exists, unpacked from the packages listed here)
# is left alone, so a second run does nothing, offline. Prints the prefix's
# PipeWire version.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$(realpath -m "${1:-build/pipewire-1.4}")
[[ $dir != / ]] || { echo "pipewire-prefix: not into /" >&2; exit 2; }
packages=(
  pipewire pipewire-bin pipewire-pulse pipewire-alsa
  libpipewire-0.3-0 libpipewire-0.3-common libpipewire-0.3-modules libspa-0.2-modules
  wireplumber libwireplumber-0.5-0
  # JACK clients through pw-jack, which loads this generation's JACK library.
  pipewire-jack
)

if [[ -f $dir/version && "$(cat "$dir/packages" 2>/dev/null)" == "${packages[*]}" ]]; then
  cat "$dir/version"
  exit 0
fi

# shellcheck source=scripts/debian-prefix.sh
. scripts/debian-prefix.sh
debian_mirror pipewire-prefix
debian_unpack "$dir" "${packages[@]/%//$codename-backports}" <<<"deb $options$mirror $codename-backports main"

# pw-jack names the system's JACK library by its absolute path.
sed -i "s|'/usr/\${LIB}/pipewire-0.3/jack'|'$dir/usr/\${LIB}/pipewire-0.3/jack'|" "$dir/usr/bin/pw-jack"
grep -qF "$dir/usr/" "$dir/usr/bin/pw-jack" || { echo "pipewire-prefix: pw-jack not redirected" >&2; exit 1; }

debs=$dir/apt/debs
version=$(dpkg-deb -f "$debs"/pipewire_*.deb Version)
wireplumber=$(dpkg-deb -f "$debs"/wireplumber_*.deb Version)
echo "pipewire-prefix: PipeWire $version, WirePlumber $wireplumber in $dir" >&2
echo "${packages[*]}" >"$dir/packages"
# Written last: it marks the prefix complete.
echo "${version%%-*}" >"$dir/version"
cat "$dir/version"
