# The libraries of the Linux build, from Debian's packages: their CMake packages where Debian ships
# them, pkg-config otherwise. The host SDK installs this file too, so that its package config finds
# the same libraries under the same target names.
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(BZip2 REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)

# gRPC and the libraries that only it brings (protobuf, abseil, re2, c-ares, upb) are linked from
# their static archives, which the same -dev packages ship: as shared objects they are 48 of the 87
# that the loader maps and binds at every start, about a third of lxupdater's start-up, which a
# small update cycle pays in full. OpenSSL, zlib and the C and C++ runtimes stay shared.
option(LXU_STATIC_GRPC "Link gRPC, protobuf and abseil from their static archives" ON)
if(LXU_STATIC_GRPC)
  function(_lxu_static_archive name out)
    # find_library() skips its search when the variable is already set, as a caller's may be.
    unset(_found)
    find_library(_found NAMES lib${name}.a HINTS ${ARGN} NO_CACHE REQUIRED)
    set(${out} ${_found} PARENT_SCOPE)
  endfunction()
  _lxu_static_archive(protobuf _protobuf ${PROTOBUF_STATIC_LIBRARY_DIRS})
  set_property(TARGET PkgConfig::PROTOBUF PROPERTY INTERFACE_LINK_LIBRARIES ${_protobuf})
  # pkg-config orders abseil's archives only with repeats; a rescanned group needs none.
  set(_grpc_archives "")
  set(_grpc_shared "")
  foreach(_name IN LISTS GRPCPP_STATIC_LIBRARIES)
    if(_name MATCHES "^(grpc|gpr|upb|address_sorting|re2|cares|absl_)")
      _lxu_static_archive(${_name} _archive ${GRPCPP_STATIC_LIBRARY_DIRS})
      list(APPEND _grpc_archives ${_archive})
    elseif(NOT _name STREQUAL "protobuf")
      list(APPEND _grpc_shared ${_name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _grpc_archives)
  list(REMOVE_DUPLICATES _grpc_shared)
  list(JOIN _grpc_archives "," _grpc_group)
  set_property(TARGET PkgConfig::GRPCPP PROPERTY INTERFACE_LINK_LIBRARIES
    "$<LINK_GROUP:RESCAN,${_grpc_group}>" PkgConfig::PROTOBUF ${_grpc_shared})
  set_property(TARGET PkgConfig::GRPCPP PROPERTY INTERFACE_LINK_OPTIONS ${GRPCPP_STATIC_LDFLAGS_OTHER})
endif()
