# SPDX-License-Identifier: MIT
# Builds the example host (examples/host, or the copy that an SDK ships)
# against an installed quorhttp SDK, not the build tree, and runs it on the
# installed library; on Windows also linked without CMake, with the import
# library and with one that dlltool makes from the .def file; on Linux also
# runs the installed quorhost.
#   cmake -DCONSUMER_DIR=<examples/host> -DWORK_DIR=<scratch> -DGENERATOR=<generator>
#         -DVERSION=<x.y.z> (-DINSTALL_FROM=<tree> | -DPREFIX=<unpacked SDK>)
#         [-DTOOLCHAIN=<toolchain file> -DWINE=<wine-run.sh> -DWINEPREFIX=<dir>] [-DSAMPLES=<samples dir>]
#         -P SdkConsumer.cmake
cmake_minimum_required(VERSION 3.25)

function(run output)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    list(JOIN ARGN " " command)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${command} failed (${rc}):\n${out}${err}")
    endif()
    set(${output} "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
if(INSTALL_FROM)
    set(PREFIX ${WORK_DIR}/prefix)
    run(_ ${CMAKE_COMMAND} --install ${INSTALL_FROM} --prefix ${PREFIX})
endif()

set(build ${WORK_DIR}/consumer)
if(TOOLCHAIN)
    # A cross toolchain confines the package search to its own root; the SDK
    # is named directly.
    set(locate -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dquorhttp_DIR=${PREFIX}/lib/cmake/quorhttp)
else()
    set(locate -DCMAKE_PREFIX_PATH=${PREFIX})
endif()
run(_ ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
    -DQUOR_EXPECTED_VERSION=${VERSION} ${locate})
run(_ ${CMAKE_COMMAND} --build ${build})

unset(ENV{QUORHTTP_MODULE})
if(WINE)
    # The installed DLL is found on the search path, as a host would have it.
    string(REGEX REPLACE "/" "\\\\" bin "Z:${PREFIX}/bin")
    set(ENV{WINEPREFIX} ${WINEPREFIX})
    set(ENV{WINEPATH} "${bin}")
    run(out ${WINE} ${build}/host.exe "${bin}")
    message(STATUS "${out}")

    # Without CMake: the toolchain's compiler, the SDK's include directory
    # and either import library.
    include(${TOOLCHAIN})
    set(compiler ${CMAKE_C_COMPILER})
    set(dlltool ${QUOR_MINGW_PREFIX}-dlltool)
    run(_ ${dlltool} -d ${PREFIX}/lib/quorhttp.def -D quorhttp.dll -l ${WORK_DIR}/libquorhttp-def.a)
    foreach(import ${PREFIX}/lib/quorhttp.dll.a ${WORK_DIR}/libquorhttp-def.a)
        get_filename_component(name ${import} NAME_WE)
        run(_ ${compiler} -std=c11 -Wall -Wextra -pedantic -Werror -DQUOR_SDK_VERSION="${VERSION}"
            -I${PREFIX}/include ${CONSUMER_DIR}/host.c ${import} -lversion -o ${WORK_DIR}/host-${name}.exe)
        run(out ${WINE} ${WORK_DIR}/host-${name}.exe "${bin}")
        message(STATUS "linked with ${name}: ${out}")
    endforeach()
else()
    file(REAL_PATH ${PREFIX}/lib lib)
    run(out ${build}/host "${lib}")
    message(STATUS "${out}")
endif()

if(EXISTS ${PREFIX}/bin/quorhost AND SAMPLES)
    run(version ${PREFIX}/bin/quorhost --version)
    string(REPLACE "." "\\." version_pattern ${VERSION})
    if(NOT version MATCHES "(^|[^0-9.])${version_pattern}([^0-9.]|$)")
        message(FATAL_ERROR "the installed quorhost gives no version ${VERSION}:\n${version}")
    endif()
    run(replay ${PREFIX}/bin/quorhost replay ${SAMPLES}/demo.pcap --policy ${SAMPLES}/demo-policy.json
        --summary-only --no-timing --no-progress)
    if(NOT replay MATCHES "^quorhost: replaying demo\\.pcap through libquorhttp\\.so\\.[0-9]+,")
        message(FATAL_ERROR "the installed quorhost did not replay through the installed module:\n${replay}")
    endif()
    message(STATUS "the installed quorhost replays through the installed module")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
