#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: the normal build, the
# same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, every fuzz target for 60
# seconds, the Windows legs and the release packages. Stops at the first failure.
# Usage: scripts/test.sh [default|asan|fuzz|windows|release ...]  (no argument: all five, in the
# order default asan windows fuzz release)
# The Windows leg cross-builds the x86-64 twin and runs its suite under 64-bit Wine, then builds
# the 32-bit release and checks it (its tests run too where this machine can run 32-bit programs).
# Its libraries come from the cache that scripts/install-windows-deps.sh builds, one entry per
# library. Every run first looks at what the archive offers today and shows that the recipe's edits
# apply to every offered version (scripts/test-windows-deps.sh); an entry whose source the archive
# has since updated is rebuilt. Where entries are missing, they are built in the background at the lowest priority from the start,
# on whatever the Linux legs leave of the two cores (their tests mostly wait on sockets, timers and
# child programs), and the Windows leg waits for each architecture's libraries as it needs them.
# For the same reason each leg's tests run beside the next leg's build (see below).
set -euo pipefail
cd "$(dirname "$0")/.."
# LXU_CACHE (default /var/cache/lxu) holds the Windows libraries and the Wine prefixes: a run with
# one of its own shares nothing with the machine's.
export LXU_CACHE="${LXU_CACHE:-/var/cache/lxu}"
export LXU_WINEPREFIX="${LXU_WINEPREFIX:-$LXU_CACHE/wine64}" LXU_WINEPREFIX32="${LXU_WINEPREFIX32:-$LXU_CACHE/wine32}"

steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then
  steps=(default asan windows fuzz release)
fi

libs_pid=""
libs_dir=""
wine_server=0
tests_pid=""
test_logs=""
cleanup() {
  # The background tests are a process group of their own (see below).
  [ -z "$tests_pid" ] || kill -- "-$tests_pid" 2>/dev/null || true
  [ -z "$test_logs" ] || rm -rf "$test_logs"
  if [ -n "$libs_pid" ] && kill -0 "$libs_pid" 2>/dev/null; then
    kill -- "-$libs_pid" 2>/dev/null || true
  fi
  [ -z "$libs_dir" ] || rm -rf "$libs_dir"
  [ "$wine_server" = 0 ] || scripts/wine-server.sh stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

# Builds the Windows libraries, x86_64 first, in a session of its own (so that cleanup can end the
# whole tree of its processes); each architecture's exit status lands in $libs_dir/<arch>.rc.
# A new session is a new scheduling group where the kernel groups by session (autogroup), and
# groups share the CPU equally whatever their processes' nice: the group itself is made nice too.
start_windows_libs() {
  libs_dir="$(mktemp -d)"
  setsid bash -c '
    dir=$1
    echo 19 2>/dev/null >/proc/self/autogroup || true
    for arch in x86_64 i686; do
      rc=0
      nice -n 19 scripts/install-windows-deps.sh "$arch" >"$dir/$arch.log" 2>&1 || rc=$?
      echo "$rc" >"$dir/$arch.rc"
      [ "$rc" -eq 0 ] || exit "$rc"
    done
  ' windows-libs "$libs_dir" &
  libs_pid=$!
}

# wait_windows_libs <arch>: returns once that architecture's libraries are there; fails the run
# with the build's log when they could not be built.
wait_windows_libs() {
  local arch="$1" started=$SECONDS
  until [ -f "$libs_dir/$arch.rc" ]; do
    if ! kill -0 "$libs_pid" 2>/dev/null && [ ! -f "$libs_dir/$arch.rc" ]; then
      echo "test: the Windows library build ended before $arch was done" >&2
      cat "$libs_dir"/*.log >&2 || true
      exit 1
    fi
    sleep 2
  done
  if [ ! -e "$libs_dir/$arch.shown" ]; then
    cat "$libs_dir/$arch.log" >&2
    touch "$libs_dir/$arch.shown"
  fi
  if [ "$(cat "$libs_dir/$arch.rc")" != 0 ]; then
    echo "test: the $arch Windows libraries could not be built" >&2
    exit 1
  fi
  if [ $((SECONDS - started)) -gt 5 ]; then
    echo "test: waited $((SECONDS - started)) s for the $arch Windows libraries" >&2
  fi
}

for step in "${steps[@]}"; do
  case "$step" in
    default | asan | fuzz | windows | release) ;;
    *)
      echo "test: unknown step $step (default, asan, fuzz, windows or release)" >&2
      exit 2
      ;;
  esac
done

scripts/install-deps.sh
for step in "${steps[@]}"; do
  if [ "$step" = windows ] || [ "$step" = release ]; then
    # Everything that needs apt first: the background build then runs beside legs that use apt.
    scripts/install-deps.sh wine
    scripts/install-windows-deps.sh sources
    scripts/test-windows-deps.sh
    start_windows_libs
    break
  fi
done

# Each leg is a build and then its tests. A leg's tests mostly wait on sockets, timers and child
# programs, so they run in the background beside the next leg's build, which runs at the lowest
# priority so that the tests get the CPU whenever they want it; the next leg's own tests start only
# once those have passed. A leg's steps are functions below: build_<leg>, then test_<leg>.
build_default() { configure_and_build default; }
test_default() { ctest --preset default; }
build_asan() { configure_and_build asan; }
test_asan() { ctest --preset asan; }
configure_and_build() {
  cmake --preset "$1"
  nice -n 19 cmake --build --preset "$1"
}

# The fuzzers run on both cores for a fixed time: they wait for earlier tests and run alone.
build_fuzz() { nice -n 19 scripts/fuzz.sh 0; }
test_fuzz() { scripts/fuzz.sh 60; }
fuzz_runs_alone=1

build_windows() {
  wait_windows_libs x86_64
  # One wineserver for the whole leg (it also makes the Wine prefix once, before parallel test runs
  # could race to make it); cleanup ends it however the run ends.
  wine_server=1
  scripts/wine-server.sh start
  configure_and_build windows-x64
}
test_windows() {
  ctest --preset windows-x64
  # The Windows lxupdater.exe under Wine in whole updates with the Linux publisher, server and host
  # (label wine); the kill-point count is printed from the test's log.
  [ -f build/default/build.ninja ] || cmake --preset default
  cmake --build --preset default --target wine_update_e2e_test lxu-host lxu-server lxu-publish
  local wine_log="build/default/Testing/wine-e2e.log"
  LXU_WINDOWS_X64_BUILD="$(pwd)/build/windows-x64" ctest --preset default -L wine -V >"$wine_log" 2>&1 ||
    { tail -n 200 "$wine_log"; return 1; }
  grep -E '^[0-9]+: kill points tried: |tests passed|tests failed' "$wine_log" || true
}

# The 32-bit release build. Without a way to run them, its test programs are not built: the
# release's programs are, and its structural checks run on them.
build_windows32() {
  wait_windows_libs i686
  local emulator=() targets=()
  if scripts/wine32-probe.sh; then
    emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR="$(pwd)/scripts/wine-run.sh")
    echo "test: this machine runs 32-bit Windows programs: the i686 suite runs too" >&2
  else
    targets=(--target lxupdater lxu_host)
    echo "test: this machine cannot run 32-bit programs: the i686 build gets its structural checks only" >&2
  fi
  cmake --preset windows "${emulator[@]}"
  nice -n 19 cmake --build --preset windows "${targets[@]}"
}
test_windows32() {
  ctest --preset windows
  scripts/wine-server.sh stop
}

build_release() {
  wait_windows_libs x86_64
  wait_windows_libs i686
}
# The packages of scripts/release.sh, installed, linted and used as their users would.
test_release() { scripts/release-test.sh; }
release_runs_alone=1

tests_leg=""
tests_log=""
# wait_tests: returns once the tests running in the background have passed; fails the run with
# their output if they did not.
wait_tests() {
  [ -n "$tests_pid" ] || return 0
  local rc=0
  wait "$tests_pid" || rc=$?
  tests_pid=""
  cat "$tests_log" >&2
  if [ "$rc" -ne 0 ]; then
    echo "test: $tests_leg failed" >&2
    exit 1
  fi
}

test_logs="$(mktemp -d)"
legs=()
for step in "${steps[@]}"; do
  legs+=("$step")
  # The 32-bit release build is a leg of its own, so that it runs beside the x86-64 tests.
  [ "$step" != windows ] || legs+=(windows32)
done
for i in "${!legs[@]}"; do
  leg="${legs[$i]}"
  start=$SECONDS
  echo "test: $leg" >&2
  "build_$leg"
  echo "test: $leg built in $((SECONDS - start)) s" >&2
  wait_tests
  alone_var="${leg}_runs_alone"
  if [ -n "${!alone_var:-}" ] || [ "$i" -eq $((${#legs[@]} - 1)) ]; then
    start=$SECONDS
    "test_$leg"
    echo "test: $leg tests passed in $((SECONDS - start)) s" >&2
  else
    tests_leg="$leg"
    tests_log="$test_logs/$leg.log"
    # With job control on, the background job is a process group that cleanup can end whole.
    set -m
    (
      started=$SECONDS
      "test_$leg"
      echo "test: $leg tests passed in $((SECONDS - started)) s, beside the next build"
    ) >"$tests_log" 2>&1 &
    tests_pid=$!
    set +m
  fi
done
wait_tests
echo "test: ${steps[*]} passed in $SECONDS s" >&2
