#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: the normal build, the
# same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, and every fuzz target for
# 60 seconds. Stops at the first failure.
# Usage: scripts/test.sh [default|asan|fuzz]   (no argument: all three, in that order)
set -euo pipefail
cd "$(dirname "$0")/.."

steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then
  steps=(default asan fuzz)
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
    *)
      echo "test: unknown step $step (default, asan or fuzz)" >&2
      exit 2
      ;;
  esac
  echo "test: $step passed in $((SECONDS - start)) s" >&2
done
