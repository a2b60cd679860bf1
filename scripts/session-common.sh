# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# What the private sound-server sessions of the tests have in common
# (scripts/pipewire-session.sh, scripts/pulse-session.sh): the commands, the
# processes kept by PID, bounded waits, and a start that either completes or
# leaves nothing behind.
#
#   SCRIPT start DIR   starts the session under DIR (created if needed) and
#                      prints the environment that reaches it; on a running
#                      session it only prints that environment
#   SCRIPT env DIR     prints that environment again
#   SCRIPT stop DIR    stops every process of the session and removes DIR;
#                      nothing to do on a stopped one
#
# A session script defines
#   session_up    starts the server's processes, each recorded with
#                 session_track, and returns once they serve (session_wait_for)
#   session_env   prints the environment, one shell command a line
# and ends with: session_main "$@"
#
# Every process of a session is one line "NAME PID" of DIR/pids, in the order
# it started; stop ends them last first, so a client goes before its server.

session_name=$(basename "$0" .sh) # in messages
# The bound of each wait for the session to become ready.
session_wait_seconds=20

session_usage() {
  echo "usage: $0 start|env|stop DIR" >&2
  exit 2
}

session_track() { # name, pid
  echo "$1 $2" >>"$pids"
}

# True when the session has processes and each of them runs.
session_alive() {
  [[ -s $pids ]] || return 1
  local pid
  while read -r _ pid; do kill -0 "$pid" 2>/dev/null || return 1; done <"$pids"
}

# The first process of the session that no longer runs, if any.
session_exited() {
  [[ -f $pids ]] || return 1
  local name pid
  while read -r name pid; do
    kill -0 "$pid" 2>/dev/null || { echo "$name"; return 0; }
  done <"$pids"
  return 1
}

session_stop() {
  if [[ -f $pids ]]; then
    local pid
    tac "$pids" | while read -r _ pid; do
      kill "$pid" 2>/dev/null || continue
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    done
  fi
  rm -rf "$dir"
}

# Waits until a command succeeds, up to session_wait_seconds (a command that
# talks to the server bounds its own attempt, e.g. with timeout); a process
# of the session that exits meanwhile fails the wait at once.
session_wait_for() { # what, command...
  local what=$1 deadline=$((SECONDS + session_wait_seconds)) gone
  shift
  while ((SECONDS < deadline)); do
    if gone=$(session_exited); then
      echo "$session_name: $gone exited while waiting for $what" >&2
      return 1
    fi
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "$session_name: timed out waiting for $what" >&2
  return 1
}

session_start() {
  if session_alive; then
    session_env
    return 0
  fi
  session_stop # remains of a session that died
  mkdir -p "$runtime"
  chmod 700 "$runtime"
  : >"$pids"
  # A session that does not come up completely shows its logs and goes away.
  trap 'if (($?)); then tail -n 20 "$dir"/*.log >&2 2>/dev/null || true; session_stop; fi' EXIT
  session_up
  session_env
}

session_main() {
  local cmd=${1:-}
  [[ -n $cmd && -n ${2:-} ]] || session_usage
  dir=$(realpath -m "$2")
  runtime=$dir/runtime
  pids=$dir/pids
  case $cmd in
    start) session_start ;;
    env) session_env ;;
    stop) session_stop ;;
    *) session_usage ;;
  esac
}
