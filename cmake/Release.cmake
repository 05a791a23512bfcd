# What a host integrator takes: the library carrying the project's version,
# shipped stripped with its debug information in a file beside it, built
# reproducibly, and an SDK laid out by `cmake --install` and packed by CPack
# (a ZIP of the Windows SDK, a Debian package of the Linux library and
# quorhost).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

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

# ---- The SDK: cmake --install -----------------------------------------------

install(FILES ${PROJECT_SOURCE_DIR}/include/quorhttp/quorhttp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorhttp)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md ${PROJECT_SOURCE_DIR}/docs/SDK.md
              ${PROJECT_SOURCE_DIR}/docs/quorhost.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(QUOR_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorhttp)

if(WIN32)
    # The DLL with its debug file beside it, where the debug link finds it; the
    # import library and the .def file, from which MSVC's lib.exe makes a .lib.
    install(PROGRAMS $<TARGET_FILE:quorhttp> DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES $<TARGET_LINKER_FILE:quorhttp> ${PROJECT_SOURCE_DIR}/cmake/quorhttp.def
            DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(QUOR_RELEASE_LIBRARY)
        install(FILES ${QUOR_DEBUG_FILE} DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
    set(QUOR_SDK_WINDOWS TRUE)
    set(QUOR_CONFIG_LOCATION ${CMAKE_INSTALL_BINDIR}/quorhttp.dll)
    set(QUOR_CONFIG_PROPERTIES
        "IMPORTED_IMPLIB \"\${PACKAGE_PREFIX_DIR}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_LINKER_FILE_NAME:quorhttp>\"")
else()
    # libquorhttp.so.X.Y.Z, the soname's link to it for the loader and the
    # unversioned one for the linker.
    set(quor_real_name libquorhttp.so.${PROJECT_VERSION})
    install(PROGRAMS $<TARGET_FILE:quorhttp> DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME ${quor_real_name})
    set(quor_links ${CMAKE_BINARY_DIR}/sdk-links)
    file(MAKE_DIRECTORY ${quor_links})
    file(CREATE_LINK ${quor_real_name} ${quor_links}/${QUOR_SONAME} SYMBOLIC)
    file(CREATE_LINK ${QUOR_SONAME} ${quor_links}/libquorhttp.so SYMBOLIC)
    install(FILES ${quor_links}/${QUOR_SONAME} ${quor_links}/libquorhttp.so DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(QUOR_RELEASE_LIBRARY)
        install(FILES ${QUOR_DEBUG_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
    set(QUOR_SDK_WINDOWS FALSE)
    set(QUOR_CONFIG_LOCATION ${CMAKE_INSTALL_LIBDIR}/${quor_real_name})
    set(QUOR_CONFIG_PROPERTIES "IMPORTED_SONAME \"${QUOR_SONAME}\"")

    if(TARGET quorhost)
        # quorhost finds its module by a path fixed at build time; the command
        # in bin/ hands it the installed one.
        install(TARGETS quorhost RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorhttp)
        file(RELATIVE_PATH QUOR_BIN_TO_PREFIX /${CMAKE_INSTALL_BINDIR} /)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/quorhost.sh.in ${CMAKE_BINARY_DIR}/quorhost.sh @ONLY)
        install(PROGRAMS ${CMAKE_BINARY_DIR}/quorhost.sh DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME quorhost)
        if(TARGET quorhost-man)
            install(FILES ${CMAKE_BINARY_DIR}/man/quorhost.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
        endif()
        # Where bash-completion loads a command's completion from, on first use.
        install(FILES ${PROJECT_SOURCE_DIR}/tools/quorhost/quorhost.bash-completion
                DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorhost)
    endif()
endif()

# find_package(quorhttp) gives quorhttp::quorhttp; the config file finds the
# prefix from its own place, so the SDK can be unpacked anywhere.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorhttpConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/sdk-config/quorhttpConfig.cmake.gen
                              INSTALL_DESTINATION ${QUOR_CONFIG_DIR})
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/sdk-config/quorhttpConfig.cmake
     INPUT ${CMAKE_BINARY_DIR}/sdk-config/quorhttpConfig.cmake.gen)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk-config/quorhttpConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sdk-config/quorhttpConfig.cmake
              ${CMAKE_BINARY_DIR}/sdk-config/quorhttpConfigVersion.cmake
        DESTINATION ${QUOR_CONFIG_DIR})

# ---- Packages: cpack in a release tree (make dist) --------------------------

if(QUOR_RELEASE_LIBRARY)
    set(CPACK_PACKAGE_NAME quorhttp)
    set(CPACK_PACKAGE_VENDOR quorhttp)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP protocol-handler module for a traffic-inspection host engine")
    set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
    # Strips quorhost, the one program installed as a target; the library is
    # installed as the file the tests ran on, already stripped.
    set(CPACK_STRIP_FILES ON)
    if(WIN32)
        set(CPACK_GENERATOR ZIP)
        set(CPACK_PACKAGE_FILE_NAME quorhttp-${PROJECT_VERSION}-windows-x64-sdk)
    else()
        set(CPACK_GENERATOR DEB)
        set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
        set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
        set(CPACK_DEBIAN_PACKAGE_SECTION libs)
        set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quorhttp maintainers <maintainers@quorhttp.invalid>")
        # The summary is the first line; this follows it.
        set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The module as a shared library with its debug file, header and CMake
package, and quorhost, the reference host that replays captures through it.")
        # Dependencies from dpkg-shlibdeps; a shlibs file for packages built
        # against the library, and ldconfig when it is installed or removed.
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
        set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
        set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    endif()
    include(CPack)
endif()

# ---- Tests of the artefacts -------------------------------------------------

if(QUOR_BUILD_TESTS AND QUOR_SANITIZE STREQUAL "" AND (QUOR_TEST_AREAS STREQUAL "" OR "release" IN_LIST QUOR_TEST_AREAS))
    add_subdirectory(tests/release)
endif()
