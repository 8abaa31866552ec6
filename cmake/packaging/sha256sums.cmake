# A CPack pre-build script: writes SHA256SUMS, in the format of sha256sum, of every file that the
# archive will hold, paths relative to its top folder. Runs on the staged files before they are
# packed.
set(_root "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${_root}" "${_root}/*")
list(REMOVE_ITEM _files SHA256SUMS)
list(SORT _files)
set(_sums "")
foreach(_file IN LISTS _files)
  file(SHA256 "${_root}/${_file}" _hash)
  string(APPEND _sums "${_hash}  ${_file}\n")
endforeach()
file(WRITE "${_root}/SHA256SUMS" "${_sums}")
