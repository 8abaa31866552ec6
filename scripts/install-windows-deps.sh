#!/usr/bin/env bash
# Builds the static mingw-w64 libraries of the Windows build from Debian's own sources (apt-get
# source: the bookworm versions the Linux build uses, with Debian's patches) into a cache outside
# the clone. Every library is an entry of its own, so that a security update of one rebuilds that
# one and what builds on it, and nothing else:
#   $cache/sources/<pkg>[-<flavour>]-<key>   a fetched and edited source; it takes this name by a
#                                            rename once every edit succeeded, never before
#   $cache/lib/<arch>/<pkg>-<key>            one library, built and installed; the key covers its
#                                            source (version and Debian's checksum), its edits, its
#                                            build recipe, the compiler and the keys of the
#                                            libraries it builds on
#   $cache/view/<arch>-<key>                 all of an architecture's entries together (hard links)
#   $cache/mingw-<arch>                      link to the view the toolchain files use
# ($cache: LXU_CACHE, default /var/cache/lxu.)
#
# Usage: scripts/install-windows-deps.sh [i686|x86_64|all|sources|check-edits]   (default all)
#   sources      the cross compilers and Wine, a fresh look at the archive, and every source
#                fetched and edited (what needs apt), so that the long build can run beside work
#                that uses apt
#   check-edits  fetches every version of each edited package that the archive offers and shows
#                that each edit still applies to it (nothing is kept)
# Every run compares what the archive offers with what the cache was built from: a newer version
# is fetched, edited and its entries rebuilt; a run that finds everything current returns in
# seconds. An edit that no longer applies fails the run with one line naming the package, the
# version and the edit.
#
# For tests: LXU_DEPS_ONLY="pkg ..." limits the packages; LXU_DEPS_VERSIONS="pkg=version ..." takes
# those versions instead of the newest; LXU_DEPS_KILL_IN_EDIT=pkg kills the run in that package's
# edit, as a machine that stops there would.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
cache="${LXU_CACHE:-/var/cache/lxu}"
which="${1:-all}"
case "$which" in
  i686) arches=(i686) ;;
  x86_64) arches=(x86_64) ;;
  all) arches=(x86_64 i686) ;;
  sources | check-edits) arches=() ;;
  *) echo "usage: $0 [i686|x86_64|all|sources|check-edits]" >&2; exit 2 ;;
esac

# Source packages, built in this order (each may use the ones before it; `needs` says which).
packages=(libzstd bzip2 openssl curl libzip c-ares abseil re2 protobuf grpc fmtlib googletest)
declare -A needs=([curl]="libzstd" [grpc]="openssl c-ares abseil re2 protobuf")
# Header-only, taken as they come: Debian's binary package of cpp-httplib splits the header into a
# compiled library, so the test servers take the single header of its source.
header_packages=(cpp-httplib)
# The headers taken from the Linux build's own packages; their versions are part of the view's key.
header_debs=(nlohmann-json3-dev libasio-dev)
if [ -n "${LXU_DEPS_ONLY:-}" ]; then
  read -r -a packages <<<"$LXU_DEPS_ONLY"
  header_packages=()
fi

host_packages=(
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64 libz-mingw-w64-dev
  wine64 dpkg-dev cmake ninja-build perl python3 unicode-data python3-six icoutils patch
  nlohmann-json3-dev libasio-dev protobuf-compiler protobuf-compiler-grpc wine
)

log() { echo "install-windows-deps: $*" >&2; }
hash_of() { sha256sum | cut -c1-16; }

ensure_host_packages() {
  local missing=() p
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

# A fresh look at the archive: the source lists, and the package lists too, so that what a security
# update brought is seen on a machine whose lists are old. Done by the steps that may use apt; a
# build step alone looks again only when the last look is an hour old.
refresh_archive() {
  local stamp="$cache/.archive-seen"
  if [ "$1" = maybe ] && [ -n "$(find "$stamp" -mmin -60 2>/dev/null)" ]; then return 0; fi
  local f=/etc/apt/sources.list.d/debian.sources
  if ! grep -qs '^Types: .*deb-src' "$f" && [ ! -f /etc/apt/sources.list.d/lxu-deb-src.list ]; then
    log "enabling Debian's source lines"
    if [ -f "$f" ]; then
      sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/lxu-deb-src.list
    fi
  fi
  # A mirror that does not answer now leaves the lists as they were: the build goes on from them.
  if apt-get update -qq; then touch "$stamp"; else log "the package lists could not be refreshed: going on with the ones there"; fi
}

# The versions of a source package that the archive offers, newest first, each with the SHA-256
# of its .dsc (which names every file of it): "version dsc-sha256" lines. A rebuilt source that
# keeps its version still differs here.
offered() {
  apt-cache showsrc "$1" 2>/dev/null | awk -v pkg="$1" '
    /^Package: / { p = substr($0, 10) }
    /^Version: / { v = substr($0, 10) }
    /^Checksums-Sha256:/ { inside = 1; next }
    inside && /^ / { if ($3 ~ /\.dsc$/ && p == pkg) print v, $1; next }
    { inside = 0 }' | sort -u | sort -k1,1Vr
}

# Edits of Debian's sources, run in the unpacked tree. Each either checks that it found what it
# changes or cannot drift; a failure names the package, the version and the edit in one line.
# A flavour's edits (edit_<pkg>_<flavour>) make a source of their own for that architecture.

# Debian's source leaves out three generated tables; the source's own generators make them.
edit_re2() {
  (cd re2 &&
    { [ -f perl_groups.cc ] || perl make_perl_groups.pl >perl_groups.cc; } &&
    { [ -f unicode_casefold.cc ] || python3 make_unicode_casefold.py >unicode_casefold.cc; } &&
    { [ -f unicode_groups.cc ] || python3 make_unicode_groups.py >unicode_groups.cc; }) >/dev/null 2>&1 ||
    edit_failed "generate the Unicode and Perl tables"
  [ -s re2/perl_groups.cc ] && [ -s re2/unicode_casefold.cc ] && [ -s re2/unicode_groups.cc ] ||
    edit_failed "generate the Unicode and Perl tables"
}

# Debian's pic.patch makes the 32-bit assembly call through the GOT and PLT, which exist in ELF
# only: the COFF assembler refuses them. Windows takes the assembly as upstream wrote it. Debian's
# own patch, taken back whole: it is checked to apply before anything is changed.
edit_openssl_i686() {
  patch -R -p1 -s --dry-run <debian/patches/pic.patch >/dev/null 2>&1 ||
    edit_failed "take back debian/patches/pic.patch"
  kill_point_for_tests
  patch -R -p1 -s <debian/patches/pic.patch >/dev/null || edit_failed "take back debian/patches/pic.patch"
}

edit_failed() {
  log "$edit_pkg $edit_version: the edit '$1' does not apply to this version"
  exit 1
}

kill_point_for_tests() {
  if [ "${LXU_DEPS_KILL_IN_EDIT:-}" = "$edit_pkg" ]; then kill -KILL "$$"; fi
}

# The flavours of a package's source for an architecture: "" (the plain one) or the architecture.
flavour_of() {
  if declare -F "edit_${1}_$2" >/dev/null; then echo "$2"; fi
}

# The version to take of a package: LXU_DEPS_VERSIONS's pin, or the newest offered.
wanted_versions() {
  local pkg="$1" pin
  for pin in ${LXU_DEPS_VERSIONS:-}; do
    if [ "${pin%%=*}" = "$pkg" ]; then offered "$pkg" | awk -v v="${pin#*=}" '$1 == v'; return 0; fi
  done
  offered "$pkg"
}

# source_key <pkg> <flavour> <version> <dsc-sha256>
source_key() {
  {
    echo "$1 $2 $3 $4"
    declare -f "edit_$1" "edit_${1}_$2" edit_failed 2>/dev/null || true
  } | hash_of
}

# Fetches, unpacks and edits <pkg> for <flavour>; prints the source's folder. Unpacked beside its
# place, edited there, then renamed into it: a run stopped at any point leaves nothing that a later
# run takes for a finished source. When the newest version's files are missing on the mirror (a
# security update's may be for a while), the next older one is taken, and the choice is logged.
prepare_source() {
  local pkg="$1" flavour="$2" v dsc name dir work unpacked
  while read -r v dsc; do
    name="$pkg${flavour:+-$flavour}-$(source_key "$pkg" "$flavour" "$v" "$dsc")"
    dir="$cache/sources/$name"
    if [ -d "$dir" ]; then echo "$dir"; return 0; fi
    mkdir -p "$cache/sources"
    work="$(mktemp -d "$cache/sources/.work-$pkg-XXXXXX")"
    if ! (cd "$work" && apt-get source -qq "$pkg=$v" >/dev/null 2>&1); then
      log "source $pkg $v is not served, trying an older version"
      rm -rf "$work"
      continue
    fi
    unpacked="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)"
    edit_pkg="$pkg" edit_version="$v"
    local f
    for f in "edit_$pkg" ${flavour:+"edit_${pkg}_$flavour"}; do
      declare -F "$f" >/dev/null || continue
      (cd "$unpacked" && "$f") || { rm -rf "$work"; return 1; }
    done
    echo "$pkg $v" >"$unpacked/.lxu-source"
    mv -T "$unpacked" "$dir"
    rm -rf "$work"
    log "source $pkg $v${flavour:+ ($flavour)}"
    echo "$dir"
    return 0
  done < <(wanted_versions "$pkg")
  log "no source of $pkg could be fetched (offered: $(offered "$pkg" | cut -d' ' -f1 | tr '\n' ' '))"
  return 1
}

# The source folder an architecture builds <pkg> from (prepared by prepare_source).
source_of() { prepare_source "$1" "$(flavour_of "$1" "$2")"; }

check_edits() {
  local pkg flavour v dsc failed=0 work unpacked f
  for pkg in "${packages[@]}"; do
    for flavour in "" i686 x86_64; do
      f="edit_$pkg${flavour:+_$flavour}"
      declare -F "$f" >/dev/null || continue
      while read -r v dsc; do
        work="$(mktemp -d)"
        if ! (cd "$work" && apt-get source -qq "$pkg=$v" >/dev/null 2>&1); then
          log "check: $pkg $v is not served by the mirror: not checked"
          rm -rf "$work"
          continue
        fi
        unpacked="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)"
        edit_pkg="$pkg" edit_version="$v"
        if (cd "$unpacked" && "$f"); then
          log "check: $pkg $v: $f applies"
        else
          failed=1
        fi
        rm -rf "$work"
      done < <(offered "$pkg")
    done
  done
  return "$failed"
}

# ---- Building ----------------------------------------------------------------------------------

# cmake_dep <name> <source> <cmake options...>: configures a CMake-built library to install into
# $prefix, finding the libraries it builds on in $deps.
cmake_dep() {
  local name="$1" src="$2"; shift 2
  cmake -S "$src" -B "$build/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/mingw-$arch.cmake" \
    -DLXU_WINDOWS_DEPS="$deps" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$opt -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="$opt -DNDEBUG" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    -DCMAKE_CXX_FLAGS="$cppflags" -DCMAKE_C_FLAGS="$cppflags" "$@" >"$build/$name.log" 2>&1 ||
    { tail -40 "$build/$name.log" >&2; return 1; }
}

# cmake_build_install <name> [build options...]
cmake_build_install() {
  local name="$1"; shift
  { cmake --build "$build/$name" -j"$jobs" "$@" && cmake --install "$build/$name"; } >>"$build/$name.log" 2>&1 ||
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

# The optimisation: -O2, as Debian builds them. The gRPC stack (c-ares, abseil, re2, protobuf,
# gRPC) serves a few local calls a second and is most of the compiling: -O1 there, which compiles
# faster.
opt_of() {
  case "$1" in
    c-ares | abseil | re2 | protobuf | grpc) echo -O1 ;;
    *) echo -O2 ;;
  esac
}

build_openssl() {
  local target=mingw; [ "$arch" = x86_64 ] && target=mingw64
  # OpenSSL builds in its own tree: a copy, so that the source stays as it was fetched.
  cp -a "$src" "$build/src"
  (cd "$build/src" &&
    ./Configure "$target" no-shared no-tests no-module no-dso "${openssl_unused[@]}" \
      --cross-compile-prefix="${triple}-" --prefix="$prefix" --libdir=lib \
      -D_WIN32_WINNT=0x0601 &&
    make -s -j"$jobs" build_libs && make -s install_dev) >"$build/openssl.log" 2>&1 ||
    { tail -40 "$build/openssl.log" >&2; return 1; }
}

build_curl() {
  # Schannel: TLS and certificate checks against the Windows certificate store, as a Windows
  # program is expected to trust; OpenSSL on Windows would need a CA bundle shipped beside it.
  # zlib and zstd: the encodings a compressed manifest may come in, as with Debian's libcurl.
  cmake_dep curl "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=ON -DENABLE_MANUAL=OFF
  cmake_build_install curl
}

build_libzip() {
  cmake_dep libzip "$src" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake_build_install libzip
}

build_c-ares() {
  # Debian's security fixes use INADDRSZ, which mingw-w64 has only as NS_INADDRSZ: the name is
  # given to the compiler (the size of an IPv4 address), which no later fix can move.
  cppflags+=" -DINADDRSZ=4"
  cmake_dep c-ares "$src" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
  cmake_build_install c-ares
}

build_abseil() {
  cmake_dep abseil "$src" -DCMAKE_CXX_STANDARD=17 -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF \
    -DABSL_ENABLE_INSTALL=ON
  cmake_build_install abseil
}

build_re2() {
  cmake_dep re2 "$src" -DCMAKE_CXX_STANDARD=17 -DRE2_BUILD_TESTING=OFF
  cmake_build_install re2
}

build_protobuf() {
  cmake_dep protobuf "$src" -DCMAKE_CXX_STANDARD=17 -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_MSVC_STATIC_RUNTIME=OFF
  cmake_build_install protobuf --target libprotobuf libprotobuf-lite
}

build_grpc() {
  # The channel to the host is a plain local one (insecure credentials, no TLS, no xDS): the
  # grpc++_unsecure target has all of it in a quarter fewer sources than grpc++.
  # gRPC's install rules want every target, so the libraries and headers are copied by hand. The
  # code generators' support library is declared even when they are off and asks for libprotoc,
  # which is never built or linked here. Its sources compile in unity batches (grpc-unity.cmake).
  cmake_dep grpc "$src" -DCMAKE_PROJECT_INCLUDE="$here/windows-deps/grpc-unity.cmake" \
    -DCMAKE_CXX_STANDARD=17 -DgRPC_INSTALL=OFF -DgRPC_BUILD_TESTS=OFF \
    -DgRPC_BUILD_CODEGEN=OFF -DgRPC_BUILD_CSHARP_EXT=OFF -DgRPC_BACKWARDS_COMPATIBILITY_MODE=OFF \
    -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package \
    -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package \
    -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF -DProtobuf_PROTOC_EXECUTABLE=/usr/bin/protoc \
    -DProtobuf_PROTOC_LIBRARY="$deps/lib/libprotobuf.a" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$deps"
  cmake --build "$build/grpc" -j"$jobs" --target grpc++_unsecure >>"$build/grpc.log" 2>&1 ||
    { tail -40 "$build/grpc.log" >&2; return 1; }
  find "$build/grpc" -name '*.a' -exec cp {} "$prefix/lib/" \;
  cp -r "$src/include/grpc" "$src/include/grpcpp" "$src/include/grpc++" "$prefix/include/"
}

build_fmtlib() {
  cmake_dep fmtlib "$src" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
  cmake_build_install fmtlib
}

build_googletest() {
  cmake_dep googletest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake_build_install googletest
}

# objects_of <name> <flags...> -- <sources...>: one object per source in $build/<name>, $jobs at a
# time; the compilers' messages go to $build/<name>.log. For the libraries built without their own
# build system (zstd, bzip2: the library sources alone, without programs or tests).
objects_of() {
  local name="$1"; shift
  local flags=()
  while [ "$1" != -- ]; do flags+=("$1"); shift; done
  shift
  local objdir="$build/$name" log="$build/$name.log"
  rm -rf "$objdir" && mkdir -p "$objdir" && : >"$log"
  local running=0 f o failed=0
  for f in "$@"; do
    # zstd has sources of the same name in different folders: the folder is part of the name.
    o="$objdir/$(basename "$(dirname "$f")")-$(basename "$f" .c).o"
    "${triple}-gcc-posix" "$opt" -DNDEBUG $cppflags "${flags[@]}" -c "$f" -o "$o" 2>>"$log" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  if [ "$failed" -ne 0 ]; then tail -40 "$log" >&2; return 1; fi
}

# archive <file> <name>: the objects of $build/<name>, in a fixed order, into $prefix/lib/<file>.
archive() {
  local objects
  mapfile -t objects < <(find "$build/$2" -name '*.o' | LC_ALL=C sort)
  "${triple}-ar" rcsD "$prefix/lib/$1" "${objects[@]}"
}

build_libzstd() {
  local lib="$src/lib"
  # The library alone, compression and decompression with the dictionary builder that zdict.h
  # declares. As Debian's build: xxhash's symbols in zstd's namespace. Unlike it: single-threaded
  # (no ZSTD_MULTITHREAD: the client decompresses frame after frame and compresses nothing) and no
  # decoders of the pre-1.0 legacy formats (no frame of ours uses them: less code that hostile
  # input can reach). zstd's assembly Huffman decoder is for Linux and macOS only: not compiled.
  objects_of libzstd -DXXH_NAMESPACE=ZSTD_ -DZSTD_LEGACY_SUPPORT=0 -I"$lib" -I"$lib/common" \
    -- "$lib"/common/*.c "$lib"/compress/*.c "$lib"/decompress/*.c "$lib"/dictBuilder/*.c
  archive libzstd.a libzstd
  cp "$lib/zstd.h" "$lib/zstd_errors.h" "$lib/zdict.h" "$prefix/include/"
}

build_bzip2() {
  local files=(blocksort huffman crctable randtable compress decompress bzlib)
  files=("${files[@]/#/$src/}")
  # BZ_EXPORT: without it bzlib.h declares, for Windows, pointers to be filled from a DLL at run
  # time; with it, the functions themselves, as the imported target also defines for its users.
  objects_of bzip2 -DBZ_EXPORT -- "${files[@]/%/.c}"
  archive libbz2.a bzip2
  cp "$src/bzlib.h" "$prefix/include/"
}

# What every entry's build depends on beside its own recipe: the compiler and the toolchain files.
common_key() {
  {
    declare -f cmake_dep cmake_build_install objects_of archive opt_of
    cat "$repo"/cmake/toolchains/mingw-*.cmake "$here/windows-deps/grpc-unity.cmake"
    "${triple}-g++-posix" --version | head -1
    "${triple}-gcc-posix" --version | head -1
    echo "${openssl_unused[*]}"
  } | hash_of
}

declare -A entry_of=()

# build_entry <pkg>: the library's entry for $arch, built unless it is there already.
build_entry() {
  local pkg="$1" src key dep entry
  src="$(source_of "$pkg" "$arch")"
  key="$({
    echo "$pkg $arch $(basename "$src") $common"
    declare -f "build_$pkg"
    # Names, not paths: a cache moved elsewhere keeps its keys.
    for dep in ${needs[$pkg]:-}; do basename "${entry_of[$dep]}"; done
  } | hash_of)"
  entry="$cache/lib/$arch/$pkg-$key"
  entry_of[$pkg]="$entry"
  [ -f "$entry/.complete" ] && return 0
  local old
  old="$(find "$cache/lib/$arch" -mindepth 1 -maxdepth 1 -name "$pkg-*" ! -name '*.partial' -printf '%f\n' 2>/dev/null | head -1)"
  if [ -n "$old" ]; then
    local was now
    was="$(cut -d' ' -f2 "$cache/lib/$arch/$old/.lxu-source" 2>/dev/null || true)"
    now="$(cut -d' ' -f2 "$src/.lxu-source")"
    if [ "$was" != "$now" ]; then
      log "$arch: $pkg $was in the cache, $now in the archive: rebuilding it"
    else
      log "$arch: $pkg $now: its recipe, compiler or a library it builds on changed: rebuilding it"
    fi
  fi
  local t=$SECONDS
  prefix="$entry.partial"
  build="$cache/build/$arch-$pkg"
  deps="$build/deps"
  rm -rf "$prefix" "$build"
  mkdir -p "$prefix/include" "$prefix/lib" "$deps"
  for dep in ${needs[$pkg]:-}; do cp -al "${entry_of[$dep]}/." "$deps/"; done
  opt="$(opt_of "$pkg")"
  cppflags="-D_WIN32_WINNT=0x0601"
  "build_$pkg" || { log "$pkg failed for $arch (logs in $build)"; return 1; }
  cp "$src/.lxu-source" "$prefix/.lxu-source"
  echo "$((SECONDS - t))" >"$prefix/.build-seconds"
  touch "$prefix/.complete"
  mv -T "$prefix" "$entry"
  rm -rf "$build"
  log "$arch: $pkg built in $((SECONDS - t)) s"
}

# Header-only libraries: the headers of the same Debian packages the Linux build uses, and the
# single header of cpp-httplib's source.
copy_headers() {
  cp -r /usr/include/nlohmann "$1/include/"
  cp -r /usr/include/asio /usr/include/asio.hpp "$1/include/"
  local p
  for p in "${header_packages[@]}"; do cp "$(source_of "$p" "$arch")/httplib.h" "$1/include/"; done
}

# make_view: every entry of $arch together, hard-linked into one prefix, and the link to it.
make_view() {
  local key view p
  key="$({
    for p in "${packages[@]}"; do basename "${entry_of[$p]}"; done
    for p in "${header_packages[@]}"; do basename "$(source_of "$p" "$arch")"; done
    dpkg-query -W "${header_debs[@]}"
    declare -f copy_headers
  } | hash_of)"
  view="$cache/view/$arch-$key"
  if [ ! -f "$view/.complete" ]; then
    rm -rf "$view.partial"
    mkdir -p "$view.partial/include" "$view.partial/lib"
    for p in "${packages[@]}"; do cp -al "${entry_of[$p]}/." "$view.partial/"; done
    rm -f "$view.partial"/.complete "$view.partial"/.lxu-source "$view.partial"/.build-seconds
    copy_headers "$view.partial"
    for p in "${packages[@]}" "${header_packages[@]}"; do
      [ -f "${entry_of[$p]:-}/.lxu-source" ] && cat "${entry_of[$p]}/.lxu-source"
    done >"$view.partial/VERSIONS"
    for p in "${header_packages[@]}"; do cat "$(source_of "$p" "$arch")/.lxu-source"; done >>"$view.partial/VERSIONS"
    touch "$view.partial/.complete"
    mv -T "$view.partial" "$view"
  fi
  ln -sfn "$view" "$cache/mingw-$arch"
  # Hosts built against an SDK of an earlier release look for the compression libraries here.
  ln -sfn "$view" "$cache/mingw-$arch-compression"
  # What no current view uses any more.
  find "$cache/view" -mindepth 1 -maxdepth 1 -name "$arch-*" ! -path "$view" -exec rm -rf {} +
  local e keep
  for e in "$cache/lib/$arch"/*; do
    keep=0
    for p in "${packages[@]}"; do [ "$e" = "${entry_of[$p]}" ] && keep=1; done
    [ "$keep" = 1 ] || rm -rf "$e"
  done
}

build_arch() {
  arch="$1"
  triple="${arch}-w64-mingw32"
  jobs="$(nproc)"
  common="$(common_key)"
  local started=$SECONDS p
  mkdir -p "$cache/lib/$arch"
  for p in "${packages[@]}"; do build_entry "$p"; done
  make_view
  if [ $((SECONDS - started)) -gt 5 ]; then log "$arch done in $((SECONDS - started)) s"; fi
}

# The cache of the earlier recipe (one folder per architecture, the compression libraries apart):
# nothing of it is used any more.
remove_earlier_layout() {
  rm -rf "$cache/src" "$cache/src-compression" "$cache"/build-*
  find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'mingw-*' -exec rm -rf {} +
}

main() {
  if [ "$(id -u)" -ne 0 ]; then
    # Without root, only a complete cache will do.
    local a
    for a in "${arches[@]}"; do
      [ -f "$cache/mingw-$a/.complete" ] || { log "run as root to build the $a libraries"; exit 1; }
    done
    exit 0
  fi
  mkdir -p "$cache"
  # One run at a time: the background build of scripts/test.sh, the demo and a person's run may
  # meet; the second waits for the first.
  exec 9>"$cache/.lock"
  flock 9
  ensure_host_packages
  if [ "$which" = check-edits ]; then
    refresh_archive maybe
    check_edits
    exit
  fi
  remove_earlier_layout
  find "$cache/sources" -mindepth 1 -maxdepth 1 -name '.work-*' -exec rm -rf {} + 2>/dev/null || true
  find "$cache/lib" -mindepth 2 -maxdepth 2 -name '*.partial' -exec rm -rf {} + 2>/dev/null || true
  rm -rf "$cache/build"
  if [ "$which" = sources ]; then
    refresh_archive always
    local p a
    for p in "${packages[@]}" "${header_packages[@]}"; do
      for a in x86_64 i686; do source_of "$p" "$a" >/dev/null; done
    done
    # Sources that no current entry is built from.
    local keep=() d
    for p in "${packages[@]}" "${header_packages[@]}"; do
      for a in x86_64 i686; do keep+=("$(source_of "$p" "$a")"); done
    done
    [ -n "${LXU_DEPS_ONLY:-}" ] || for d in "$cache/sources"/*; do
      [[ " ${keep[*]} " == *" $d "* ]] || rm -rf "$d"
    done
    exit 0
  fi
  refresh_archive maybe
  local a
  for a in "${arches[@]}"; do build_arch "$a"; done
}

main "$@"
