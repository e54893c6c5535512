#!/usr/bin/env bash
# The launcher entry as it stands and as scripts/install-desktop installs it
# passes desktop-file-validate without a word, and --remove takes away all
# that was installed.
#   tests/launcher/check.sh
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAILED: $*"; exit 1; }
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (desktop-file-utils)"

validate() {
  local out
  out=$(desktop-file-validate "$1" 2>&1)
  [ -z "$out" ] || fail "$1 does not validate: $out"
}
validate "$top/resources/app.tamsorin.desktop.desktop"

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
# A folder name with a space and a quote, as the Exec line must carry it.
odd="$data/my \"apps\""
mkdir -p "$odd"
printf '#!/bin/sh\n' > "$odd/tamsorin"
chmod +x "$odd/tamsorin"
XDG_DATA_HOME="$data/share" "$top/scripts/install-desktop" "$odd/tamsorin" >/dev/null || fail "install-desktop failed"
entry="$data/share/applications/app.tamsorin.desktop.desktop"
[ -f "$entry" ] || fail "no entry at $entry"
validate "$entry"
# The entry format's quoting: the quote inside the path escaped with a backslash.
want="Exec=\"$data/my \\\"apps\\\"/tamsorin\""
grep -qxF "$want" "$entry" || fail "Exec line: $(grep ^Exec= "$entry"), not $want"
[ -n "$(find "$data/share/icons" -name 'tamsorin.*')" ] || fail "no icons installed"

XDG_DATA_HOME="$data/share" "$top/scripts/install-desktop" --remove >/dev/null || fail "install-desktop --remove failed"
left=$(find "$data/share" -name 'tamsorin.*' -o -name 'app.tamsorin.desktop.desktop')
[ -z "$left" ] || fail "left behind: $left"
echo "launcher entry: valid, installed and removed"
