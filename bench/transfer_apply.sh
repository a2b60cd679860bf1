#!/usr/bin/env bash
# Times one qelo-transfer "apply" of a 100 MiB target with 100 MiB of new
# content against a shell baseline doing the same I/O with standard tools:
# cp of the old file to the backup, sha256sum of old, new and moved files,
# cp of the new content, sync, mv. Peak memory comes from /usr/bin/time.
#
#   bench/transfer_apply.sh [path/to/qelo-transfer] [runs]
#
# Goals: apply's wall time <= 1.2x the baseline; peak RSS <= 2.2x file size.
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

base_ms=() apply_ms=() base_kb=() apply_kb=()
for ((i = 1; i <= runs; i++)); do
  fresh
  export -f baseline; export work
  t0=$(now)
  /usr/bin/time -f %M -o "$work/rss" bash -c baseline
  t1=$(now)
  base_ms+=($(((t1 - t0) / 1000000))) base_kb+=("$(cat "$work/rss")")

  fresh
  request >"$work/req.json"
  t0=$(now)
  out=$(/usr/bin/time -f %M -o "$work/rss" "$bin" <"$work/req.json")
  t1=$(now)
  [ "$out" = '{"ok":true}' ] || { echo "apply failed: $out" >&2; exit 1; }
  cmp -s "$work/root/d/t.bin" "$work/new.src" || { echo "apply left wrong content" >&2; exit 1; }
  apply_ms+=($(((t1 - t0) / 1000000))) apply_kb+=("$(cat "$work/rss")")
done

b=$(printf '%s\n' "${base_ms[@]}" | median)
a=$(printf '%s\n' "${apply_ms[@]}" | median)
akb=$(printf '%s\n' "${apply_kb[@]}" | sort -n | tail -1)
bkb=$(printf '%s\n' "${base_kb[@]}" | sort -n | tail -1)
echo "runs: $runs, file size: $size bytes"
echo "baseline wall ms: ${base_ms[*]} (median $b), peak RSS KiB: $bkb"
echo "apply    wall ms: ${apply_ms[*]} (median $a), peak RSS KiB: $akb"
awk -v a="$a" -v b="$b" -v kb="$akb" -v size="$size" 'BEGIN {
  printf "wall ratio apply/baseline: %.2f (goal <= 1.2)\n", a / b
  printf "peak RSS / file size: %.2f (goal <= 2.2)\n", kb * 1024 / size
}'
