# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the prefix scripts (pipewire-prefix.sh, pulse-prefix.sh): Debian
# packages unpacked into a prefix, never installed. The packages come through
# apt's own client with a sources list, package lists and cache of their own
# under DIR/apt, from the Debian mirror the machine already uses.

# Sets codename, mirror and options (what goes between "deb" and the mirror
# of a source line); exits when no source serves the release. NAME names the
# calling script in the message.
debian_mirror() {  # NAME
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  # The mirror that serves the release itself (not -updates or -security), as
  # the sources name it or, once its lists are downloaded, by its codename.
  # shellcheck disable=SC2016 # apt's format fields, not the shell's
  mirror=$(apt-get indextargets --format '$(RELEASE) $(CODENAME) $(REPO_URI)' |
    awk -v c="$codename" '$1 == c || $2 == c { print $3; exit }')
  if [[ -z $mirror ]]; then
    echo "$1: no apt source for $codename found" >&2
    exit 1
  fi
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  # shellcheck disable=SC2034 # for the calling script's source lines
  {
    options=""
    [[ -f $keyring ]] && options="[signed-by=$keyring] "
  }
  return 0
}

# Downloads PACKAGE... (as apt-get download takes them) from the source lines
# read on stdin, and unpacks them into DIR; the packages stay in DIR/apt/debs.
debian_unpack() {  # DIR PACKAGE...
  local dir=$1
  shift
  local apt=$dir/apt
  rm -rf "${dir:?}/usr" "${dir:?}/etc" "${dir:?}/lib" "$apt/debs"  # remains of an unfinished run
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$apt/debs"
  cat >"$apt/sources.list"
  local aptopts=(
    -o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
    -o "APT::Sandbox::User=$(id -un)" -qq
  )
  apt-get "${aptopts[@]}" update
  (cd "$apt/debs" && apt-get "${aptopts[@]}" download "$@")
  local deb
  for deb in "$apt/debs"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
}
