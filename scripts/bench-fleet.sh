#!/usr/bin/env bash
# Fleet benchmark: what the update server sees of many idle installations. Builds lxupdater,
# lxu-host, lxu-publish and lxu-server (RelWithDebInfo) in build/fleet, makes a release key pair
# once (build/fleet/keys) and stamps its public key into a copy of lxupdater (lxu-publish stamp),
# makes its data in build/fleet/data (kept between runs, never in the repository) and writes its
# figures between "<!-- begin fleet -->" and "<!-- end fleet -->" in bench/RESULTS.md, leaving the
# rest of the file alone. Not part of CI or the test suite.
#
# Measured in one run (bench/fleet/driver.py), about 10 minutes whatever N is, since the cycles run
# on lxupdater's own three-minute schedule:
#   N real lxupdater processes (each its own install root at 1.0.0.1 of a 2,857-file product and
#   its own product name, so its own app-data), one lxu-host supervising them all, nginx from
#   tools/nginx/lxu-update.conf.in on 127.0.0.1 with an access log of bytes and times;
#   1. three idle cycles (the one at start and two scheduled ones): requests and bytes sent and
#      received per cycle, per installation and per installation-day (480 cycles), nginx's CPU
#      time, the update query's latency p50/p99;
#   2. 1.0.0.2 (a few files changed) published while they idle, and the next cycle: the peak
#      request rate per second and its bytes; every installation must end on 1.0.0.2.
#
# Usage: scripts/bench-fleet.sh [--quick] [--count N] [--column before|after] [--report-only]
#   --quick            N = 20 instead of 200
#   --count N          N installations
#   --column C         the column of the table the run writes (default before); the other
#                      column's figures in RESULTS.md are kept
#   --report-only      rewrite the block from the figures it keeps, without a run
# Run it on two cores: taskset -c 12,13 scripts/bench-fleet.sh (the build's own jobs are not
# pinned further; every process of the run inherits the affinity).
# Exits 0 when the figures are written; non-zero when something cannot run or an installation does
# not end on 1.0.0.2.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LXU_FLEET_BUILD_DIR:-$root/build/fleet}"
jobs="${LXU_BUILD_JOBS:-4}"
count=200
column=before
command_line="scripts/bench-fleet.sh"
usage="usage: scripts/bench-fleet.sh [--quick] [--count N] [--column before|after] [--report-only]"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) count=20 ;;
    --report-only) extra+=(--report-only) ;;
    --count)
      [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
      shift
      count="$1"
      command_line="$command_line --count"
      ;;
    --column)
      [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
      shift
      column="$1"
      command_line="$command_line --column"
      ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  command_line="$command_line $1"
  shift
done
case "$column" in before | after) ;; *) echo "$usage" >&2; exit 2 ;; esac
case "$count" in '' | *[!0-9]* | 0) echo "$usage" >&2; exit 2 ;; esac
affinity="$(taskset -pc $$ 2>/dev/null | sed 's/.*: //' || true)"
[ -n "$affinity" ] && command_line="taskset -c $affinity $command_line"

for tool in nginx python3 setsid; do
  command -v "$tool" >/dev/null || { echo "bench-fleet: $tool missing (scripts/install-deps.sh)" >&2; exit 2; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLXU_BUILD_TESTS=OFF \
  -DLXU_TEST_HOOKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target lxupdater lxu-host lxu-server lxu-publish
publish="$build/tools/publish/lxu-publish"

# One key pair for every run; the stamped copy is made again from each build.
keys="$build/keys"
if [ ! -s "$keys/public-key.txt" ] || [ ! -f "$keys/release-signing.pem" ]; then
  rm -rf "$keys"
  "$publish" keygen --out "$keys" >"$build/public-key.txt.tmp"
  mv "$build/public-key.txt.tmp" "$keys/public-key.txt"
fi
stamped="$build/lxupdater-stamped"
"$publish" stamp --keys "@$keys/public-key.txt" "$build/src/main/lxupdater" -o "$stamped.tmp" >/dev/null
mv "$stamped.tmp" "$stamped"

# The driver leads a process group of its own, and every process it starts stays in it: whatever
# way the run ends, one signal to the group stops them all.
driver_pid=""
cleanup() {
  if [ -n "$driver_pid" ]; then
    if kill -0 "$driver_pid" 2>/dev/null; then
      kill -TERM "$driver_pid" 2>/dev/null || true
      for _ in $(seq 1 300); do
        kill -0 "$driver_pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
    kill -KILL -- "-$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

setsid python3 "$root/bench/fleet/driver.py" --build "$build" --data "$build/data" \
  --results "$root/bench/RESULTS.md" --command "$command_line" --count "$count" \
  --column "$column" --nginx-template "$root/tools/nginx/lxu-update.conf.in" \
  --stamped "$stamped" --signing-key "$keys/release-signing.pem" "${extra[@]}" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
exit "$status"
