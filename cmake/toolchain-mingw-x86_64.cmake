# 64-bit Windows (the test build that runs under wine64) with Debian's mingw-w64 (posix threads flavour: std::thread and friends work).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QORN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QORN_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QORN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Header-only packages of the build machine serve the target as well.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/win32-packages CACHE PATH "")
