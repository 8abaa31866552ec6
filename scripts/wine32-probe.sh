#!/usr/bin/env bash
# Exits 0 when this machine can run a 32-bit Windows program under Wine. Kernels built without
# 32-bit emulation refuse every i386 program ("Exec format error"), and so does 32-bit Wine.
set -u
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
printf 'int main(void) { return 42; }\n' > "$dir/probe.c"
i686-w64-mingw32-gcc -static -o "$dir/probe.exe" "$dir/probe.c" 2>/dev/null || exit 1
[ -x /usr/bin/wine ] || exit 1
WINEPREFIX="$dir/prefix" WINEDEBUG=-all timeout 120 /usr/bin/wine "$dir/probe.exe" >/dev/null 2>&1
[ $? -eq 42 ]
