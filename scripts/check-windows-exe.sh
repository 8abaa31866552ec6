#!/usr/bin/env bash
# Structural checks of a Windows executable of this project, run on the build machine:
#   scripts/check-windows-exe.sh <exe> <i386|x86-64> <version a.b.c.d>
# The file is a PE console program of the given machine, imports nothing but Windows system DLLs
# (the release is one file with no DLL beside it), and carries an icon, version information with
# the project version, and a manifest asking for no elevation and declaring DPI awareness.
set -euo pipefail
exe="$1" machine="$2" version="$3"
fail() { echo "check-windows-exe: $exe: $*" >&2; exit 1; }

case "$machine" in
  i386) format=pei-i386 triple=i686-w64-mingw32 ;;
  x86-64) format=pei-x86-64 triple=x86_64-w64-mingw32 ;;
  *) fail "unknown machine $machine" ;;
esac
headers="$("$triple-objdump" -p "$exe")"
grep -q "file format $format" <<<"$headers" || fail "not $format"
# Subsystem 3 is the Windows console.
grep -Eq "^Subsystem[[:space:]]+0*3[[:space:]]" <<<"$headers" || fail "not a console program"

system_dlls='^(kernel32|user32|advapi32|shell32|ole32|ws2_32|mswsock|crypt32|bcrypt|iphlpapi|userenv|secur32|normaliz|dbghelp|msvcrt|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
imports="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)"
[ -n "$imports" ] || fail "imports no DLL at all"
while read -r dll; do
  grep -Eq "$system_dlls" <<<"$dll" || fail "imports $dll, which is not a Windows system DLL"
done <<<"$imports"

resources="$(wrestool -l "$exe")"
grep -q -- "--type=14" <<<"$resources" || fail "no icon"
grep -q -- "--type=16" <<<"$resources" || fail "no version information"
grep -q -- "--type=24" <<<"$resources" || fail "no manifest"
[ "$(wrestool -x --type=14 "$exe" | wc -c)" -gt 0 ] || fail "empty icon group"
manifest="$(wrestool -x --raw --type=24 "$exe")"
grep -q 'level="asInvoker"' <<<"$manifest" || fail "manifest does not run as invoker"
grep -q '<dpiAware' <<<"$manifest" || fail "manifest does not declare DPI awareness"
# Version strings are UTF-16 in the resource.
strings -el <(wrestool -x --raw --type=16 "$exe") | grep -qx "$version" || fail "version information is not $version"
echo "check-windows-exe: $exe: $format console program, system DLLs only ($(tr '\n' ' ' <<<"$imports")), icon, version $version, manifest"
