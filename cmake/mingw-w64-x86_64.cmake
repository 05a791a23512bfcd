# SPDX-License-Identifier: MIT
# Cross build of the Windows DLL and its tests with Debian's MinGW-w64 (posix
# thread model, for std::thread and std::mutex); tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUOR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUOR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUOR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUOR_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${QUOR_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${QUOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every binary carries its own C++ runtime and winpthread, so it needs only
# system DLLs: the host loads the module without a MinGW runtime beside it, and
# wine runs the tests without a DLL search path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
