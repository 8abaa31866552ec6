#!/usr/bin/env bash
# Builds the static mingw-w64 libraries of the Windows build from Debian's own sources
# (apt-get source, the bookworm versions the Linux build uses) into a cache outside the clone:
#   /var/cache/lxu/mingw-<arch>-<hash>   (hash of this recipe, its patches, the versions and the compiler)
#   /var/cache/lxu/mingw-<arch>          link to the one the toolchain files use
# Usage: scripts/install-windows-deps.sh [i686|x86_64|all|sources]   (default all)
#   sources: only the cross compilers, Wine and the fetched sources (what needs apt), so that the
#   long build can then run beside other work that uses apt.
# A second run finds the cache and returns in seconds.
# The versions are those apt offers when the sources are first fetched (kept in $cache/src). Also installs the cross compilers and wine64.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
cache="${LXU_CACHE:-/var/cache/lxu}"
which="${1:-all}"
case "$which" in
  i686) arches=(i686) ;;
  x86_64) arches=(x86_64) ;;
  all) arches=(x86_64 i686) ;;
  sources) arches=() ;;
  *) echo "usage: $0 [i686|x86_64|all|sources]" >&2; exit 2 ;;
esac

# Source packages, built in this order (each may use the ones before it).
sources=(openssl curl libzip c-ares abseil re2 protobuf grpc fmtlib googletest)
# Header-only, taken as they come: Debian's binary package of cpp-httplib splits the header into a
# compiled library, so the test servers take the single header of its source.
header_sources=(cpp-httplib)

host_packages=(
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64 libz-mingw-w64-dev
  wine64 dpkg-dev cmake ninja-build perl python3 unicode-data python3-six icoutils
  nlohmann-json3-dev libasio-dev protobuf-compiler protobuf-compiler-grpc wine
)

log() { echo "install-windows-deps: $*" >&2; }

ensure_host_packages() {
  local missing=()
  for p in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # wine64 pulls in wine's 32-bit half on Debian only when i386 is known; harmless without it.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then dpkg --add-architecture i386; fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

ensure_deb_src() {
  if apt-get source --print-uris -qq zlib >/dev/null 2>&1; then return 0; fi
  log "enabling Debian's source lines"
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ]; then
    sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/lxu-deb-src.list
  fi
  apt-get update -qq
}

recipe_hash() {
  local arch="$1"
  {
    cat "$0" "$here"/windows-deps/*
    sort "$cache/src/VERSIONS"
    "${arch}-w64-mingw32-g++-posix" --version | head -1
  } | sha256sum | cut -c1-16
}

# Fetches and unpacks one source package with Debian's patches applied, into $srcroot/<pkg>.
# When the newest version's files are missing on the mirror (a security update's may be), the
# next older one is taken, and the choice is logged.
fetch_source() {
  local pkg="$1" dir="$srcroot/$1"
  [ -d "$dir" ] && return 0
  local work="$srcroot/.fetch-$pkg"
  rm -rf "$work" && mkdir -p "$work"
  local v
  for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -Vr); do
    if (cd "$work" && apt-get source -qq "$pkg=$v" >/dev/null 2>&1); then
      local unpacked
      unpacked="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)"
      mv "$unpacked" "$dir"
      echo "$pkg $v" >> "$srcroot/VERSIONS"
      log "source $pkg $v"
      rm -rf "$work"
      return 0
    fi
    log "source $pkg $v not available, trying an older version"
    rm -rf "${work:?}"/*
  done
  log "no source of $pkg could be fetched"
  return 1
}

apply_patches() {
  local pkg="$1" p
  for p in "$here"/windows-deps/"$pkg"-*.patch; do
    [ -e "$p" ] || continue
    (cd "$srcroot/$pkg" && patch -p1 -s --forward < "$p")
  done
}

# The optimisation of the CMake-built libraries: -O2, as Debian builds them. The gRPC stack (c-ares,
# abseil, re2, protobuf, gRPC) serves a few local calls a second and is most of the compiling:
# -O1 there (set per library in build_arch), which compiles faster.
opt=-O2

cmake_dep() {
  local name="$1" src="$2"; shift 2
  cmake -S "$src" -B "$build/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/mingw-$arch.cmake" \
    -DLXU_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$opt -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="$opt -DNDEBUG" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    -DCMAKE_CXX_FLAGS="$cppflags" -DCMAKE_C_FLAGS="$cppflags" "$@" >"$build/$name.log" 2>&1 ||
    { tail -40 "$build/$name.log" >&2; return 1; }
}

# What the Windows build never calls: the updater uses digests, Ed25519 and base64 from libcrypto;
# curl uses Schannel and the gRPC channel is a plain local one, so nothing needs OpenSSL's TLS
# beyond what libssl's build itself requires; the families below are not compiled at all.
openssl_unused=(
  no-engine no-legacy no-comp no-ssl3 no-dtls no-srp no-srtp no-ct no-ocsp no-cms no-cmp no-ts
  no-rfc3779 no-nextprotoneg no-ui-console no-aria no-bf no-camellia no-cast no-idea no-md4 no-mdc2
  no-rc2 no-rc4 no-rc5 no-rmd160 no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-siphash no-gost
  no-scrypt no-ocb no-ec2m no-dsa
)

build_openssl() {
  local target=mingw; [ "$arch" = x86_64 ] && target=mingw64
  local src="$build/openssl"
  cp -a "$srcroot/openssl" "$src"
  if [ "$arch" = i686 ]; then
    # Debian's pic.patch makes the 32-bit assembly call through the GOT and PLT, which exist in
    # ELF only: the COFF assembler refuses them. Windows takes the assembly as upstream wrote it.
    (cd "$src" && patch -R -p1 -s < debian/patches/pic.patch)
  fi
  (cd "$src" &&
    ./Configure "$target" no-shared no-tests no-module no-dso "${openssl_unused[@]}" \
      --cross-compile-prefix="${triple}-" --prefix="$prefix" --libdir=lib \
      -D_WIN32_WINNT=0x0601 &&
    make -s -j"$jobs" build_libs && make -s install_dev) >"$build/openssl.log" 2>&1 ||
    { tail -40 "$build/openssl.log" >&2; return 1; }
}

build_curl() {
  # Schannel: TLS and certificate checks against the Windows certificate store, as a Windows
  # program is expected to trust; OpenSSL on Windows would need a CA bundle shipped beside it.
  cmake_dep curl "$srcroot/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF
  cmake --build "$build/curl" -j"$jobs" >>"$build/curl.log" 2>&1 && cmake --install "$build/curl" >>"$build/curl.log" 2>&1
}

build_libzip() {
  cmake_dep libzip "$srcroot/libzip" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake --build "$build/libzip" -j"$jobs" >>"$build/libzip.log" 2>&1 && cmake --install "$build/libzip" >>"$build/libzip.log" 2>&1
}

build_c-ares() {
  cmake_dep c-ares "$srcroot/c-ares" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
  cmake --build "$build/c-ares" -j"$jobs" >>"$build/c-ares.log" 2>&1 && cmake --install "$build/c-ares" >>"$build/c-ares.log" 2>&1
}

build_abseil() {
  cmake_dep abseil "$srcroot/abseil" -DCMAKE_CXX_STANDARD=17 -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF \
    -DABSL_ENABLE_INSTALL=ON
  cmake --build "$build/abseil" -j"$jobs" >>"$build/abseil.log" 2>&1 && cmake --install "$build/abseil" >>"$build/abseil.log" 2>&1
}

build_re2() {
  # Debian's source leaves out three generated tables; the source's own generators make them.
  (cd "$srcroot/re2/re2" &&
    { [ -f perl_groups.cc ] || perl make_perl_groups.pl > perl_groups.cc; } &&
    { [ -f unicode_casefold.cc ] || python3 make_unicode_casefold.py > unicode_casefold.cc; } &&
    { [ -f unicode_groups.cc ] || python3 make_unicode_groups.py > unicode_groups.cc; }) >"$build/re2-gen.log" 2>&1 ||
    { tail -20 "$build/re2-gen.log" >&2; return 1; }
  cmake_dep re2 "$srcroot/re2" -DCMAKE_CXX_STANDARD=17 -DRE2_BUILD_TESTING=OFF
  cmake --build "$build/re2" -j"$jobs" >>"$build/re2.log" 2>&1 && cmake --install "$build/re2" >>"$build/re2.log" 2>&1
}

build_protobuf() {
  cmake_dep protobuf "$srcroot/protobuf" -DCMAKE_CXX_STANDARD=17 -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_MSVC_STATIC_RUNTIME=OFF
  cmake --build "$build/protobuf" -j"$jobs" --target libprotobuf libprotobuf-lite >>"$build/protobuf.log" 2>&1 &&
    cmake --install "$build/protobuf" >>"$build/protobuf.log" 2>&1
}

build_grpc() {
  # The channel to the host is a plain local one (insecure credentials, no TLS, no xDS): the
  # grpc++_unsecure target has all of it in a quarter fewer sources than grpc++.
  # gRPC's install rules want every target, so the libraries and headers are copied by hand. The
  # code generators' support library is declared even when they are off and asks for libprotoc,
  # which is never built or linked here. Its sources compile in unity batches (grpc-unity.cmake).
  cmake_dep grpc "$srcroot/grpc" -DCMAKE_PROJECT_INCLUDE="$here/windows-deps/grpc-unity.cmake" \
    -DCMAKE_CXX_STANDARD=17 -DgRPC_INSTALL=OFF -DgRPC_BUILD_TESTS=OFF \
    -DgRPC_BUILD_CODEGEN=OFF -DgRPC_BUILD_CSHARP_EXT=OFF -DgRPC_BACKWARDS_COMPATIBILITY_MODE=OFF \
    -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package \
    -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package \
    -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF -DProtobuf_PROTOC_EXECUTABLE=/usr/bin/protoc \
    -DProtobuf_PROTOC_LIBRARY="$prefix/lib/libprotobuf.a" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$prefix"
  cmake --build "$build/grpc" -j"$jobs" --target grpc++_unsecure >>"$build/grpc.log" 2>&1 ||
    { tail -40 "$build/grpc.log" >&2; return 1; }
  find "$build/grpc" -name '*.a' -exec cp {} "$prefix/lib/" \;
  cp -r "$srcroot/grpc/include/grpc" "$srcroot/grpc/include/grpcpp" "$srcroot/grpc/include/grpc++" "$prefix/include/"
}

build_fmtlib() {
  cmake_dep fmtlib "$srcroot/fmtlib" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
  cmake --build "$build/fmtlib" -j"$jobs" >>"$build/fmtlib.log" 2>&1 && cmake --install "$build/fmtlib" >>"$build/fmtlib.log" 2>&1
}

build_googletest() {
  cmake_dep googletest "$srcroot/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$build/googletest" -j"$jobs" >>"$build/googletest.log" 2>&1 &&
    cmake --install "$build/googletest" >>"$build/googletest.log" 2>&1
}

# Header-only libraries: the headers of the same Debian packages the Linux build uses.
copy_headers() {
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
  cp "$srcroot/cpp-httplib/httplib.h" "$prefix/include/"
}

build_arch() {
  arch="$1"
  triple="${arch}-w64-mingw32"
  local hash
  hash="$(recipe_hash "$arch")"
  prefix="$cache/mingw-$arch-$hash"
  if [ -f "$prefix/.complete" ]; then
    ln -sfn "$prefix" "$cache/mingw-$arch"
    return 0
  fi
  log "building the $arch libraries into $prefix (about 10 minutes on two idle cores)"
  local started=$SECONDS
  build="$cache/build-$arch"
  # A run that stopped part-way goes on after the last library it finished.
  mkdir -p "$prefix/include" "$prefix/lib" "$build"
  cppflags="-D_WIN32_WINNT=0x0601"
  for p in "${sources[@]}"; do
    [ -f "$prefix/.built-$p" ] && continue
    local t=$SECONDS
    rm -rf "${build:?}/$p"
    case "$p" in
      c-ares | abseil | re2 | protobuf | grpc) opt=-O1 ;;
      *) opt=-O2 ;;
    esac
    "build_$p" || { log "$p failed for $arch (logs in $build)"; return 1; }
    echo "$((SECONDS - t))" > "$prefix/.built-$p"
    log "$arch: $p built in $((SECONDS - t)) s"
  done
  copy_headers
  cp "$srcroot/VERSIONS" "$prefix/VERSIONS"
  cat "$prefix"/.built-* | awk '{ s += $1 } END { print s }' > "$prefix/BUILD_SECONDS"
  touch "$prefix/.complete"
  ln -sfn "$prefix" "$cache/mingw-$arch"
  rm -rf "$build"
  log "$arch done in $((SECONDS - started)) s"
}

main() {
  if [ "$(id -u)" -ne 0 ]; then
    # Without root, only a complete cache will do.
    for a in "${arches[@]}"; do
      [ -f "$cache/mingw-$a/.complete" ] || { echo "install-windows-deps: run as root to build the $a libraries" >&2; exit 1; }
    done
    exit 0
  fi
  ensure_host_packages
  # Fast path: complete caches of this very recipe and the sources fetched before. A newer
  # Debian version on the mirror does not start a rebuild by itself: delete $cache/src for that.
  local all_ready=1 a
  [ -f "$cache/src/.complete" ] || all_ready=0
  for a in "${arches[@]}"; do
    local h
    [ -f "$cache/src/VERSIONS" ] && h="$(recipe_hash "$a" 2>/dev/null)" || { all_ready=0; break; }
    if [ -f "$cache/mingw-$a-$h/.complete" ]; then ln -sfn "$cache/mingw-$a-$h" "$cache/mingw-$a"; else all_ready=0; fi
  done
  [ "$all_ready" = 1 ] && exit 0
  ensure_deb_src
  srcroot="$cache/src"
  mkdir -p "$srcroot"
  jobs="$(nproc)"
  for p in "${sources[@]}" "${header_sources[@]}"; do
    if [ ! -d "$srcroot/$p" ]; then fetch_source "$p" && apply_patches "$p"; fi
  done
  touch "$srcroot/.complete"
  for a in "${arches[@]}"; do build_arch "$a"; done
}

main "$@"
