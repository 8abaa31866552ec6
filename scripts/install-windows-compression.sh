#!/usr/bin/env bash
# Builds the static mingw-w64 compression libraries of the Windows build, libzstd and libbz2, from
# Debian's own sources (apt-get source, the bookworm versions the Linux build uses, with Debian's
# patches) into a cache of their own beside the one of scripts/install-windows-deps.sh:
#   /var/cache/lxu/mingw-<arch>-compression-<hash>  (hash of this script, the versions and the compiler)
#   /var/cache/lxu/mingw-<arch>-compression         link to the one the toolchain files use
#   /var/cache/lxu/src-compression                  the fetched sources and their VERSIONS
# Usage: scripts/install-windows-compression.sh [i686|x86_64|all|sources]   (default all)
#   sources: only the cross compilers and the fetched sources (what needs apt).
# A second run finds the cache and returns in seconds. The versions are those apt offers when the
# sources are first fetched; delete $cache/src-compression to take newer ones.
# A cache of its own, so that a change here never rebuilds the much longer library cache.
set -euo pipefail

cache="${LXU_CACHE:-/var/cache/lxu}"
which="${1:-all}"
case "$which" in
  i686) arches=(i686) ;;
  x86_64) arches=(x86_64) ;;
  all) arches=(x86_64 i686) ;;
  sources) arches=() ;;
  *) echo "usage: $0 [i686|x86_64|all|sources]" >&2; exit 2 ;;
esac

# Debian's source package names (zstd's is libzstd).
sources=(libzstd bzip2)

host_packages=(gcc-mingw-w64-i686-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64 dpkg-dev)

log() { echo "install-windows-compression: $*" >&2; }

ensure_host_packages() {
  local missing=()
  for p in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

ensure_deb_src() {
  if apt-get source --print-uris -qq bzip2 >/dev/null 2>&1; then return 0; fi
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
    cat "$0"
    sort "$srcroot/VERSIONS"
    "${arch}-w64-mingw32-gcc-posix" --version | head -1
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

# As the other Windows libraries are built: -O2 without debug information, static, no PIC.
cflags=(-O2 -DNDEBUG -D_WIN32_WINNT=0x0601)

# objects_of <name> <flags...> -- <sources...>: one object per source in $build/<name>, $jobs at a
# time; the compilers' messages go to $build/<name>.log.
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
    "${triple}-gcc-posix" "${cflags[@]}" "${flags[@]}" -c "$f" -o "$o" 2>>"$log" &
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
  rm -f "$prefix/lib/$1"
  local objects
  mapfile -t objects < <(find "$build/$2" -name '*.o' | LC_ALL=C sort)
  "${triple}-ar" rcsD "$prefix/lib/$1" "${objects[@]}"
}

build_libzstd() {
  local src="$srcroot/libzstd/lib"
  # The library alone, compression and decompression with the dictionary builder that zdict.h
  # declares; the programs, tests and contrib are not built.
  local files=("$src"/common/*.c "$src"/compress/*.c "$src"/decompress/*.c "$src"/dictBuilder/*.c)
  # As Debian's build: xxhash's symbols in zstd's namespace. Unlike it: single-threaded (no
  # ZSTD_MULTITHREAD: the client decompresses frame after frame and compresses nothing) and no
  # decoders of the pre-1.0 legacy formats (no frame of ours uses them: less code that hostile
  # input can reach). zstd's assembly Huffman decoder is for Linux and macOS only: not compiled.
  objects_of libzstd -DXXH_NAMESPACE=ZSTD_ -DZSTD_LEGACY_SUPPORT=0 -I"$src" -I"$src/common" \
    -- "${files[@]}"
  archive libzstd.a libzstd
  cp "$src/zstd.h" "$src/zstd_errors.h" "$src/zdict.h" "$prefix/include/"
}

build_bzip2() {
  local src="$srcroot/bzip2"
  local files=(blocksort huffman crctable randtable compress decompress bzlib)
  files=("${files[@]/#/$src/}")
  # BZ_EXPORT: without it bzlib.h declares, for Windows, pointers to be filled from a DLL at run
  # time; with it, the functions themselves, as the imported target also defines for its users.
  objects_of bzip2 -DBZ_EXPORT -- "${files[@]/%/.c}"
  archive libbz2.a bzip2
  cp "$src/bzlib.h" "$prefix/include/"
}

build_arch() {
  arch="$1"
  triple="${arch}-w64-mingw32"
  local hash
  hash="$(recipe_hash "$arch")"
  prefix="$cache/mingw-$arch-compression-$hash"
  if [ -f "$prefix/.complete" ]; then
    ln -sfn "$prefix" "$cache/mingw-$arch-compression"
    return 0
  fi
  log "building the $arch compression libraries into $prefix (a minute or two)"
  local started=$SECONDS
  build="$cache/build-$arch-compression"
  rm -rf "$prefix" "$build"
  mkdir -p "$prefix/include" "$prefix/lib" "$build"
  for p in "${sources[@]}"; do
    local t=$SECONDS
    "build_$p" || { log "$p failed for $arch (logs in $build)"; return 1; }
    log "$arch: $p built in $((SECONDS - t)) s"
  done
  cp "$srcroot/VERSIONS" "$prefix/VERSIONS"
  echo "$((SECONDS - started))" > "$prefix/BUILD_SECONDS"
  touch "$prefix/.complete"
  ln -sfn "$prefix" "$cache/mingw-$arch-compression"
  rm -rf "$build"
  log "$arch done in $((SECONDS - started)) s"
}

main() {
  srcroot="$cache/src-compression"
  if [ "$(id -u)" -ne 0 ]; then
    # Without root, only a complete cache will do.
    for a in "${arches[@]}"; do
      [ -f "$cache/mingw-$a-compression/.complete" ] ||
        { log "run as root to build the $a compression libraries"; exit 1; }
    done
    exit 0
  fi
  ensure_host_packages
  # Fast path: complete caches of this very recipe and the sources fetched before.
  local all_ready=1 a h
  [ -f "$srcroot/.complete" ] || all_ready=0
  for a in "${arches[@]}"; do
    [ "$all_ready" = 1 ] || break
    h="$(recipe_hash "$a")"
    if [ -f "$cache/mingw-$a-compression-$h/.complete" ]; then
      ln -sfn "$cache/mingw-$a-compression-$h" "$cache/mingw-$a-compression"
    else
      all_ready=0
    fi
  done
  [ "$all_ready" = 1 ] && exit 0
  if [ ! -f "$srcroot/.complete" ]; then
    ensure_deb_src
    mkdir -p "$srcroot"
    for p in "${sources[@]}"; do fetch_source "$p"; done
    touch "$srcroot/.complete"
  fi
  jobs="$(nproc)"
  for a in "${arches[@]}"; do build_arch "$a"; done
}

main "$@"
