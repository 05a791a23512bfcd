# SPDX-License-Identifier: MIT
# Every fuzz/<name>.cpp is a libFuzzer target fuzz_<name> over the module's
# sources. Under ctest each one first replays fuzz/regressions/<name>/* and then
# fuzzes for QUOR_FUZZ_SECONDS from the seeds in fuzz/corpus/<name>/.
file(GLOB QUOR_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
math(EXPR QUOR_FUZZ_TIMEOUT "${QUOR_FUZZ_SECONDS} + 300")
# fuzz_llhttp_boundaries compares message boundaries with llhttp, built strict
# from the C sources of Debian's node-llhttp, and digests with libcrypto's SHA-1
# (loaded at run time, tests/support/Sha1.h).
set(QUOR_LLHTTP_SOURCE_DIR /usr/share/llhttp CACHE PATH "llhttp's C sources (Debian package node-llhttp)")
set(QUOR_LLHTTP_INCLUDE_DIR /usr/share/include/llhttp CACHE PATH "llhttp.h (Debian package node-llhttp)")
if(EXISTS ${QUOR_LLHTTP_SOURCE_DIR}/llhttp.c AND EXISTS ${QUOR_LLHTTP_INCLUDE_DIR}/llhttp.h)
    add_library(quor_llhttp STATIC ${QUOR_LLHTTP_SOURCE_DIR}/api.c ${QUOR_LLHTTP_SOURCE_DIR}/http.c
                                   ${QUOR_LLHTTP_SOURCE_DIR}/llhttp.c)
    target_include_directories(quor_llhttp SYSTEM PUBLIC ${QUOR_LLHTTP_INCLUDE_DIR})
    target_compile_definitions(quor_llhttp PUBLIC LLHTTP_STRICT_MODE=1)
endif()
foreach(source IN LISTS QUOR_FUZZ_SOURCES)
    get_filename_component(name ${source} NAME_WE)
    if(name STREQUAL "llhttp_boundaries" AND NOT TARGET quor_llhttp)
        message(WARNING "fuzz_${name} needs llhttp (node-llhttp): not built")
        continue()
    endif()
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE quorcore quortest_support quortest_linked_module quor_warnings)
    if(name STREQUAL "llhttp_boundaries")
        target_link_libraries(fuzz_${name} PRIVATE quor_llhttp)
    endif()
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    # The differential oracles replay their regressions and seeds in make
    # test; their long runs are made by hand (fuzz/README.md), so that a run
    # of the suite never depends on what a random search met.
    set(seconds ${QUOR_FUZZ_SECONDS})
    if(name STREQUAL "cut_invariance" OR name STREQUAL "llhttp_boundaries")
        set(seconds 0)
    endif()
    add_test(NAME fuzz_${name}
             COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-fuzz.sh $<TARGET_FILE:fuzz_${name}> ${name}
                     ${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz-work ${seconds})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT ${QUOR_FUZZ_TIMEOUT} LABELS fuzz)
    # The regression inputs alone, quick to rerun once a fix is in
    # (ctest -R _regressions).
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/fuzz/regressions/${name})
        add_test(NAME fuzz_${name}_regressions
                 COMMAND sh -c "find \"$1\" -type f -print0 | xargs -0 \"$2\" -runs=1" sh
                         ${PROJECT_SOURCE_DIR}/fuzz/regressions/${name} $<TARGET_FILE:fuzz_${name}>)
        set_tests_properties(fuzz_${name}_regressions PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
endforeach()
