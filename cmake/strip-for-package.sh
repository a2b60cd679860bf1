#!/bin/sh
# SPDX-License-Identifier: MIT
# The strip CMake runs on the packaged programs: also drops the compilers'
# version strings (.comment), as Debian's own packages do.
exec strip --remove-section=.comment --remove-section=.note --strip-unneeded "$@"
