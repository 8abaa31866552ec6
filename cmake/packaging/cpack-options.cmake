# Read by CPack for each generator (CPACK_PROJECT_CONFIG_FILE): the Debian package has the programs
# and their documents; the archives have everything, the host SDK included, and a SHA256SUMS.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_LXU_DEB_PROJECTS}")
else()
  set(CPACK_PRE_BUILD_SCRIPTS "${CPACK_LXU_SHA256SUMS_SCRIPT}")
endif()
