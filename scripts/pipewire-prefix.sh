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
# The packages come through apt's own client with a sources list, package
# lists and cache of their own under DIR/apt, from the Debian mirror the
# machine already uses; dpkg -x unpacks them, nothing is installed. A prefix
# that is complete (DIR/version exists) is left alone, so a second run does
# nothing, offline. Prints the prefix's PipeWire version.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$(realpath -m "${1:-build/pipewire-1.4}")
[[ $dir != / ]] || { echo "pipewire-prefix: not into /" >&2; exit 2; }
packages=(
  pipewire pipewire-bin pipewire-pulse pipewire-alsa
  libpipewire-0.3-0 libpipewire-0.3-common libpipewire-0.3-modules libspa-0.2-modules
  wireplumber libwireplumber-0.5-0
)

if [[ -f $dir/version ]]; then
  cat "$dir/version"
  exit 0
fi

# shellcheck source=/dev/null
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The mirror that serves the release itself (not -updates or -security), as
# the sources name it or, once its lists are downloaded, by its codename.
# shellcheck disable=SC2016 # apt's format fields, not the shell's
mirror=$(apt-get indextargets --format '$(RELEASE) $(CODENAME) $(REPO_URI)' |
  awk -v c="$codename" '$1 == c || $2 == c { print $3; exit }')
if [[ -z $mirror ]]; then
  echo "pipewire-prefix: no apt source for $codename found" >&2
  exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
options=""
[[ -f $keyring ]] && options="[signed-by=$keyring] "

apt=$dir/apt
rm -rf "${dir:?}/usr" "${dir:?}/etc" "${dir:?}/lib" "$apt/debs"  # remains of an unfinished run
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$apt/debs"
echo "deb $options$mirror $codename-backports main" >"$apt/sources.list"
aptopts=(
  -o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/sources.list.d"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
  -o "APT::Sandbox::User=$(id -un)" -qq
)
apt-get "${aptopts[@]}" update
(cd "$apt/debs" && apt-get "${aptopts[@]}" download "${packages[@]/%//$codename-backports}")

for deb in "$apt/debs"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
version=$(dpkg-deb -f "$apt/debs"/pipewire_*.deb Version)
wireplumber=$(dpkg-deb -f "$apt/debs"/wireplumber_*.deb Version)
echo "pipewire-prefix: PipeWire $version, WirePlumber $wireplumber in $dir" >&2
# Written last: it marks the prefix complete.
echo "${version%%-*}" >"$dir/version"
cat "$dir/version"
