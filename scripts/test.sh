#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2317 # the stages are called by name, the rest from them
# Sets up a fresh machine (scripts/setup.sh), then runs the checks in stages.
#
#   scripts/test.sh [STAGE...]     the stages given, in the order below
#   scripts/test.sh                every stage (all): what CI runs
#
#   format      every C++ file in the style of .clang-format
#   unit        build/ (optimised, warnings as errors): the tests that need
#               no sound server, with none reachable
#   pipewire    build/: the tests labelled "pipewire", in a private session
#               of the system's PipeWire and again in one of PipeWire 1.4 with
#               WirePlumber 0.5 (scripts/pipewire-prefix.sh)
#   pulse       build/: the tests labelled "pulse", on a private PulseAudio
#               server (scripts/pulse-prefix.sh)
#   sanitizers  build-asan/ (AddressSanitizer + UndefinedBehaviorSanitizer):
#               every test but those labelled "no-asan" in a PipeWire session,
#               and the "pulse" ones on a PulseAudio server; build-tsan/
#               (ThreadSanitizer): those labelled "concurrency" or "pipewire"
#               in a PipeWire session
#   package     the Debian package (scripts/package.sh into build-package/
#               and dist/), checked as a user gets it (scripts/check-package.sh)
#               in a PipeWire session
#   all         every stage above
#
# Each session serves one test pass and is stopped by PID after it; should
# this script end first, the pass and its session end with it. A stage that fails does not keep the next ones
# from running; the exit status is 0 only when every stage passed.
# QELO_JOBS (default: the number of processors) sets how many compilers and
# tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

stage_names=(format unit pipewire pulse sanitizers package)
usage() { sed -n '4,/^set -euo/{/^set -euo/d; s/^# \{0,1\}//; p}' "$0"; }

declare -A wanted=()
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    all) for s in "${stage_names[@]}"; do wanted[$s]=1; done ;;
    format | unit | pipewire | pulse | sanitizers | package) wanted[$arg]=1 ;;
    *) echo "test: no stage \"$arg\"" >&2; usage >&2; exit 2 ;;
  esac
done
if ((!$#)); then for s in "${stage_names[@]}"; do wanted[$s]=1; done; fi

scripts/setup.sh

jobs=${QELO_JOBS:-$(nproc)}
export QELO_JOBS=$jobs

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp

# Each tree is configured and built once per run, by the first stage that
# needs it; a later stage gets the same result.
declare -A built=()
build() { # dir, extra cmake args...
  local dir=$1
  shift
  if [[ -z ${built[$dir]:-} ]]; then
    built[$dir]=0
    cmake -S "$root" -B "$root/$dir" -DQELO_WERROR=ON -DBUILD_TESTING=ON "$@" >/dev/null &&
      cmake --build "$root/$dir" -j "$jobs" || built[$dir]=1
  fi
  return "${built[$dir]}"
}
build_asan() { build build-asan -DQELO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug; }
build_tsan() { build build-tsan -DQELO_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo; }

pipewire_prefix=$root/build/pipewire-1.4
pulse_prefix=$root/build/pulseaudio

# Every running session, as "KIND DIR" (KIND: pipewire or pulse), and the
# process group of the test pass that runs.
sessions=()
pass=""
stop_sessions() {
  [[ -z $pass ]] || kill -TERM -- "-$pass" 2>/dev/null || true
  local s
  for s in "${sessions[@]}"; do scripts/"${s%% *}"-session.sh stop "${s#* }" || true; done
}
trap stop_sessions EXIT

# Runs a command as a process group of its own, which the trap ends with
# everything it started should this script end first.
run_pass() { # command...
  set -m
  "$@" </dev/null &
  pass=$!
  set +m
  local rc=0
  wait "$pass" || rc=$?
  pass=""
  return "$rc"
}

# Runs a command in a new session: nothing that one pass leaves behind (a
# default source changed, a device removed) reaches the next. PREFIX is the
# server's (scripts/pipewire-prefix.sh, scripts/pulse-prefix.sh; "" for the
# system's PipeWire).
in_session() { # kind, prefix, command...
  local kind=$1 prefix=$2 dir rc=0
  shift 2
  dir=$(mktemp -d "/tmp/qelo-$kind.XXXXXX") || return 1
  sessions+=("$kind $dir")
  run_pass session_pass "$kind" "$prefix" "$dir" "$@" || rc=1
  scripts/"$kind"-session.sh stop "$dir" || rc=1
  unset 'sessions[-1]'
  return "$rc"
}
session_pass() { # kind, prefix, dir, command...
  local kind=$1 prefix=$2 dir=$3 session_env
  shift 3
  if [[ $kind == pipewire ]]; then export QELO_PIPEWIRE_PREFIX=$prefix; else export QELO_PULSE_PREFIX=$prefix; fi
  session_env=$(scripts/"$kind"-session.sh start "$dir") || return 1
  eval "$session_env"
  echo "test: $* on ${QELO_PULSE_VERSION:+PulseAudio $QELO_PULSE_VERSION}${QELO_PIPEWIRE_GENERATION:+PipeWire $QELO_PIPEWIRE_GENERATION}" >&2
  "$@"
}

# Runs a command with no sound server reachable: a runtime folder of its own,
# empty, and no server named in the environment.
without_server() { # command...
  local runtime rc=0
  runtime=$(mktemp -d /tmp/qelo-no-server.XXXXXX) || return 1
  run_pass no_server_pass "$runtime" "$@" || rc=1
  rm -rf "$runtime"
  return "$rc"
}
no_server_pass() { # runtime, command...
  unset PULSE_SERVER PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
  export XDG_RUNTIME_DIR=$1
  shift
  echo "test: $* with no sound server" >&2
  "$@"
}

# A test that hangs fails after five minutes instead of holding up the run.
ctest_in() { (cd "$1" && shift && ctest --output-on-failure -j "$jobs" --timeout 300 "$@"); }

# Each stage returns non-zero when any of its steps failed; errexit does not
# hold inside them (they run as the condition of an if), so every step that
# can fail is checked.
stage_format() {
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}

stage_unit() {
  build build || return 1
  without_server ctest_in build -LE 'pipewire|pulse'
}

stage_pipewire() {
  build build || return 1
  local rc=0
  in_session pipewire "" ctest_in build -L pipewire || rc=1
  # Only the optimised build on the newer generation: the sanitizer builds
  # add little there for the time they take.
  scripts/pipewire-prefix.sh "$pipewire_prefix" >/dev/null || return 1
  in_session pipewire "$pipewire_prefix" ctest_in build -L pipewire || rc=1
  return "$rc"
}

# The PulseAudio server, unpacked into a prefix as the PipeWire generation is,
# with no PipeWire daemon reachable beside it.
stage_pulse() {
  build build || return 1
  scripts/pulse-prefix.sh "$pulse_prefix" >/dev/null || return 1
  in_session pulse "$pulse_prefix" ctest_in build -L pulse
}

stage_sanitizers() {
  local rc=0
  if build_asan; then
    in_session pipewire "" ctest_in build-asan -LE no-asan || rc=1
    if scripts/pulse-prefix.sh "$pulse_prefix" >/dev/null; then
      in_session pulse "$pulse_prefix" ctest_in build-asan -L pulse || rc=1
    else
      rc=1
    fi
  else
    rc=1
  fi
  if build_tsan; then
    in_session pipewire "" ctest_in build-tsan -L 'concurrency|pipewire' || rc=1
  else
    rc=1
  fi
  return "$rc"
}

stage_package() {
  scripts/package.sh -DQELO_WERROR=ON || return 1
  in_session pipewire "" scripts/check-package.sh "$root"/dist/qelo_*.deb
}

summary=()
status=0
for s in "${stage_names[@]}"; do
  [[ -n ${wanted[$s]:-} ]] || continue
  echo "test: stage $s" >&2
  started=$SECONDS
  if "stage_$s"; then result=passed; else result=FAILED status=1; fi
  summary+=("$(printf '%-10s %s in %d s' "$s" "$result" $((SECONDS - started)))")
done
printf 'test: %s\n' "${summary[@]}" >&2
exit $status
