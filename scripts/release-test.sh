#!/usr/bin/env bash
# Checks the release packages as their users meet them: makes them (scripts/release.sh), installs
# the Debian package and compares its lxupdater -h with the build's, runs lintian on it, removes
# it; builds the out-of-tree host of tests/sdk against the Linux SDK of the tar.gz and runs it,
# cross-builds it against each Windows zip's SDK with the toolchain files in it (the 64-bit one runs
# under Wine, the 32-bit one too where this machine runs 32-bit programs); checks that each zip
# holds exactly the expected files, that its SHA256SUMS covers and verifies them, and that its
# README.txt carries the options of lxupdater -h; and that no packaged file holds the names of the
# crash tests' fault-injection variables, which the test programs beside lxupdater do. Needs root
# (apt-get); the package is removed on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

fail() { echo "release-test: $*" >&2; exit 1; }
work="$(mktemp -d)"
cleanup() {
  if dpkg-query -W -f='${Status}' lxupdater 2>/dev/null | grep -q "install ok installed"; then
    timeout 300 apt-get remove -y -qq lxupdater >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

scripts/install-deps.sh wine
scripts/release.sh
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/default/CMakeCache.txt)"
[ -n "$version" ] || fail "no project version in build/default"
deb="dist/lxupdater_${version}_amd64.deb"
tgz="dist/lxupdater-${version}-linux-x86_64.tar.gz"
for f in "$deb" "$tgz" "dist/lxupdater-${version}-win32.zip" "dist/lxupdater-${version}-win64.zip"; do
  [ -f "$f" ] || fail "scripts/release.sh did not write $f"
done

# has_test_hooks <file>: whether the file holds the name of a fault-injection hook's variable.
hooks=(LXU_TEST_KILL_AT LXU_TEST_JOURNAL_EACH_STEP)
has_test_hooks() {
  local h
  for h in "${hooks[@]}"; do
    LC_ALL=C grep -qaF "$h" "$1" && return 0
  done
  return 1
}
# The crash tests' programs have the hooks (so the check below can see them); nothing packaged has.
for f in build/default/src/main/lxupdater-test-hooks build/windows-x64/src/main/lxupdater-test-hooks.exe; do
  [ -f "$f" ] || fail "$f missing: the crash tests' program is built beside lxupdater"
  has_test_hooks "$f" || fail "$f lacks the test hooks: the check below could not see them"
done
unpacked="$work/unpacked"
mkdir "$unpacked"
dpkg-deb -x "$deb" "$unpacked/deb"
tar -xzf "$tgz" -C "$unpacked"
for z in "dist/lxupdater-${version}-win32.zip" "dist/lxupdater-${version}-win64.zip"; do
  (cd "$unpacked" && unzip -qo "$root/$z")
done
[ "$(find "$unpacked" -type f \( -name lxupdater -o -name lxupdater.exe \) | wc -l)" -eq 4 ] ||
  fail "expected lxupdater in the .deb, the tar.gz and both zips"
while IFS= read -r -d '' f; do
  ! has_test_hooks "$f" || fail "${f#"$unpacked"/}, a packaged file, contains a test hook's name"
done < <(find "$unpacked" -type f -print0)
rm -rf "$unpacked"

echo "release-test: the Debian package" >&2
programs=(lxupdater launcher lxu-host lxu-publish lxu-server)
export DEBIAN_FRONTEND=noninteractive
timeout 300 apt-get install -y -qq "./$deb" >/dev/null
for p in "${programs[@]}"; do
  [ -x "/usr/bin/$p" ] || fail "/usr/bin/$p not installed"
  # Depends must bring every shared library the programs load.
  if ldd "/usr/bin/$p" | grep -q "not found"; then
    fail "/usr/bin/$p misses libraries: $(ldd "/usr/bin/$p" | grep "not found")"
  fi
done
for f in copyright changelog.gz lxu-update.conf.in; do
  [ -f "/usr/share/doc/lxupdater/$f" ] || fail "/usr/share/doc/lxupdater/$f not installed"
done
# Same program name, so that the usage's first line ("Usage of <name>:") matches too.
installed_usage="$(timeout 10 /usr/bin/lxupdater -h 2>&1)" || fail "/usr/bin/lxupdater -h failed"
# shellcheck disable=SC2016 # $1 is the inner shell's.
built_usage="$(timeout 10 bash -c 'exec -a /usr/bin/lxupdater "$1" -h' - \
  build/default/src/main/lxupdater 2>&1)" ||
  fail "build/default/src/main/lxupdater -h failed"
[ "$installed_usage" = "$built_usage" ] ||
  fail "lxupdater -h differs: $(diff <(echo "$built_usage") <(echo "$installed_usage") || true)"

# Each program has its manual page, as the package installs it.
for p in "${programs[@]}"; do
  page="/usr/share/man/man1/$p.1.gz"
  [ -f "$page" ] || fail "$page not installed"
  cmp -s <(zcat "$page") "doc/man/$p.1" || fail "$page is not doc/man/$p.1"
  [ "$(man -w "$p")" = "$page" ] || fail "man -w $p does not find $page"
done

# A publisher's keys go into the packaged programs without a compiler: the packaged lxu-publish
# stamps the .deb's lxupdater and both zips' lxupdater.exe, and reads each key block back.
echo "release-test: release keys stamped into the packaged programs" >&2
stamp_key="$(/usr/bin/lxu-publish keygen --out "$work/stamp-key")" || fail "lxu-publish keygen failed"
stamp_id="${stamp_key%%:*}"
mkdir "$work/stamp"
for z in win32 win64; do
  unzip -qo -d "$work/stamp/$z" "dist/lxupdater-${version}-$z.zip" "*/lxupdater.exe"
done
for f in /usr/bin/lxupdater "$work"/stamp/win32/*/lxupdater.exe "$work"/stamp/win64/*/lxupdater.exe; do
  [ "$(/usr/bin/lxu-publish stamp --show "$f")" = "not stamped" ] || fail "$f: packaged already stamped"
  out="$work/stamp/stamped-$(basename "$f")"
  /usr/bin/lxu-publish stamp --keys "$stamp_key" "$f" -o "$out" || fail "$f: stamping failed"
  [ "$(/usr/bin/lxu-publish stamp --show "$out")" = "key $stamp_id"$'\n'"request key: as built" ] ||
    fail "$f: the stamped key block does not read back"
  case "$f" in
    */win32/*) scripts/check-windows-exe.sh "$out" i386 "$version.0" ;;
    */win64/*) scripts/check-windows-exe.sh "$out" x86-64 "$version.0" ;;
  esac
  rm -f "$out"
done

lintian_out="$(timeout 300 lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1)" ||
  fail "lintian reports errors or warnings on $deb:"$'\n'"$lintian_out"
echo "$lintian_out" | grep -E '^[EW]:' >&2 || true

timeout 300 apt-get remove -y -qq lxupdater >/dev/null
for p in "${programs[@]}"; do
  [ ! -e "/usr/bin/$p" ] || fail "/usr/bin/$p is still there after apt-get remove"
  [ ! -e "/usr/share/man/man1/$p.1.gz" ] || fail "the manual page of $p is still there after apt-get remove"
done

echo "release-test: the Linux host SDK" >&2
mkdir "$work/linux"
tar -xzf "$tgz" -C "$work/linux"
sdk="$work/linux/lxupdater-${version}-linux-x86_64"
cmake -S tests/sdk -B "$work/linux/build" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" >/dev/null
cmake --build "$work/linux/build" >/dev/null
timeout 60 "$work/linux/build/sdk_host"

# readme_has_usage <README.txt>: the options block of lxupdater -h, verbatim.
readme_has_usage() {
  python3 - "$1" "$(tail -n +2 <<<"$built_usage")" <<'PY'
import sys
readme = open(sys.argv[1], encoding="utf-8").read()
sys.exit(0 if sys.argv[2] + "\n" in readme else 1)
PY
}

# check_zip <win32|win64> <mingw arch> <PE machine>
check_zip() {
  local name="lxupdater-${version}-$1" arch="$2" machine="$3"
  echo "release-test: $name.zip" >&2
  local dir="$work/$1"
  mkdir "$dir"
  (cd "$dir" && unzip -q "$root/dist/$name.zip")
  local top="$dir/$name"
  local expected actual
  expected="$(printf '%s\n' lxupdater.exe README.txt SHA256SUMS \
    sdk/include/host/host_server.h sdk/include/model/host_messages.h \
    sdk/include/base/error.h sdk/include/base/json.h \
    sdk/lib/liblxu_host.a sdk/lib/liblxu_ipc_proto.a sdk/lib/liblxu_model.a sdk/lib/liblxu_utils.a \
    sdk/lib/liblxu_base.a sdk/lib/liblxu_logger.a sdk/lib/liblxu_platform.a \
    sdk/lib/cmake/LxuHost/LxuHostConfig.cmake sdk/lib/cmake/LxuHost/LxuHostConfigVersion.cmake \
    sdk/lib/cmake/LxuHost/LxuHostTargets.cmake sdk/lib/cmake/LxuHost/LxuHostTargets-release.cmake \
    sdk/lib/cmake/LxuHost/windows-deps.cmake sdk/share/lxu-host/update_message.proto \
    sdk/toolchains/mingw-common.cmake "sdk/toolchains/mingw-$arch.cmake" | sort)"
  actual="$(cd "$top" && find . -type f | sed 's|^\./||' | sort)"
  [ "$expected" = "$actual" ] ||
    fail "$name.zip: unexpected files: $(diff <(echo "$expected") <(echo "$actual") || true)"
  # SHA256SUMS names every other file, and each one verifies.
  [ "$(cut -c67- "$top/SHA256SUMS" | sort)" = "$(grep -vx SHA256SUMS <<<"$actual")" ] ||
    fail "$name.zip: SHA256SUMS does not list exactly the other files"
  (cd "$top" && sha256sum --quiet -c SHA256SUMS) || fail "$name.zip: SHA256SUMS does not verify"
  scripts/check-windows-exe.sh "$top/lxupdater.exe" "$machine" "$version.0"
  readme_has_usage "$top/README.txt" ||
    fail "$name.zip: README.txt lacks the options of lxupdater -h"
  grep -q "LxUpdater $version for Windows" "$top/README.txt" ||
    fail "$name.zip: README.txt names another version"

  # The out-of-tree host, cross-built against this SDK as a Windows application developer would.
  cmake -S tests/sdk -B "$dir/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/sdk/toolchains/mingw-$arch.cmake" \
    -DLxuHost_DIR="$top/sdk/lib/cmake/LxuHost" >/dev/null
  cmake --build "$dir/build" >/dev/null
}

check_zip win64 x86_64 x86-64
timeout 180 scripts/wine-run.sh "$work/win64/build/sdk_host.exe"
check_zip win32 i686 i386
if scripts/wine32-probe.sh; then
  timeout 180 scripts/wine-run.sh "$work/win32/build/sdk_host.exe"
else
  echo "release-test: this machine cannot run 32-bit programs: the win32 host is built, not run" >&2
fi
echo "release-test: passed" >&2
