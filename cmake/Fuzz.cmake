# Every fuzz/<name>.cpp is a libFuzzer target fuzz_<name> over the module's
# sources. Under ctest each one first replays fuzz/regressions/<name>/* and then
# fuzzes for QUOR_FUZZ_SECONDS from the seeds in fuzz/corpus/<name>/.
file(GLOB QUOR_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
math(EXPR QUOR_FUZZ_TIMEOUT "${QUOR_FUZZ_SECONDS} + 300")
foreach(source IN LISTS QUOR_FUZZ_SOURCES)
    get_filename_component(name ${source} NAME_WE)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE quorcore quortest_support quor_warnings)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_test(NAME fuzz_${name}
             COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-fuzz.sh $<TARGET_FILE:fuzz_${name}> ${name}
                     ${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz-work ${QUOR_FUZZ_SECONDS})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT ${QUOR_FUZZ_TIMEOUT} LABELS fuzz)
endforeach()
