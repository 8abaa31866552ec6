#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the project needs.
# Idempotent: when everything is present it returns in seconds without touching apt.
# Usage: scripts/install-deps.sh [wine]   (wine: also what running the Windows build under Wine needs)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libzip-dev libssl-dev zlib1g-dev libzstd-dev libbz2-dev nlohmann-json3-dev
  libfmt-dev libasio-dev bsdiff
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  tinyproxy nginx squid varnish openssl zip unzip curl
  dpkg-dev lintian strace man-db
  clang-14 libclang-rt-14-dev llvm-14 python3
)
if [ "${1:-}" = wine ]; then
  # Without its preloader, Wine's 64-bit loader sits at 0x7d000000 and the heap starts at a random
  # place up to 1 GiB above it; about one start in 400 the heap covers the page Wine must map at
  # 0x7ffe0000, and the program ends with status 1 before running, silently under WINEDEBUG=-all.
  # The preloader reserves Wine's address ranges before anything else is mapped.
  packages+=(wine64 wine64-preloader)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The test suites start their own tinyproxy, nginx, Squid and Varnish on loopback; the packaged
# services are not needed.
for svc in tinyproxy nginx squid varnish; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  service "$svc" stop >/dev/null 2>&1 || true
done
