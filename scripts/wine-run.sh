#!/usr/bin/env bash
# Runs a Windows program of this project under Wine, in the project's own prefix (made on first
# use), quietly: x86-64 programs under 64-bit Wine, i386 ones under 32-bit Wine in a prefix of
# their own. CTest uses it as the cross-compiling emulator.
set -euo pipefail
export WINEDEBUG=-all
# No desktop integration, no Mono or Gecko installers when a prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"

# The machine field of the PE header: 14c is i386.
machine=8664
if [ -f "${1:-}" ]; then
  pe_offset=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  machine=$(od -An -tx2 -j$((pe_offset + 4)) -N2 "$1" | tr -d ' ')
fi
if [ "$machine" = 14c ]; then
  export WINEPREFIX="${LXU_WINEPREFIX32:-/var/cache/lxu/wine32}" WINEARCH=win32
  wine=/usr/bin/wine
else
  export WINEPREFIX="${LXU_WINEPREFIX:-/var/cache/lxu/wine64}"
  wine=/usr/lib/wine/wine64
  # Without it about one start in 400 ends with status 1 before the program runs (see
  # scripts/install-deps.sh).
  if [ ! -e /usr/lib/wine/wine64-preloader ]; then
    echo "wine-run: /usr/lib/wine/wine64-preloader is missing: run scripts/install-deps.sh wine" >&2
    exit 125
  fi
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
fi
exec "$wine" "$@"
