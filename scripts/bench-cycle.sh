#!/usr/bin/env bash
# Whole-cycle benchmarks: builds lxupdater, lxu-host, lxu-server and lxu-publish (RelWithDebInfo)
# in build/cycle, makes its data in build/cycle/data (kept between runs, never in the repository)
# and writes its figures between "<!-- begin cycle -->" and "<!-- end cycle -->" in
# bench/RESULTS.md, leaving the rest of the file alone.
#
# Measured in one run (bench/cycle/driver.py):
#   1. one update cycle of lxupdater against the reference host, alternating with the same work
#      done by the standard tools (bench/cycle/tools-cycle.sh), at about 200 files / 50 MB (20 %
#      changed) and about 2,000 files / 1 GB (10 % changed), packages served by lxu-server and
#      then by nginx (tools/nginx), both on 127.0.0.1, after one untimed run of each; goals:
#      lxupdater <= 0.25 x tools (small), <= 0.3 x tools (large); the replacement window (first
#      rename to the journal's commit, from the log records' times) <= 0.25 s at the large scale;
#      The same cycle with a background writer (dd of 1 GiB files in a loop) beside it; goal:
#      small <= 1.5 x its quiet time;
#   2. the machine limit of that work from its parts (MD5, inflate, download, copy, renames);
#      goals: one cycle <= 1.2 x limit (small), <= 0.9 x limit (large);
#   3. peak resident memory (VmHWM) with one 1 GiB package; goal: < 24 MiB;
#   4. idle cost over 120 s with a host answering keep-alives; goals: CPU time < 0.25 s, thread
#      count flat;
#   5. signed releases: the same cycle (lxu-server) by an lxupdater built with a release key
#      (build/cycle-signed, its key pair in build/cycle-signed/keys, made once) on manifests
#      published with --signing-key, alternating with the unkeyed one on unsigned manifests;
#      goal: signed wall <= 1.10 x unsigned wall. Written between "<!-- begin signed -->" and
#      "<!-- end signed -->".
#
# Usage: scripts/bench-cycle.sh [--quick] [--signed-only]
#   --quick        2 pairs per scale (1 with nginx, 3 signed, 1 with the writer) and 30 s of
#                  idling instead of 5 (2, 10 signed, 3) and 120 s.
#   --signed-only  only 5., which then rewrites only its own block.
# Exits 0 whether the goals are met or not (RESULTS.md says which); non-zero when something cannot
# run or an updated installation differs from the release.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LXU_CYCLE_BUILD_DIR:-$root/build/cycle}"
jobs="${LXU_BUILD_JOBS:-2}"
pairs=5
nginx_pairs=2
idle_seconds=120
signed_pairs=10
writer_runs=3
signed_only=()
command_line="scripts/bench-cycle.sh"
for arg in "$@"; do
  case "$arg" in
    --quick)
      pairs=2
      nginx_pairs=1
      idle_seconds=30
      signed_pairs=3
      writer_runs=1
      ;;
    --signed-only)
      signed_only=(--signed-only)
      ;;
    *)
      echo "usage: scripts/bench-cycle.sh [--quick] [--signed-only]" >&2
      exit 2
      ;;
  esac
  command_line="$command_line $arg"
done
signed_build="${LXU_CYCLE_SIGNED_BUILD_DIR:-$root/build/cycle-signed}"

for tool in curl md5sum unzip awk nginx python3; do
  command -v "$tool" >/dev/null || { echo "bench-cycle: $tool missing (scripts/install-deps.sh)" >&2; exit 2; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLXU_BUILD_TESTS=OFF \
  -DLXU_TEST_HOOKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target lxupdater lxu-host lxu-server lxu-publish

# One key pair for every run, so the keyed build is rebuilt only when the sources change.
keys="$signed_build/keys"
if [ ! -s "$keys/public-key.txt" ] || [ ! -f "$keys/release-signing.pem" ]; then
  rm -rf "$keys"
  mkdir -p "$signed_build"
  "$build/tools/publish/lxu-publish" keygen --out "$keys" >"$keys.txt.tmp"
  mv "$keys.txt.tmp" "$keys/public-key.txt"
fi
cmake -S "$root" -B "$signed_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLXU_BUILD_TESTS=OFF \
  -DLXU_TEST_HOOKS=OFF -DLXU_RELEASE_PUBLIC_KEYS="$(cat "$keys/public-key.txt")" >/dev/null
cmake --build "$signed_build" -j "$jobs" --target lxupdater

driver_pid=""
cleanup() {
  # The driver stops what it started; this is for a driver that is itself interrupted.
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
    kill -TERM "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

python3 "$root/bench/cycle/driver.py" --build "$build" --data "$build/data" \
  --results "$root/bench/RESULTS.md" --command "$command_line" --pairs "$pairs" \
  --idle-seconds "$idle_seconds" --nginx-pairs "$nginx_pairs" --writer-runs "$writer_runs" \
  --nginx-template "$root/tools/nginx/lxu-update.conf.in" --scales "${LXU_CYCLE_SCALES:-small,large}" \
  --signed-updater "$signed_build/src/main/lxupdater" --signing-key "$keys/release-signing.pem" \
  --signed-pairs "$signed_pairs" "${signed_only[@]}" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=""
exit "$status"
