# Shared part of the two mingw-w64 toolchains. The including file sets LXU_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR. Libraries come from the static dependency cache that
# scripts/install-windows-deps.sh builds; LXU_WINDOWS_DEPS names it (default: the stable link the
# script keeps at $LXU_CACHE/mingw-<arch>, /var/cache/lxu by default). LXU_WINDOWS_COMPRESSION_DEPS, where zstd and
# bzip2 are looked for, is the same folder unless it is set (it was a cache of its own once).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

# POSIX-thread compilers: std::thread and std::mutex need them.
set(CMAKE_C_COMPILER ${LXU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LXU_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LXU_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${LXU_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${LXU_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT LXU_WINDOWS_DEPS)
  if(DEFINED ENV{LXU_WINDOWS_DEPS})
    set(LXU_WINDOWS_DEPS "$ENV{LXU_WINDOWS_DEPS}")
  else()
    # LXU_CACHE moves the whole cache, as it does for the script that builds it.
    if(DEFINED ENV{LXU_CACHE})
      set(LXU_WINDOWS_DEPS "$ENV{LXU_CACHE}/mingw-${CMAKE_SYSTEM_PROCESSOR}")
    else()
      set(LXU_WINDOWS_DEPS "/var/cache/lxu/mingw-${CMAKE_SYSTEM_PROCESSOR}")
    endif()
  endif()
endif()
if(NOT LXU_WINDOWS_COMPRESSION_DEPS)
  if(DEFINED ENV{LXU_WINDOWS_COMPRESSION_DEPS})
    set(LXU_WINDOWS_COMPRESSION_DEPS "$ENV{LXU_WINDOWS_COMPRESSION_DEPS}")
  else()
    set(LXU_WINDOWS_COMPRESSION_DEPS "${LXU_WINDOWS_DEPS}")
  endif()
endif()
# try_compile projects see the toolchain file but not the cache: pass the settings on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LXU_WINDOWS_DEPS LXU_WINDOWS_COMPRESSION_DEPS
  LXU_MINGW_TRIPLE)

set(CMAKE_FIND_ROOT_PATH ${LXU_WINDOWS_DEPS} ${LXU_WINDOWS_COMPRESSION_DEPS} /usr/${LXU_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the release is one executable with nothing beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
