# Cross-builds for 64-bit Windows with Debian's MinGW-w64 compilers of the
# POSIX thread model (std::thread and friends need it). Test programs run
# under Wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_telvo_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_telvo_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_telvo_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_telvo_mingw}-windres)

# Only the cross sysroot is searched for libraries, headers and packages;
# packages outside it (libcurl built for Windows) are named by <Package>_DIR.
set(CMAKE_FIND_ROOT_PATH /usr/${_telvo_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TELVO_WINE NAMES wine wine64)
if(TELVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TELVO_WINE})
endif()
