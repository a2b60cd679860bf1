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
# without it lacks. The packages come through apt's own client with a sources
# list, package lists and cache of their own under DIR/apt, from the Debian
# mirror the machine already uses; dpkg -x unpacks them, nothing is installed.
# A prefix that is complete (DIR/version exists) is left alone, so a second
# run does nothing, offline. Prints the prefix's PulseAudio version.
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

# shellcheck source=/dev/null
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
# shellcheck disable=SC2016 # apt's format fields, not the shell's
mirror=$(apt-get indextargets --format '$(RELEASE) $(CODENAME) $(REPO_URI)' |
  awk -v c="$codename" '$1 == c || $2 == c { print $3; exit }')
if [[ -z $mirror ]]; then
  echo "pulse-prefix: no apt source for $codename found" >&2
  exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
options=""
[[ -f $keyring ]] && options="[signed-by=$keyring] "

apt=$dir/apt
rm -rf "${dir:?}/usr" "${dir:?}/etc" "${dir:?}/lib" "$apt/debs"  # remains of an unfinished run
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$apt/debs"
# The installed client library may come from the release or from its updates.
{
  echo "deb $options$mirror $codename main"
  echo "deb $options$mirror $codename-updates main"
} >"$apt/sources.list"
aptopts=(
  -o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/sources.list.d"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
  -o "APT::Sandbox::User=$(id -un)" -qq
)
apt-get "${aptopts[@]}" update
(cd "$apt/debs" && apt-get "${aptopts[@]}" download "${packages[@]}")

for deb in "$apt/debs"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
version=$(dpkg-deb -f "$apt/debs"/pulseaudio_*.deb Version)
echo "pulse-prefix: PulseAudio $version in $dir" >&2
# Written last: it marks the prefix complete.
echo "${version%%+*}" >"$dir/version"
cat "$dir/version"
