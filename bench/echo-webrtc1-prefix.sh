#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The 1.x audio-processing library of Debian 13 with what it needs (abseil,
# and the C and C++ runtime it was built against), unpacked into DIR for
# bench/echo.sh; nothing is installed.
#
#   bench/echo-webrtc1-prefix.sh DIR
#   cmake -B build -DQELO_WEBRTC1_PREFIX=$PWD/DIR && cmake --build build --target echo_bench_webrtc1
#   QELO_WEBRTC1_PREFIX=$PWD/DIR bench/echo.sh build
set -euo pipefail
dir=$(realpath -m "${1:?usage: bench/echo-webrtc1-prefix.sh DIR}")  # apt takes relative paths from /etc/apt
# shellcheck source=scripts/debian-prefix.sh
. "$(dirname "$0")/../scripts/debian-prefix.sh"
debian_mirror echo-webrtc1-prefix
mkdir -p "$dir"
debian_unpack "$dir" libwebrtc-audio-processing-dev libwebrtc-audio-processing-1-3 libabsl-dev libabsl20240722 \
  libstdc++6 libc6 libgcc-s1 <<EOF_SOURCES
deb $options$mirror trixie main
EOF_SOURCES
echo "echo-webrtc1-prefix: $(dpkg-deb -f "$dir/apt/debs"/libwebrtc-audio-processing-1-3_*.deb Version) in $dir"
