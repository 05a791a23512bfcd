# SPDX-License-Identifier: MIT
# Moves the debug information of a linked library into DEBUG_FILE and strips
# the library, leaving it a debug link (the file's name and CRC) by which gdb
# and addr2line find that file beside it.
#   cmake -DOBJCOPY=<objcopy> -DSTRIP=<objcopy strip option> -DLIBRARY=<library>
#         -DDEBUG_FILE=<file> -P SplitDebug.cmake
cmake_minimum_required(VERSION 3.25)

# objcopy stamps a PE file it writes with the time unless this says otherwise.
set(ENV{SOURCE_DATE_EPOCH} 0)

# Both files are written beside and renamed, so that a failed step leaves no
# half-written library behind.
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${LIBRARY} ${DEBUG_FILE}.part COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${DEBUG_FILE}.part ${DEBUG_FILE})
execute_process(COMMAND ${OBJCOPY} ${STRIP} --add-gnu-debuglink=${DEBUG_FILE} ${LIBRARY} ${LIBRARY}.part
                COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${LIBRARY}.part ${LIBRARY})
