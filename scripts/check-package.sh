#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks a built Debian package as a user gets it: its Depends, its exact
# contents, lintian, its programs run from a scratch root, its manual pages render.
#   scripts/check-package.sh dist/qelo_VERSION_ARCH.deb
set -euo pipefail
deb=$(realpath "$1")
work=$(mktemp -d /tmp/qelo-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
failures=0
fail() {
  echo "package check: $*" >&2
  failures=$((failures + 1))
}

# Depends, as dpkg-shlibdeps computed it from the libraries the programs link
# (a t64 suffix is the same library on later Debian releases).
depends=$(dpkg-deb --info "$deb" | sed -n 's/^ Depends: //p')
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for lib in libc6 libstdc++6 libpipewire-0.3-0 libpulse0 libsoxr0 libssl3 libuuid1 libxcb1 libxcb-ewmh2 libxcb-res0 libxau6; do
  grep -Fqx -e "$lib" -e "${lib}t64" <<<"$names" || fail "Depends lacks $lib: $depends"
done

# The programs and their manual pages, and nothing else.
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sort)
expected=$(sort <<'LIST'
./usr/
./usr/bin/
./usr/bin/qelo-audio
./usr/bin/qelo-record
./usr/bin/qelo-transfer
./usr/share/
./usr/share/doc/
./usr/share/doc/qelo/
./usr/share/doc/qelo/changelog.gz
./usr/share/doc/qelo/copyright
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/qelo-audio.1.gz
./usr/share/man/man1/qelo-record.1.gz
./usr/share/man/man1/qelo-transfer.1.gz
LIST
)
[[ $contents == "$expected" ]] || fail "contents differ:" "$(diff <(echo "$expected") <(echo "$contents"))"

# lintian, pedantic: no error and no warning; informational tags are shown.
if command -v lintian >/dev/null; then
  tags=$(lintian --pedantic --display-info --fail-on none "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  [[ -n $tags ]] && echo "$tags" >&2
  grep -q '^[EW]: ' <<<"$tags" && fail "lintian reports errors or warnings"
else
  fail "lintian is not installed (scripts/setup.sh installs it)"
fi

dpkg -x "$deb" "$work/root"
bin=$work/root/usr/bin

# qelo-audio answers "permissions" with exactly one JSON frame, audio server or not.
printf '{"id":1,"cmd":"permissions"}\n' |
  QELO_AUDIO_STATE_DIR=$work/state timeout 30 "$bin/qelo-audio" >"$work/frame" 2>"$work/audio.err" ||
  fail "qelo-audio exited with $?: $(cat "$work/audio.err")"
read -r kind l0 l1 l2 l3 < <(head -c 5 "$work/frame" | od -An -tu1)
payload=$(tail -c +6 "$work/frame")
if [[ ${kind:-} != 0 || $(stat -c %s "$work/frame") != $((5 + l0 + 256 * l1 + 65536 * l2 + 16777216 * l3)) ]]; then
  fail "qelo-audio did not send one JSON frame: $(od -An -c "$work/frame" | head -5)"
elif ! grep -Eqx '\{"id":1,"microphone":"(granted|denied|prompt)","ok":true,"systemAudio":"(granted|denied|prompt|unsupported)"\}' <<<"$payload"; then
  fail "qelo-audio answered permissions with $payload"
fi

# qelo-transfer refuses an empty request.
answer=$(timeout 10 "$bin/qelo-transfer" </dev/null) && status=0 || status=$?
[[ $status == 1 && $answer == '{"ok":false}' ]] || fail "qelo-transfer answered an empty request with status $status: $answer"

# qelo-record: --help, and qelo-audio found beside it, or else on PATH.
help=$("$bin/qelo-record" --help) || fail "qelo-record --help exited with $?"
[[ $help == "usage: qelo-record"* ]] || fail "qelo-record --help printed: $help"
version=$("$bin/qelo-record" --version) || fail "qelo-record --version exited with $?"
[[ $version == "qelo-record $(dpkg-deb --field "$deb" Version)" ]] || fail "qelo-record --version printed: $version"
# (PATH holds nothing else, so an installed qelo-audio cannot stand in.) With
# no audio server --list fails too, but for that reason, not for want of qelo-audio.
mkdir "$work/alone" "$work/empty"
cp "$bin/qelo-record" "$work/alone/"
while read -r record path found; do
  timeout 30 env PATH="$path" "$record" --list >/dev/null 2>"$work/record.err" || true
  grep -q "cannot start qelo-audio" "$work/record.err" && got=no || got=yes
  [[ $got == "$found" ]] || fail "$record --list with PATH=$path: qelo-audio found: $got, not $found: $(cat "$work/record.err")"
done <<LIST
$bin/qelo-record $work/empty yes
$work/alone/qelo-record $bin yes
$work/alone/qelo-record $work/empty no
LIST

# Every manual page renders without a warning.
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  MANWIDTH=80 man --warnings=all -l "$page" >"$work/page" 2>"$work/page.err" || fail "man -l $page failed"
  [[ -s $work/page.err ]] && fail "$(basename "$page") renders with warnings: $(cat "$work/page.err")"
  grep -q '^NAME' "$work/page" || fail "$(basename "$page") has no NAME section"
done

if ((failures)); then
  echo "package check: $failures failures in $(basename "$deb")" >&2
  exit 1
fi
echo "package check: $(basename "$deb") is good"
