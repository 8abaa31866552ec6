#!/usr/bin/env bash
# A real update, end to end: builds the four programs, installs version 1.0.0.0 of a small demo
# application in a temporary install root, publishes 1.0.0.1 (files changed, one added), serves it
# with lxu-server on loopback, starts the reference host lxu-host and runs lxupdater until the
# update is in place. Exits non-zero unless the installation ends equal to 1.0.0.1 byte for byte.
# The releases are signed with a throw-away key pair made for this run, and its public key is
# stamped into a copy of the built lxupdater (lxu-publish stamp, as a publisher does with the
# packaged program), so the signature is checked: the demo fails unless lxupdater logs that it
# verified it.
# Everything it starts is stopped on exit; the temporary folders are removed.
# Usage: scripts/demo.sh   (LXU_DEMO_BUILD_DIR=<dir> builds there instead of the default preset)
#        scripts/demo.sh windows   the same with the windows-x64 build's lxupdater.exe under Wine
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
platform="${1:-linux}"
case "$platform" in
  linux | windows) ;;
  *)
    echo "usage: $0 [windows]" >&2
    exit 2
    ;;
esac

product="lxu-demo"
old_version="1.0.0.0"
new_version="1.0.0.1"
# lxupdater comes from this build (Linux) or from the Windows build; the other three always run on
# this machine.
targets=(lxu-host lxu-server lxu-publish)
[ "$platform" = linux ] && targets+=(lxupdater)

say() { printf '\n== %s\n' "$*"; }

say "Installing what is missing"
scripts/install-deps.sh

say "Building ${targets[*]}"
if [ -n "${LXU_DEMO_BUILD_DIR:-}" ]; then
  build="${LXU_DEMO_BUILD_DIR%/}"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target "${targets[@]}"
else
  build="$repo/build/default"
  cmake --preset default >/dev/null
  cmake --build --preset default --target "${targets[@]}"
fi
if [ "$platform" = windows ]; then
  say "Building the Windows lxupdater.exe (windows-x64, run under Wine)"
  scripts/install-windows-deps.sh x86_64
  scripts/install-deps.sh wine
  [ -f build/windows-x64/build.ninja ] || cmake --preset windows-x64 >/dev/null
  cmake --build --preset windows-x64 --target lxupdater
  lxupdater="$repo/build/windows-x64/src/main/lxupdater.exe"
fi
[ "$platform" = linux ] && lxupdater="$build/src/main/lxupdater"
lxu_host="$build/tools/host/lxu-host"
lxu_server="$build/tools/server/lxu-server"
lxu_publish="$build/tools/publish/lxu-publish"

work="$(mktemp -d /tmp/lxu-demo.XXXXXX)"
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until `test_command` succeeds, at most `seconds`; fails with `what`.
wait_for() {
  local seconds="$1" what="$2"
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "demo: timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.2
  done
}

# True once `pid` has ended (a child that has not been waited for yet is a zombie).
ended() {
  ! kill -0 "$1" 2>/dev/null || grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

say "Making a throw-away release key pair and stamping its public key into lxupdater"
public_key="$("$lxu_publish" keygen --out "$work/keys")"
echo "public key: $public_key"
stamped="$work/$(basename "$lxupdater")"
"$lxu_publish" stamp --keys "$public_key" "$lxupdater" -o "$stamped"
"$lxu_publish" stamp --show "$stamped"
lxupdater="$stamped"
signing=(--signing-key "$work/keys/release-signing.pem")

say "Creating the demo application"
release_old="$work/release-$old_version"
release_new="$work/release-$new_version"
mkdir -p "$release_old/bin" "$release_old/data" "$release_new/bin" "$release_new/data" "$release_new/plugins"
printf 'demo application %s\n' "$old_version" >"$release_old/readme.txt"
printf 'demo application %s\n' "$new_version" >"$release_new/readme.txt"
printf 'color=blue\nsize=small\n' >"$release_old/data/settings.ini"
printf 'color=green\nsize=large\nfont=mono\n' >"$release_new/data/settings.ini"
printf 'a picture that does not change\n' >"$release_old/data/logo.txt"
cp "$release_old/data/logo.txt" "$release_new/data/logo.txt"
head -c 262144 /dev/urandom >"$release_old/bin/demo-app"
head -c 393216 /dev/urandom >"$release_new/bin/demo-app"
printf 'a plug-in that only %s has\n' "$new_version" >"$release_new/plugins/extra.txt"

install_root="$work/install"
mkdir -p "$install_root"
cp -a "$release_old" "$install_root/current"
mkdir -p "$work/tmp" "$work/out"
if [ "$platform" = windows ]; then
  cp "$lxupdater" "$install_root/lxupdater.exe"
  # Wine takes the temporary folder and app-data from its registry, whatever TMPDIR says: the log
  # and any stored plan are in the prefix's profile of this user.
  app_data="${LXU_WINEPREFIX:-/var/cache/lxu/wine64}/drive_c/users/$(id -un)/AppData/Roaming/$product"
  run_updater=("$repo/scripts/wine-run.sh" "$install_root/lxupdater.exe")
else
  cp "$lxupdater" "$install_root/lxupdater"
  home="$(getent passwd "$(id -u)" | cut -d: -f6)"
  app_data="$home/.config/$product"
  run_updater=("$install_root/lxupdater")
fi
# A plan left by an earlier, interrupted demo would be applied to this fresh installation.
rm -f "$app_data/replace.json"
log_file="$app_data/logs/update.log"

say "Serving the update with lxu-server"
"$lxu_server" --root="$work/out" --port=0 >"$work/server.log" 2>&1 &
pids+=($!)
wait_for 10 "lxu-server" grep -q '^listening on ' "$work/server.log"
base_url="$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$work/server.log" | head -n 1)"
echo "lxu-server: $base_url"

say "Publishing $old_version and $new_version${signing:+, signed}"
"$lxu_publish" --product "$product" --version "$old_version" --release "$release_old" --out "$work/out" \
  --base-url "$base_url" --quiet "${signing[@]}"
"$lxu_publish" --product "$product" --version "$new_version" --release "$release_new" --out "$work/out" \
  --base-url "$base_url" --quiet "${signing[@]}"

say "Starting the host lxu-host (installed version $old_version, answers: install now)"
host_port="$(free_port)"
"$lxu_host" --transport tcp --contract "$host_port" --version "$old_version" --answer now &
host_pid=$!
pids+=("$host_pid")
wait_for 10 "lxu-host" bash -c "exec 2>/dev/null 3<>/dev/tcp/127.0.0.1/$host_port"

say "Running lxupdater (its log: $log_file)"
TMPDIR="$work/tmp" "${run_updater[@]}" -product "$product" -url "$base_url/update" -startup lxu-host \
  -ipc-protocol 0 -ipc-contract "$host_port" -save-count 2 </dev/null >"$work/updater.out" 2>&1 &
updater_pid=$!
pids+=("$updater_pid")
if ! wait_for 120 "the update" grep -q '"update execute end..."' "$work/updater.out"; then
  tail -n 20 "$work/updater.out" >&2
  exit 1
fi
# Let the host print its last line before stopping it; the supervised lxupdater then ends by itself.
sleep 0.5
kill -TERM "$host_pid"
wait "$host_pid" || true
updater_status=0
wait_for 10 "lxupdater to end after its host" ended "$updater_pid" || updater_status=1
wait "$updater_pid" || updater_status=$?
echo "lxupdater ended with status $updater_status"

say "Before and after"
failed=0
printf '%-22s %-10s %s\n' "file" "change" "installed now"
while IFS= read -r -d '' file; do
  name="${file#"$release_new"/}"
  if [ ! -e "$release_old/$name" ]; then
    change="added"
  elif cmp -s "$release_old/$name" "$file"; then
    change="unchanged"
  else
    change="changed"
  fi
  if cmp -s "$file" "$install_root/current/$name"; then
    result="equal to $new_version"
  else
    result="NOT equal to $new_version"
    failed=1
  fi
  printf '%-22s %-10s %s\n' "$name" "$change" "$result"
done < <(find "$release_new" -type f -print0 | sort -z)
# Nothing else may be live besides the backups of replaced files.
extra="$(cd "$install_root/current" && find . -type f ! -name '*.bak' | sed 's|^\./||' | while read -r f; do
  [ -e "$release_new/$f" ] || echo "$f"
done)"
if [ -n "$extra" ]; then
  echo "files that $new_version does not have: $extra"
  failed=1
fi
echo
echo "version before: $old_version, after: $new_version (offered by $base_url/update)"
echo "backups beside the replaced files: $(cd "$install_root/current" && find . -name '*.bak' | sed 's|^\./||' | sort | tr '\n' ' ')"
if [ -d "$install_root/$old_version" ]; then
  echo "the previous installation was kept in the folder $old_version"
fi
echo "lxupdater's log: $log_file (JSON lines)"
grep -o '"msg":"[^"]*"' "$work/updater.out" | grep -E 'update execute|release signature|made by a|move file|update complete' | sed 's/^"msg"://' | sed 's/^/  /'
# The stamped lxupdater accepts a manifest only after checking its signature, and says so.
verified="$(grep -o '"msg":"release signature verified: [^"]*"' "$work/updater.out" | head -n 1 |
  sed 's/^"msg":"release signature verified: //; s/"$//' || true)"
if [ -n "$verified" ]; then
  echo "signature: verified by lxupdater before it used the manifest ($verified)"
else
  echo "signature: NOT checked: lxupdater logged no \"release signature verified\""
  grep -o '"msg":"release refused: [^"]*"' "$work/updater.out" | sed 's/^"msg":/  /' || true
  failed=1
fi

if [ "$failed" -ne 0 ] || [ "$updater_status" -ne 0 ]; then
  echo "demo: FAILED" >&2
  exit 1
fi
echo
echo "demo: $product updated from $old_version to $new_version"
