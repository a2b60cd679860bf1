#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a fresh machine, checks the code's format, builds every
# configuration and runs every test:
#   build/       optimised, warnings as errors: all tests
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer: all tests
#   build-tsan/  ThreadSanitizer: the tests labelled "concurrency" or "pipewire"
#   build-package/ the Debian package (scripts/package.sh), checked as a user
#                gets it (scripts/check-package.sh)
# The tests labelled "pipewire" run in a private PipeWire session, and those
# of build/ once more in a session of the newer PipeWire generation; those
# labelled "pulse" in a private PulseAudio server (scripts/pulse-session.sh),
# in build/ and build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

# One style for the whole tree (.clang-format): a file that strays fails the run.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

jobs=$(nproc)

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -DQELO_WERROR=ON -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

build build
build build-asan -DQELO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
build build-tsan -DQELO_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
scripts/package.sh -DQELO_WERROR=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp

# The PipeWire backend's tests run against private sessions, stopped by PID
# however this script ends: each pass in a session of its own, so that nothing
# one pass leaves behind (a default source changed, a device removed) reaches
# the next; first on the system's PipeWire, then on the current generation
# (PipeWire 1.4, WirePlumber 0.5) unpacked into a prefix.
sessions=()
pulse_session=""
# shellcheck disable=SC2317 # run by the trap
stop_sessions() {
  for s in "${sessions[@]}"; do scripts/pipewire-session.sh stop "$s"; done
  [[ -z $pulse_session ]] || scripts/pulse-session.sh stop "$pulse_session"
}
trap stop_sessions EXIT
# Runs a command in a new session of the PipeWire in prefix ("" for the
# system's) and stops the session after it.
in_session() { # prefix, command...
  local prefix=$1 rc=0
  shift
  sessions+=("$(mktemp -d /tmp/qelo-pipewire.XXXXXX)")
  (
    # errexit does not hold inside this subshell, as it is followed by ||.
    session_env=$(QELO_PIPEWIRE_PREFIX=$prefix scripts/pipewire-session.sh start "${sessions[-1]}") || exit 1
    eval "$session_env"
    echo "test: $* on PipeWire $QELO_PIPEWIRE_GENERATION" >&2
    "$@"
  ) || rc=1
  scripts/pipewire-session.sh stop "${sessions[-1]}"
  return $rc
}

# A test that hangs fails after five minutes instead of holding up the run.
ctest_args=(--output-on-failure -j "$jobs" --timeout 300)
# shellcheck disable=SC2317 # run through in_session
ctest_in() { (cd "$1" && shift && ctest "${ctest_args[@]}" "$@"); }
status=0
in_session "" scripts/check-package.sh dist/qelo_*.deb || status=1
in_session "" ctest_in build || status=1
in_session "" ctest_in build-asan -LE no-asan || status=1
in_session "" ctest_in build-tsan -L 'concurrency|pipewire' || status=1

# The optimised build only: the sanitizer builds add little here for the time
# they take.
prefix=build/pipewire-1.4
scripts/pipewire-prefix.sh "$prefix" >/dev/null
in_session "$prefix" ctest_in build -L pipewire || status=1

# The PulseAudio server, unpacked into a prefix as the PipeWire generation is,
# with no PipeWire daemon reachable beside it: the optimised build and the
# AddressSanitizer build (about 35 s), each on a server of its own.
pulse_prefix=$root/build/pulseaudio
scripts/pulse-prefix.sh "$pulse_prefix" >/dev/null
in_pulse_session() { # build dir
  local rc=0
  pulse_session=$(mktemp -d /tmp/qelo-pulse.XXXXXX)
  (
    session_env=$(QELO_PULSE_PREFIX=$pulse_prefix scripts/pulse-session.sh start "$pulse_session") || exit 1
    eval "$session_env"
    echo "test: ctest -L pulse in $1 on PulseAudio $QELO_PULSE_VERSION" >&2
    ctest_in "$1" -L pulse
  ) || rc=1
  scripts/pulse-session.sh stop "$pulse_session"
  pulse_session=""
  return $rc
}
in_pulse_session build || status=1
in_pulse_session build-asan || status=1
exit $status
