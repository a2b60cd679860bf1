#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package into dist/ (dist/qelo_VERSION_ARCH.deb) from a
# configuration of its own, build-package/: the programs and manual pages
# only, without the tests, so neither GoogleTest nor Google Benchmark is
# looked for; optimised, with Debian's hardening flags, stripped.
# Arguments go to cmake, e.g. scripts/package.sh -DQELO_WERROR=ON
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-package
dist=$root/dist

scripts/setup.sh

# Debian's compiler and linker flags (stack protector, fortified calls,
# read-only relocations, immediate binding) without -g: the package is stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags=" $(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) "
export CFLAGS="${flags// -g / }" CXXFLAGS="${flags// -g / }"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export LDFLAGS

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"

rm -f "$dist"/qelo_*.deb
(cd "$build" && cpack -B "$dist" >/dev/null)
rm -rf "$dist/_CPack_Packages"
ls "$dist"/qelo_*.deb
