# SPDX-License-Identifier: MIT
# Every bench/<name>.cpp is a Google Benchmark program bench_<name>; a file
# without its own main gets the library's.
find_package(benchmark REQUIRED)
file(GLOB QUOR_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
foreach(source IN LISTS QUOR_BENCH_SOURCES)
    get_filename_component(name ${source} NAME_WE)
    add_executable(bench_${name} ${source})
    target_link_libraries(bench_${name} PRIVATE quorcore benchmark::benchmark benchmark::benchmark_main quor_warnings)
    if(TARGET quortest_support)
        target_link_libraries(bench_${name} PRIVATE quortest_support)
    endif()
    set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    # Measure the code the shared library ships.
    if(QUOR_LTO)
        target_link_options(bench_${name} PRIVATE -flto=auto)
    endif()
endforeach()

# bench_trace_bench sets the shared object against one built from the same
# sources with every trace point compiled out (QUORHTTP_TRACE=0).
if(TARGET bench_trace_bench)
    add_library(quorobj_notrace OBJECT ${QUOR_MODULE_SOURCES} ${QUOR_PLATFORM_SOURCES})
    target_include_directories(quorobj_notrace PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(quorobj_notrace PUBLIC QUORHTTP_BUILDING QUORHTTP_TRACE=0)
    target_compile_options(quorobj_notrace PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
    target_link_libraries(quorobj_notrace PRIVATE quor_warnings)
    add_library(quorhttp_notrace SHARED $<TARGET_OBJECTS:quorobj_notrace>)
    target_link_libraries(quorhttp_notrace PRIVATE ${QUOR_SYSTEM_LIBRARIES})
    target_link_options(quorhttp_notrace PRIVATE -Wl,--version-script=${QUOR_VERSION_SCRIPT})
    if(QUOR_LTO)
        target_compile_options(quorobj_notrace PRIVATE -flto=auto -ffat-lto-objects)
        target_link_options(quorhttp_notrace PRIVATE -flto=auto)
    endif()
    set_target_properties(quorhttp_notrace PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_compile_definitions(bench_trace_bench PRIVATE QUOR_BENCH_TRACED_MODULE="$<TARGET_FILE:quorhttp>"
                                                         QUOR_BENCH_UNTRACED_MODULE="$<TARGET_FILE:quorhttp_notrace>")
    target_link_libraries(bench_trace_bench PRIVATE ${CMAKE_DL_LIBS})
    add_dependencies(bench_trace_bench quorhttp quorhttp_notrace)
endif()
