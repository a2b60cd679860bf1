# SPDX-License-Identifier: MIT
# One Debian package, "qelo", holding the three programs and their manual
# pages (scripts/package.sh builds it into dist/).
#
# One package rather than one per program: qelo-record cannot work without
# qelo-audio (it runs the one beside it), and the desktop application needs
# qelo-audio and qelo-transfer together, at the same version. Splitting would
# only add packages that depend on each other; the one thing it would save, the
# audio libraries on a machine that only wants qelo-transfer, every desktop
# with an audio server has installed already.

set(QELO_PACKAGE_MAINTAINER "Qelo maintainers <maintainers@qelo.invalid>"
  CACHE STRING "the Maintainer field of the Debian package")

# The package's own documents: the licence in Debian's machine-readable form,
# and the changelog, whose newest entry names the version being built.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^qelo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the newest entry is \"${changelog_head}\", not version ${PROJECT_VERSION}")
endif()
set(packed_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${packed_changelog}
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${packed_changelog}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
add_custom_target(changelog ALL DEPENDS ${packed_changelog})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${packed_changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qelo)
set(CPACK_PACKAGE_CONTACT "${QELO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "call recording and guarded file replacement helpers")
# The summary above is the first line of the Description field; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"qelo-audio records a call: the microphone and the audio the call application
plays, converted to 16 kHz mono 16-bit PCM and aligned sample for sample,
streamed to its parent as framed output driven by JSON commands on standard
input. It captures through PipeWire.
.
qelo-transfer replaces one file inside a directory tree, or rolls such a
replacement back, only if what is on disk is exactly what the request says.
.
qelo-record records a call to a WAV file through qelo-audio.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends comes from the shared libraries the programs actually link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# qelo-audio runs without an audio server but records nothing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire")
set(CPACK_STRIP_FILES ON)
# Directories as every other package has them, whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include(CPack)
