# The libraries of the Windows build, from the static cache that scripts/install-windows-deps.sh
# builds (LXU_WINDOWS_DEPS, set by the toolchain file; zstd and bzip2 from
# LXU_WINDOWS_COMPRESSION_DEPS, the same folder unless set otherwise). Defines the same target
# names as the Linux build finds through pkg-config and CMake packages, so the rest of the tree
# does not branch.
if(NOT LXU_WINDOWS_DEPS OR NOT EXISTS ${LXU_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "No Windows libraries at '${LXU_WINDOWS_DEPS}': run scripts/install-windows-deps.sh")
endif()
if(NOT LXU_WINDOWS_COMPRESSION_DEPS OR NOT EXISTS ${LXU_WINDOWS_COMPRESSION_DEPS}/.complete)
  message(FATAL_ERROR "No Windows compression libraries (zstd, bzip2) at \
'${LXU_WINDOWS_COMPRESSION_DEPS}': run scripts/install-windows-deps.sh")
endif()
set(_deps ${LXU_WINDOWS_DEPS})
set(_lib ${_deps}/lib)

# Windows 7 and later, wide-character API, no min/max macros, the lean headers.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# INCLUDE: the headers' folder when they are not in the main cache.
function(_lxu_import name)
  cmake_parse_arguments(ARG "" "INCLUDE" "LIBS;DEFINES" ${ARGN})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE ${_deps}/include)
  endif()
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${ARG_INCLUDE}
    INTERFACE_LINK_LIBRARIES "${ARG_LIBS}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}")
endfunction()

set(_zlib /usr/${LXU_MINGW_TRIPLE}/lib/libz.a)
# The static libraries are named outright: FindZLIB and friends prefer import libraries (DLLs).
# The system DLLs they call close every link line, after every static library that may need them
# (CMake keeps a repeated plain library name only once, which would break that order).
string(PREPEND CMAKE_CXX_STANDARD_LIBRARIES
  "-lws2_32 -lmswsock -lcrypt32 -lbcrypt -liphlpapi -ladvapi32 -luser32 -lshell32 -luserenv -lsecur32 -lnormaliz -ldbghelp ")
_lxu_import(lxu_win_system)
_lxu_import(nlohmann_json::nlohmann_json)
_lxu_import(fmt::fmt LIBS ${_lib}/libfmt.a)
_lxu_import(OpenSSL::Crypto LIBS ${_lib}/libcrypto.a lxu_win_system)
_lxu_import(OpenSSL::SSL LIBS ${_lib}/libssl.a OpenSSL::Crypto)
_lxu_import(CURL::libcurl LIBS ${_lib}/libcurl.a ${_zlib} ${LXU_WINDOWS_COMPRESSION_DEPS}/lib/libzstd.a
  lxu_win_system DEFINES CURL_STATICLIB)
_lxu_import(PkgConfig::LIBZIP LIBS ${_lib}/libzip.a ${_zlib} lxu_win_system DEFINES ZIP_STATIC)
_lxu_import(PkgConfig::PROTOBUF LIBS ${_lib}/libprotobuf.a)
_lxu_import(PkgConfig::HTTPLIB LIBS lxu_win_system)
set(_compression ${LXU_WINDOWS_COMPRESSION_DEPS})
_lxu_import(PkgConfig::LIBZSTD INCLUDE ${_compression}/include LIBS ${_compression}/lib/libzstd.a)
# BZ_EXPORT, as the library was compiled: without it bzlib.h declares, for Windows, pointers to be
# filled from a DLL at run time rather than the functions themselves.
_lxu_import(BZip2::BZip2 INCLUDE ${_compression}/include LIBS ${_compression}/lib/libbz2.a
  DEFINES BZ_EXPORT)
# gRPC's static libraries depend on each other and on abseil in an order its build knows and we do
# not: one linker group resolves them whatever the order.
file(GLOB _grpc_libs ${_lib}/libgrpc*.a ${_lib}/libgpr.a ${_lib}/libupb*.a ${_lib}/libaddress_sorting.a
     ${_lib}/libabsl_*.a ${_lib}/libcares.a ${_lib}/libre2.a)
_lxu_import(PkgConfig::GRPCPP
  LIBS "-Wl,--start-group" ${_grpc_libs} ${_lib}/libprotobuf.a ${_lib}/libssl.a ${_lib}/libcrypto.a
       ${_zlib} "-Wl,--end-group" lxu_win_system)
set(PROTOBUF_INCLUDEDIR ${_deps}/include)

if(LXU_BUILD_TESTS)
  _lxu_import(GTest::gtest LIBS ${_lib}/libgtest.a)
  _lxu_import(GTest::gtest_main LIBS ${_lib}/libgtest_main.a GTest::gtest)
  _lxu_import(GTest::gmock LIBS ${_lib}/libgmock.a GTest::gtest)
  _lxu_import(GTest::gmock_main LIBS ${_lib}/libgmock_main.a GTest::gmock)
endif()
