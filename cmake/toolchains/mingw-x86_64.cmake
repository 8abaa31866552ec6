# 64-bit Windows: the same code as the release, built so that 64-bit Wine can run its tests.
set(LXU_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
