#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: the normal build, the
# same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, every fuzz target for 60
# seconds, then the Windows legs. Stops at the first failure.
# Usage: scripts/test.sh [default|asan|fuzz|windows|release ...]  (no argument: all five, in order)
# The Windows leg cross-builds the x86-64 twin and runs its suite under 64-bit Wine, then builds
# the 32-bit release and checks it (its tests run too where this machine can run 32-bit programs).
# Its libraries come from a cache that scripts/install-windows-deps.sh builds once per machine
# (about 40 minutes an architecture from nothing): run that first on a new machine.
set -euo pipefail
cd "$(dirname "$0")/.."

steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then
  steps=(default asan fuzz windows release)
fi

scripts/install-deps.sh
for step in "${steps[@]}"; do
  start=$SECONDS
  echo "test: $step" >&2
  case "$step" in
    default | asan)
      cmake --preset "$step"
      cmake --build --preset "$step"
      ctest --preset "$step"
      ;;
    fuzz)
      scripts/fuzz.sh 60
      ;;
    windows)
      scripts/install-windows-deps.sh all
      scripts/install-deps.sh wine
      # One wineserver for the whole leg (it also makes the Wine prefix once, before parallel
      # test runs could race to make it); ended however the leg ends.
      scripts/wine-server.sh start
      trap 'scripts/wine-server.sh stop' EXIT
      cmake --preset windows-x64
      cmake --build --preset windows-x64
      ctest --preset windows-x64
      # The Windows lxupdater.exe under Wine in whole updates with the Linux publisher, server and
      # host (label wine); the kill-point count is printed from the test's log.
      [ -f build/default/build.ninja ] || cmake --preset default
      cmake --build --preset default --target wine_update_e2e_test lxu-host lxu-server lxu-publish
      wine_log="build/default/Testing/wine-e2e.log"
      LXU_WINDOWS_X64_BUILD="$(pwd)/build/windows-x64" ctest --preset default -L wine -V >"$wine_log" 2>&1 ||
        { tail -n 200 "$wine_log"; exit 1; }
      grep -E '^[0-9]+: kill points tried: |tests passed|tests failed' "$wine_log" || true
      scripts/wine-server.sh stop
      trap - EXIT
      i686_emulator=()
      if scripts/wine32-probe.sh; then
        i686_emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR="$(pwd)/scripts/wine-run.sh")
        echo "test: this machine runs 32-bit Windows programs: the i686 suite runs too" >&2
      else
        echo "test: this machine cannot run 32-bit programs: the i686 build gets its structural checks only" >&2
      fi
      cmake --preset windows "${i686_emulator[@]}"
      cmake --build --preset windows
      ctest --preset windows
      ;;
    release)
      # The packages of scripts/release.sh, installed, linted and used as their users would.
      scripts/release-test.sh
      ;;
    *)
      echo "test: unknown step $step (default, asan, fuzz, windows or release)" >&2
      exit 2
      ;;
  esac
  echo "test: $step passed in $((SECONDS - start)) s" >&2
done
