#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times one qelo-transfer "apply" of a 100 MiB target with 100 MiB of new
# content against two shell baselines doing the same I/O with standard
# tools: cp of the old file to the backup, sha256sum of old, new and moved
# files, cp of the new content, mv. The first makes it durable with a
# whole-machine sync, the second syncs only the files and directories it
# wrote (sync FILE...), as apply does. Peak memory comes from /usr/bin/time.
#
#   bench/transfer_apply.sh [path/to/qelo-transfer] [runs]
#
# Goals: apply's wall time <= 1.0x the whole-machine-sync baseline (the
# ratio to the per-file one is reported beside it); peak RSS <= 2.1x file
# size.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/transfer/qelo-transfer}")
runs=${2:-3}
size=104857600
[ -x "$bin" ] || { echo "no binary at $bin (build first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/qelo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$size" /dev/urandom >"$work/old.src"
head -c "$size" /dev/urandom >"$work/new.src"

fresh() { # a root with the old target, a private dir with the new content
  rm -rf "$work/root" "$work/private"
  mkdir -p "$work/root/d" "$work/private"
  cp "$work/old.src" "$work/root/d/t.bin"
  cp "$work/new.src" "$work/private/blob"
  sync
}

now() { date +%s%N; }

baseline() {
  cd "$work/root/d"
  cp t.bin "$work/private/backup"
  sha256sum t.bin "$work/private/blob" >/dev/null
  mv t.bin .qelo-old-bench
  sha256sum .qelo-old-bench >/dev/null
  cp "$work/private/blob" .t.bin.new
  sync
  mv .t.bin.new t.bin
}

baseline_files() {
  cd "$work/root/d"
  cp t.bin "$work/private/backup"
  sha256sum t.bin "$work/private/blob" >/dev/null
  mv t.bin .qelo-old-bench
  sha256sum .qelo-old-bench >/dev/null
  cp "$work/private/blob" .t.bin.new
  sync "$work/private/backup" "$work/private" .t.bin.new
  mv .t.bin.new t.bin
  sync .
}

request() {
  local dev ino
  read -r dev ino < <(stat -c '%d %i' "$work/root")
  printf '{"operation":"apply","root":"%s","relative":"d/t.bin","rootDev":"%s","rootIno":"%s",' \
    "$work/root" "$dev" "$ino"
  printf '"expected":"%s","desired":"%s","witness":".qelo-old-bench",' \
    "$(sha256sum <"$work/old.src" | cut -d' ' -f1)" "$(sha256sum <"$work/new.src" | cut -d' ' -f1)"
  printf '"blob":"%s","backup":"%s"}' "$work/private/blob" "$work/private/backup"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

timed() { # label, command...: appends wall ms to ${label}_ms and peak KiB to ${label}_kb
  local label=$1 t0 t1; shift
  t0=$(now)
  /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out"
  t1=$(now)
  eval "${label}_ms+=($(((t1 - t0) / 1000000))) ${label}_kb+=($(cat "$work/rss"))"
}

base_ms=() base_kb=() files_ms=() files_kb=() apply_ms=() apply_kb=()
export -f baseline baseline_files
export work
for ((i = 1; i <= runs; i++)); do
  fresh
  timed base bash -c baseline
  fresh
  timed files bash -c baseline_files
  fresh
  request >"$work/req.json"
  timed apply "$bin" <"$work/req.json"
  [ "$(cat "$work/out")" = '{"ok":true}' ] || { echo "apply failed: $(cat "$work/out")" >&2; exit 1; }
  cmp -s "$work/root/d/t.bin" "$work/new.src" || { echo "apply left wrong content" >&2; exit 1; }
done

b=$(printf '%s\n' "${base_ms[@]}" | median)
f=$(printf '%s\n' "${files_ms[@]}" | median)
a=$(printf '%s\n' "${apply_ms[@]}" | median)
akb=$(printf '%s\n' "${apply_kb[@]}" | sort -n | tail -1)
echo "runs: $runs, file size: $size bytes"
echo "baseline, sync:         wall ms ${base_ms[*]} (median $b), peak RSS KiB $(printf '%s\n' "${base_kb[@]}" | sort -n | tail -1)"
echo "baseline, sync FILE...: wall ms ${files_ms[*]} (median $f), peak RSS KiB $(printf '%s\n' "${files_kb[@]}" | sort -n | tail -1)"
echo "apply:                  wall ms ${apply_ms[*]} (median $a), peak RSS KiB $akb"
awk -v a="$a" -v b="$b" -v f="$f" -v kb="$akb" -v size="$size" 'BEGIN {
  printf "wall ratio apply / baseline with sync: %.2f (goal <= 1.0)\n", a / b
  printf "wall ratio apply / baseline with sync FILE...: %.2f\n", a / f
  printf "peak RSS / file size: %.2f (goal <= 2.1)\n", kb * 1024 / size
}'
