# What a host integrator takes: the library carrying the project's version,
# shipped stripped with its debug information in a file beside it, built
# reproducibly.

option(QUOR_RELEASE_LIBRARY
       "Ship the shared library: stripped, its debug information in a file beside it, no build paths in it" OFF)
if(QUOR_RELEASE_LIBRARY AND (NOT QUOR_SANITIZE STREQUAL "" OR QUOR_BUILD_FUZZ))
    message(FATAL_ERROR "QUOR_RELEASE_LIBRARY is for trees without sanitizers and fuzzing")
endif()

# ---- One version ------------------------------------------------------------

# Hosts compile against the header, so it carries the numbers itself; they
# must be project()'s.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/quorhttp/quorhttp.h quor_version_lines
     REGEX "^#define QUORHTTP_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set(quor_header_version)
foreach(part MAJOR MINOR PATCH STRING)
    set(value)
    foreach(line IN LISTS quor_version_lines)
        if(line MATCHES "^#define QUORHTTP_VERSION_${part} +\"?([0-9.]+)\"?")
            set(value ${CMAKE_MATCH_1})
        endif()
    endforeach()
    list(APPEND quor_header_version "${value}")
endforeach()
set(quor_project_version ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION})
if(NOT quor_header_version STREQUAL quor_project_version)
    list(JOIN quor_header_version ", " header)
    list(JOIN quor_project_version ", " wanted)
    message(FATAL_ERROR "include/quorhttp/quorhttp.h gives the version (major, minor, patch, string) as "
                        "${header}, project() as ${wanted}")
endif()

if(WIN32)
    # The version resource: file and product version, names.
    enable_language(RC)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/quorhttp.rc.in ${CMAKE_BINARY_DIR}/quorhttp.rc @ONLY)
    target_sources(quorhttp PRIVATE ${CMAKE_BINARY_DIR}/quorhttp.rc)
    # VERSION gives the PE header's image version (major.minor); a link time
    # there would differ between two builds of one commit.
    set_target_properties(quorhttp PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
    target_link_options(quorhttp PRIVATE -Wl,--no-insert-timestamp)
else()
    # The soname carries the major version. The build tree keeps the file name
    # libquorhttp.so, the path that its tests and tools load; the install step
    # lays out the versioned names.
    set(QUOR_SONAME libquorhttp.so.${PROJECT_VERSION_MAJOR})
    set_target_properties(quorhttp PROPERTIES NO_SONAME ON)
    target_link_options(quorhttp PRIVATE -Wl,-soname,${QUOR_SONAME} -Wl,--build-id=sha1)
endif()

# ---- The library as shipped -------------------------------------------------

if(WIN32)
    set(QUOR_DEBUG_FILE_NAME quorhttp.dll.debug)
else()
    set(QUOR_DEBUG_FILE_NAME libquorhttp.so.${PROJECT_VERSION}.debug)
endif()
set(QUOR_DEBUG_FILE ${CMAKE_BINARY_DIR}/${QUOR_DEBUG_FILE_NAME})

if(QUOR_RELEASE_LIBRARY)
    # Debug information whatever the tree's flags, for the debug file; it
    # changes no code.
    target_compile_options(quorobj PRIVATE -g)
    target_link_options(quorhttp PRIVATE -g)
    # Paths in the debug information and in __FILE__ are relative to the source
    # tree, so that the bytes do not depend on where it was checked out or
    # built. The binary directory comes last: GCC tries the last map first,
    # and the tree is usually inside the sources.
    set(quor_prefix_maps -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
    target_compile_options(quorobj PRIVATE ${quor_prefix_maps})
    # Link-time optimisation writes the final debug information at the link.
    target_link_options(quorhttp PRIVATE ${quor_prefix_maps})
    if(WIN32)
        set(quor_strip --strip-all)
    else()
        # Keeps what the dynamic linker needs, as Debian strips libraries.
        set(quor_strip --strip-unneeded)
    endif()
    add_custom_command(TARGET quorhttp POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${quor_strip} -DLIBRARY=$<TARGET_FILE:quorhttp>
                -DDEBUG_FILE=${QUOR_DEBUG_FILE} -P ${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake
        BYPRODUCTS ${QUOR_DEBUG_FILE}
        COMMENT "Moving the debug information of quorhttp into ${QUOR_DEBUG_FILE_NAME}"
        VERBATIM)
endif()

# ---- Tests of the artefacts -------------------------------------------------

if(QUOR_BUILD_TESTS AND QUOR_SANITIZE STREQUAL "" AND (QUOR_TEST_AREAS STREQUAL "" OR "release" IN_LIST QUOR_TEST_AREAS))
    add_subdirectory(tests/release)
endif()
