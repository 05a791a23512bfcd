# SPDX-License-Identifier: MIT
# Builds the shared library once more, from a copy of the sources in another
# directory into another tree with the first tree's settings, and compares
# the shipped files byte for byte with the first tree's.
#   cmake -DSOURCE_DIR=<sources> -DBINARY_DIR=<first tree> -DWORK_DIR=<scratch> -DGENERATOR=<generator>
#         -DSETTINGS=<initial cache of the first tree> [-DTOOLCHAIN=<toolchain file, relative to the sources if inside>]
#         -DFILES=<file names in both trees> -P Reproducible.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "${command} failed (${rc}):\n${out}")
    endif()
endfunction()

# Other names and another depth than the first tree's, so that a path that
# leaks into the output shows.
set(sources ${WORK_DIR}/checkout/elsewhere/quorhttp)
set(tree ${WORK_DIR}/tree-2)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${sources})

# The tracked top level without build trees and packages.
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(entry IN LISTS entries)
    set(path ${SOURCE_DIR}/${entry})
    cmake_path(IS_PREFIX path "${BINARY_DIR}" holds_tree)
    if(entry MATCHES "^(\\.|build$|dist$)" OR holds_tree)
        continue()
    endif()
    file(COPY ${path} DESTINATION ${sources})
endforeach()

set(toolchain)
if(TOOLCHAIN)
    cmake_path(ABSOLUTE_PATH TOOLCHAIN BASE_DIRECTORY ${sources})
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
string(TIMESTAMP start "%s")
run(${CMAKE_COMMAND} -S ${sources} -B ${tree} -G ${GENERATOR} -C ${SETTINGS} ${toolchain}
    -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=OFF)
run(${CMAKE_COMMAND} --build ${tree} --target quorhttp)
string(TIMESTAMP end "%s")
math(EXPR seconds "${end} - ${start}")

set(differ)
foreach(name IN LISTS FILES)
    file(SHA256 ${BINARY_DIR}/${name} first)
    file(SHA256 ${tree}/${name} second)
    message(STATUS "${name}: ${first}")
    if(NOT first STREQUAL second)
        list(APPEND differ ${name})
    endif()
endforeach()
if(differ)
    message(FATAL_ERROR "a second build differs in ${differ}; it is kept in ${tree}")
endif()
message(STATUS "the second build, in ${seconds} s, gives the same bytes")
file(REMOVE_RECURSE ${WORK_DIR})
