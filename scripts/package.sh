#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package into dist/ (dist/qelo_VERSION_ARCH.deb) from a
# configuration of its own, build-package/: the programs and manual pages
# only, without the tests, so neither GoogleTest nor Google Benchmark is
# looked for; optimised, with Debian's hardening flags, stripped.
# Installs only what the build needs (scripts/build-depends).
# Reproducible: every date inside is the last commit's (SOURCE_DATE_EPOCH, when
# not given), so two builds of one commit give the same bytes.
# Arguments go to cmake, e.g. scripts/package.sh -DQELO_WERROR=ON; QELO_JOBS
# (default: the number of processors) compilers run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-package
dist=$root/dist

scripts/setup.sh --build-only

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || {
    echo "package: not a git checkout; set SOURCE_DATE_EPOCH" >&2
    exit 1
  }
fi
export SOURCE_DATE_EPOCH

# Debian's compiler and linker flags (stack protector, fortified calls,
# read-only relocations, immediate binding) without -g: the package is stripped.
# The build directory's path stays out of the programs (__FILE__ in assertions).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags=" $(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -ffile-prefix-map=$root=. "
export CFLAGS="${flags// -g / }" CXXFLAGS="${flags// -g / }"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export LDFLAGS

# A build directory from another checkout or an older configuration would keep
# its cache; the package is always configured afresh.
rm -rf "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_STRIP="$root/cmake/strip-for-package.sh" "$@" >/dev/null
cmake --build "$build" -j "${QELO_JOBS:-$(nproc)}"

rm -f "$dist"/qelo_*.deb
(cd "$build" && cpack -B "$dist" >/dev/null)
rm -rf "$dist/_CPack_Packages"
ls "$dist"/qelo_*.deb
