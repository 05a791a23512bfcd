# SPDX-License-Identifier: MIT
# The shipped library carries no symbols and no debug information, and an
# address in it still turns into a source line through its debug link: what
# an integrator does with a crash address that a host reports.
#   cmake -DFORMAT=pe|elf -DTOOL_PREFIX=<binutils prefix, e.g. x86_64-w64-mingw32-> -DLIBRARY=<library>
#         -DDEBUG_FILE=<its debug file> -P CheckDebugFile.cmake
cmake_minimum_required(VERSION 3.25)

function(fail message)
    message(FATAL_ERROR "${LIBRARY}: ${message}")
endfunction()

function(run output)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        list(JOIN ARGN " " command)
        fail("${command} failed (${rc}): ${err}")
    endif()
    set(${output} "${out}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${DEBUG_FILE}")
    fail("no debug file ${DEBUG_FILE}")
endif()

run(symbols ${TOOL_PREFIX}nm "${LIBRARY}")
if(NOT symbols STREQUAL "")
    fail("still has a symbol table")
endif()
run(sections ${TOOL_PREFIX}objdump -h "${LIBRARY}")
if(sections MATCHES " (\\.debug_[a-z_]+) ")
    fail("still has debug information (${CMAKE_MATCH_1})")
endif()
if(NOT sections MATCHES " \\.gnu_debuglink ")
    fail("has no debug link")
endif()

# The address of QuorScanData in the loaded image.
if(FORMAT STREQUAL "pe")
    run(headers ${TOOL_PREFIX}objdump -p "${LIBRARY}")
    string(REGEX MATCH "\nImageBase[ \t]+([0-9a-fA-F]+)" _ "${headers}")
    set(image_base ${CMAKE_MATCH_1})
    string(REGEX MATCH "\n[ \t]*\\[ *([0-9]+)\\] QuorScanData\n" _ "${headers}")
    set(index ${CMAKE_MATCH_1})
    string(REGEX MATCH "\n[ \t]*\\[ *${index}\\] \\+base\\[ *[0-9]+\\] ([0-9a-fA-F]+) Export RVA" _ "${headers}")
    set(rva ${CMAKE_MATCH_1})
    if(image_base STREQUAL "" OR index STREQUAL "" OR rva STREQUAL "")
        fail("no export QuorScanData or no image base in:\n${headers}")
    endif()
    math(EXPR address "0x${image_base} + 0x${rva}" OUTPUT_FORMAT HEXADECIMAL)
elseif(FORMAT STREQUAL "elf")
    # The build id names the library and its debug file alike, e.g. in a core
    # dump or a debuginfod query.
    foreach(file LIBRARY DEBUG_FILE)
        run(notes ${TOOL_PREFIX}readelf -n "${${file}}")
        string(REGEX MATCH "Build ID: ([0-9a-f]+)" _ "${notes}")
        set(build_id_${file} "${CMAKE_MATCH_1}")
    endforeach()
    if(build_id_LIBRARY STREQUAL "" OR NOT build_id_LIBRARY STREQUAL build_id_DEBUG_FILE)
        fail("build id '${build_id_LIBRARY}', its debug file's '${build_id_DEBUG_FILE}'")
    endif()
    run(dynamic ${TOOL_PREFIX}nm -D --defined-only "${LIBRARY}")
    string(REGEX MATCH "(^|\n)([0-9a-f]+) T QuorScanData\n" _ "${dynamic}")
    if(CMAKE_MATCH_2 STREQUAL "")
        fail("no export QuorScanData")
    endif()
    set(address 0x${CMAKE_MATCH_2})
else()
    fail("FORMAT must be pe or elf")
endif()

# Only the debug link leads addr2line to the line: the library has no debug
# information of its own. The path is relative to the source tree.
run(line ${TOOL_PREFIX}addr2line -f -e "${LIBRARY}" ${address})
if(NOT line MATCHES "^QuorScanData\n(\\./)*src/frame/[A-Za-z]+\\.cpp:[1-9][0-9]*\n$")
    fail("address ${address} of QuorScanData gives\n${line}")
endif()
