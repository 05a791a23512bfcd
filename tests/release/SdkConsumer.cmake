# Builds the consumer project against an installed quorhttp SDK, not the build
# tree, and runs it on the installed library; on Linux also runs the installed
# quorhost.
#   cmake -DCONSUMER_DIR=<tests/release/consumer> -DWORK_DIR=<scratch> -DGENERATOR=<generator>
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
    run(out ${WINE} ${build}/consumer.exe "${bin}")
else()
    file(REAL_PATH ${PREFIX}/lib lib)
    run(out ${build}/consumer "${lib}")
endif()
message(STATUS "${out}")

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
