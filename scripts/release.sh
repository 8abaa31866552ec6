#!/usr/bin/env bash
# Makes the release packages in dist/ with CPack, from the preset builds (configured when they are
# not, and brought up to date for the targets that the packages hold):
#   lxupdater-<version>-win32.zip            the release (preset windows): lxupdater.exe, the host
#                                            SDK, README.txt and SHA256SUMS
#   lxupdater-<version>-win64.zip            the same for 64-bit Windows (preset windows-x64)
#   lxupdater_<version>_amd64.deb            the Linux programs (preset default)
#   lxupdater-<version>-linux-x86_64.tar.gz  the Linux programs and the Linux host SDK
# The version is the CMake project version.
# Usage: scripts/release.sh [default|windows|windows-x64 ...]   (no argument: all three)
# The Windows builds need scripts/install-windows-deps.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  presets=(default windows windows-x64)
fi

mkdir -p build dist
for preset in "${presets[@]}"; do
  case "$preset" in
    default) targets=(lxupdater launcher lxu-publish lxu-server lxu-host lxu_host) ;;
    windows | windows-x64) targets=(lxupdater lxu_host) ;;
    *)
      echo "release: unknown preset $preset (default, windows or windows-x64)" >&2
      exit 2
      ;;
  esac
  dir=build/$preset
  echo "release: $preset" >&2
  # Under the build tree's lock: others build in the same trees.
  # shellcheck disable=SC2016 # the inner shell expands its own arguments.
  flock "$dir.lock" bash -euo pipefail -c '
    preset=$1 dir=$2
    shift 2
    if [ ! -f "$dir/CMakeCache.txt" ]; then
      cmake --preset "$preset" >/dev/null
    fi
    cmake --build --preset "$preset" --target "$@"
    rm -rf "$dir/packages"
    cpack --config "$dir/CPackConfig.cmake" -B "$dir/packages" >/dev/null
    shopt -s nullglob
    packages=("$dir"/packages/*.deb "$dir"/packages/*.tar.gz "$dir"/packages/*.zip)
    if [ ${#packages[@]} -eq 0 ]; then
      echo "release: CPack made no package in $dir/packages" >&2
      exit 1
    fi
    mv "${packages[@]}" dist/
  ' release "$preset" "$dir" "${targets[@]}"
done
ls -l dist/ >&2
