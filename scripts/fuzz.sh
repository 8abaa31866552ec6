#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 in build/fuzz and runs each one for the given number of
# seconds (default 60) on a copy of its seed corpus in fuzz/corpus/<target>. Exits non-zero on the
# first finding (crash, sanitizer report, failed check, leak, time-out or memory limit); the input
# that caused it is left in build/fuzz/findings/<target>/. Two targets run at a time, one worker
# each (LXU_FUZZ_PARALLEL sets how many). Zero seconds builds the targets and runs none.
#
#   scripts/fuzz.sh [seconds] [target ...]
#   targets: unzip bspatch manifest plan host_reply options zstd_delta
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(unzip bspatch manifest plan host_reply options zstd_delta)
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz: the run time must be a number of seconds" >&2
  exit 2
fi

build="${LXU_FUZZ_BUILD_DIR:-$root/build/fuzz}"
jobs="${LXU_BUILD_JOBS:-2}"
for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool missing (scripts/install-deps.sh)" >&2; exit 2; }
done

# -O2 without NDEBUG: the product's own assertions stay armed.
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DLXU_FUZZ=ON -DLXU_SANITIZE=ON -DLXU_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target $(printf 'lxu_fuzz_%s ' "${targets[@]}")
[ "$seconds" -gt 0 ] || exit 0

# Reports name the source lines; leaks count as findings.
symbolizer="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

work="$build/runs"
findings="$build/findings"
rm -rf "$work"
mkdir -p "$work" "$findings"

# run_target <target>: one libFuzzer worker; writes "<rc> <CPU seconds>" to $work/<target>.result.
run_target() {
  local target="$1"
  local seeds="$root/fuzz/corpus/$target" corpus="$work/$target"
  mkdir -p "$corpus" "$findings/$target"
  cp -a "$seeds/." "$corpus/"
  local dict=()
  [ -f "$root/fuzz/dict/$target.dict" ] && dict=(-dict="$root/fuzz/dict/$target.dict")
  echo "fuzz: $target for ${seconds}s" >&2
  # -timeout catches an input that hangs, and -rss_limit_mb one that grows without bound.
  # The shell's `time` gives the user and system CPU of the fuzzer alone (with what it waited
  # for, such as the symbolizer). `times` cannot: in $(...) or a pipe it runs in a fresh
  # subshell, whose children's times start at zero.
  local rc=0 TIMEFORMAT="%3U %3S"
  { time "$build/fuzz/lxu_fuzz_$target" "$corpus" "${dict[@]}" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$findings/$target/" >"$work/$target.log" 2>&1 || rc=$?; } 2>"$work/$target.time"
  local cpu
  # A locale may write a decimal comma.
  cpu="$(awk 'NF == 2 { gsub(",", "."); cpu = $1 + $2 } END { if (cpu != "") printf "%.1f", cpu }' \
    "$work/$target.time")"
  echo "$rc ${cpu:-?}" >"$work/$target.result"
}

for target in "${targets[@]}"; do
  [ -d "$root/fuzz/corpus/$target" ] || { echo "fuzz: no seed corpus $root/fuzz/corpus/$target" >&2; exit 2; }
done
# Each target runs on one core for its full time; two run side by side, one per core.
parallel="${LXU_FUZZ_PARALLEL:-2}"
running=()
for target in "${targets[@]}"; do
  run_target "$target" &
  running+=($!)
  if [ ${#running[@]} -ge "$parallel" ]; then
    wait "${running[0]}" || true
    running=("${running[@]:1}")
  fi
done
for pid in "${running[@]}"; do wait "$pid" || true; done

status=0
summary=()
for target in "${targets[@]}"; do
  log="$work/$target.log"
  read -r rc cpu <"$work/$target.result" || { rc=1; cpu="?"; }
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  edges="$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -1)"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: FINDING in $target (exit $rc); input in $findings/$target/, log $log" >&2
    grep -E "ERROR|SUMMARY|fuzz check failed|runtime error|Test unit written" "$log" | head -20 >&2 || true
    summary+=("$target: FINDING after ${cpu}s CPU")
    status=1
  else
    summary+=("$target: no finding in ${cpu}s CPU, ${runs:-?} inputs, ${edges:-?} edges covered")
  fi
done
printf 'fuzz: %s\n' "${summary[@]}"
exit "$status"
