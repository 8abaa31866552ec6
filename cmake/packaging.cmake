# The release packages that scripts/release.sh makes with CPack in each preset's build tree, and the
# host SDK as a CMake package (find_package(LxuHost CONFIG), then link LxuHost::lxu_host).
# Install components: programs (Linux: with their manual pages); doc (Linux: copyright, changelog,
# the nginx sample; Windows: README.txt); sdk (host_server.h and the headers it includes, lxu_host
# and the project libraries it links, update_message.proto, the package files).
include(CMakePackageConfigHelpers)

set(LXU_PACKAGE_CONTACT "LxUpdater maintainers <maintainers@lxupdater.invalid>" CACHE STRING
  "Maintainer of the release packages (name <address>)")

if(WIN32)
  # lxupdater.exe stays alone at the top of the archive.
  set(_sdk sdk/)
  set(_sdk_deps ${PROJECT_SOURCE_DIR}/cmake/windows-deps.cmake)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(_platform win32)
  else()
    set(_platform win64)
  endif()
else()
  set(_sdk "")
  set(_sdk_deps ${PROJECT_SOURCE_DIR}/cmake/linux-deps.cmake)
  set(_platform linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(_sdk_cmake ${_sdk}lib/cmake/LxuHost)
set(LXU_ARCHIVE_NAME lxupdater-${PROJECT_VERSION}-${_platform})

# The host SDK. Its targets keep the names and the link graph of the build; their libraries are
# found by the same helper that the build uses (cmake/linux-deps.cmake or cmake/windows-deps.cmake).
install(TARGETS lxu_host lxu_ipc_proto lxu_model lxu_utils lxu_base lxu_logger lxu_platform
  EXPORT LxuHostTargets
  ARCHIVE DESTINATION ${_sdk}lib COMPONENT sdk
  INCLUDES DESTINATION ${_sdk}include)
install(EXPORT LxuHostTargets NAMESPACE LxuHost:: DESTINATION ${_sdk_cmake} COMPONENT sdk)
# host_server.h and what it includes, in the folders they are included from.
install(FILES tools/host/host_server.h DESTINATION ${_sdk}include/host COMPONENT sdk)
install(FILES src/model/host_messages.h DESTINATION ${_sdk}include/model COMPONENT sdk)
install(FILES src/base/error.h src/base/json.h DESTINATION ${_sdk}include/base COMPONENT sdk)
install(FILES src/infrastructure/ipc/grpc/update_message.proto DESTINATION ${_sdk}share/lxu-host
  COMPONENT sdk)
get_filename_component(LXU_SDK_DEPS_NAME ${_sdk_deps} NAME)
configure_file(cmake/packaging/LxuHostConfig.cmake.in ${PROJECT_BINARY_DIR}/LxuHostConfig.cmake
  @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LxuHostConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/LxuHostConfig.cmake
  ${PROJECT_BINARY_DIR}/LxuHostConfigVersion.cmake ${_sdk_deps} DESTINATION ${_sdk_cmake} COMPONENT sdk)
if(WIN32)
  # A Windows host builds with the same toolchain and the same static libraries as lxupdater.exe.
  install(FILES cmake/toolchains/mingw-common.cmake
    cmake/toolchains/mingw-${CMAKE_SYSTEM_PROCESSOR}.cmake DESTINATION ${_sdk}toolchains COMPONENT sdk)
endif()

# The documents.
if(WIN32)
  configure_file(cmake/packaging/README.txt.in README.txt @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT doc)
else()
  # Debian wants a changelog, compressed with gzip -9n, beside the copyright file.
  string(TIMESTAMP LXU_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(cmake/packaging/changelog.in changelog @ONLY)
  execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES cmake/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION share/doc/lxupdater COMPONENT doc)
  # A manual page for each program in bin, compressed the same way, in the programs' component:
  # a page belongs with its program. Editing a page configures the build again.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man1)
  foreach(_program lxupdater launcher lxu-publish lxu-server lxu-host)
    if(NOT TARGET ${_program})
      continue()
    endif()
    set(_page ${PROJECT_SOURCE_DIR}/doc/man/${_program}.1)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_page})
    execute_process(COMMAND gzip -9nc ${_page}
      OUTPUT_FILE ${PROJECT_BINARY_DIR}/man1/${_program}.1.gz COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${PROJECT_BINARY_DIR}/man1/${_program}.1.gz DESTINATION share/man/man1
      COMPONENT programs)
  endforeach()
endif()

# CPack: a zip on Windows; a Debian package and a tar.gz on Linux.
set(CPACK_PACKAGE_NAME lxupdater)
set(CPACK_PACKAGE_VENDOR LxUpdater)
set(CPACK_PACKAGE_CONTACT ${LXU_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps an installed desktop application up to date")
set(CPACK_PACKAGE_DESCRIPTION "\
LxUpdater is started by the application that it updates (the host). It asks
the host for the installed version, queries an update server, downloads and
verifies per-file packages and replaces the files with backups and a journal
that can roll back, or stores the plan for a later run. It supervises the host
over a local socket or gRPC channel.
.
The package also holds lxu-publish and lxu-server (publishing and serving
releases), lxu-host (a reference host) and launcher (starts the program that
launcher.json names).")
set(CPACK_PACKAGE_FILE_NAME ${LXU_ARCHIVE_NAME})
# Per generator: what goes into the Debian package, and the SHA256SUMS of the archives.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/packaging/cpack-options.cmake)
set(CPACK_LXU_SHA256SUMS_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/packaging/sha256sums.cmake)
set(CPACK_LXU_DEB_PROJECTS
  "${PROJECT_BINARY_DIR};LxUpdater;programs;/;${PROJECT_BINARY_DIR};LxUpdater;doc;/")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
  # The build keeps its debug information; the packages do not.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
