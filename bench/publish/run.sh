#!/usr/bin/env bash
# Measures how fast lxu-publish makes zstd deltas, against `zstd --patch-from` on one file.
#
#   bench/publish/run.sh PUBLISH SET_DIR FILE [JOBS] [CPUS]
#
# PUBLISH is the lxu-publish binary; SET_DIR holds old/ and new/ (a release each, as
# shared/delta-data/fetch.sh lays them out); FILE is one file's path below both, measured alone
# and against zstd. JOBS (default 2) is --jobs for the whole set; CPUS (default 2,3) the cores
# everything is pinned to. Prints CPU seconds, wall seconds, peak memory and delta bytes.
# STEPS (default "zstd one set") picks the measurements. Not part of CI: it takes minutes and hundreds of MB of scratch space in ${TMPDIR:-/tmp}.
set -euo pipefail
publish="$(realpath "$1")"; set_dir="$(realpath "$2")"; file="$3"; jobs="${4:-2}"; cpus="${5:-2,3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/lxu-publish-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
PIN=""
t() { /usr/bin/time -f "%U %S %e %M" -o "$work/time" taskset -c "$cpus" "$@"; read -r u s e m < "$work/time"
      echo "cpu_s=$(echo "$u + $s" | bc) wall_s=$e peak_kib=$m"; }
one() {  # a release of one file
  mkdir -p "$work/$1-one/$(dirname "$file")"; cp -p "$set_dir/$1/$file" "$work/$1-one/$file"; }
pub() {  # pub OUT VERSION RELEASE [options...]
  local out="$1" version="$2" release="$3"; shift 3
  $PIN "$publish" --product bench --version "$version" --release "$release" --out "$out" \
    --base-url http://127.0.0.1/ --quiet --bsdiff-max-mb 0 "$@" > /dev/null; }
t_pub() {  # like t, for pub
  PIN="/usr/bin/time -f %U_%S_%e_%M -o $work/time taskset -c $cpus" pub "$@"
  IFS=_ read -r u s e m < "$work/time"
  echo "cpu_s=$(echo "$u + $s" | bc) wall_s=$e peak_kib=$m"; }
delta_bytes() { find "$1/bench/deltas" -type f -name '*.zstd' -printf '%s\n' | awk '{s+=$1} END {print s+0}'; }

echo "old $(stat -c %s "$set_dir/old/$file") new $(stat -c %s "$set_dir/new/$file") bytes: $file"
steps="${STEPS:-zstd one set}"
if [[ " $steps " == *" zstd "* ]]; then
echo -n "zstd -19 --patch-from --long=31 (one core): "
t zstd -q -f -19 --long=31 --patch-from="$set_dir/old/$file" "$set_dir/new/$file" -o "$work/patch.zst"
echo "  bytes=$(stat -c %s "$work/patch.zst")"

fi
if [[ " $steps " == *" one "* ]]; then
one old; one new
pub "$work/one" 1.0.0.1 "$work/old-one" --deltas 0 --jobs 1
echo -n "lxu-publish, that file alone, --jobs $jobs: "
t_pub "$work/one" 1.0.0.2 "$work/new-one" --jobs "$jobs"
echo "  bytes=$(delta_bytes "$work/one")"

fi
if [[ " $steps " == *" set "* ]]; then
pub "$work/set" 1.0.0.1 "$set_dir/old" --deltas 0
cp -a "$work/set" "$work/set1"
echo -n "lxu-publish, whole set, --jobs $jobs: "
t_pub "$work/set" 1.0.0.2 "$set_dir/new" --jobs "$jobs"
echo "  delta bytes=$(delta_bytes "$work/set") files=$(find "$work/set/bench/deltas" -type f | wc -l)"
if [ "${SAME_CHECK:-1}" = 1 ]; then
  echo -n "lxu-publish, whole set, --jobs 1: "
  t_pub "$work/set1" 1.0.0.2 "$set_dir/new" --jobs 1
  if diff -r "$work/set/bench" "$work/set1/bench" > /dev/null; then echo "  same output as --jobs $jobs"
  else echo "  OUTPUT DIFFERS from --jobs $jobs"; fi
fi
fi
