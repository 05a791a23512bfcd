# SPDX-License-Identifier: MIT
# What a host integrator takes: the library carrying the project's version,
# shipped stripped with its debug information in a file beside it, built
# reproducibly and hardened, and an SDK laid out by `cmake --install` and
# packed by CPack: a ZIP of the Windows SDK, and Debian packages of the Linux
# library, its development files, quorhost and their debug files.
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
        # Keeps what the dynamic linker needs, as Debian strips libraries,
        # less the compilers' names; one argument, split by SplitDebug.cmake.
        set(quor_strip --strip-unneeded$<SEMICOLON>--remove-section=.comment)
    endif()
    add_custom_command(TARGET quorhttp POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${quor_strip} -DLIBRARY=$<TARGET_FILE:quorhttp>
                -DDEBUG_FILE=${QUOR_DEBUG_FILE} -P ${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake
        BYPRODUCTS ${QUOR_DEBUG_FILE}
        COMMENT "Moving the debug information of quorhttp into ${QUOR_DEBUG_FILE_NAME}"
        VERBATIM)
endif()

# ---- Hardening of the shipped Linux binaries --------------------------------

# What Debian builds its packages with (dpkg-buildflags, hardening=+all):
# checked buffer functions, stack canaries and clash probes, and relocations
# read-only and bound at load. Fortification needs optimisation, which a debug
# configuration has not.
if(QUOR_RELEASE_LIBRARY AND NOT WIN32)
    set(quor_hardening_code -fstack-protector-strong -fstack-clash-protection)
    set(quor_hardening_compile "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>" ${quor_hardening_code})
    # Link-time optimisation generates the code at the link, which takes them too.
    set(quor_hardening_link ${quor_hardening_code} -Wl,-z,relro -Wl,-z,now)
    foreach(target quorobj quorhost_host quorhost)
        if(TARGET ${target})
            target_compile_options(${target} PRIVATE ${quor_hardening_compile})
        endif()
    endforeach()
    foreach(target quorhttp quorhost)
        if(TARGET ${target})
            target_link_options(${target} PRIVATE ${quor_hardening_link})
        endif()
    endforeach()
endif()

# ---- The SDK: cmake --install -----------------------------------------------

# Each file belongs to a component, and on Linux each component is a Debian
# package: Runtime libquorhttp1 (the library under its soname, nothing else),
# Development libquorhttp-dev (header, the link for the linker, the CMake
# package, the example host), Tool quorhost, and the debug files of the
# library and of quorhost under /usr/lib/debug/.build-id, where gdb finds
# them by the build id. The Windows SDK is one ZIP of all of them.
set(QUOR_PACKAGE_RUNTIME libquorhttp${PROJECT_VERSION_MAJOR})
set(QUOR_PACKAGE_DEVELOPMENT libquorhttp-dev)
set(QUOR_PACKAGE_TOOL quorhost)
if(WIN32)
    # The ZIP's top level: what someone who has only the ZIP reads first.
    install(FILES ${PROJECT_SOURCE_DIR}/sdk/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT Development)
    set(quor_doc_runtime ${CMAKE_INSTALL_DATADIR}/doc/quorhttp)
    set(quor_doc_development ${quor_doc_runtime})
    set(quor_examples examples)
else()
    # Debian's place of a package's documents, copyright and changelog.
    set(quor_doc_runtime ${CMAKE_INSTALL_DATADIR}/doc/${QUOR_PACKAGE_RUNTIME})
    set(quor_doc_development ${CMAKE_INSTALL_DATADIR}/doc/${QUOR_PACKAGE_DEVELOPMENT})
    set(quor_doc_tool ${CMAKE_INSTALL_DATADIR}/doc/${QUOR_PACKAGE_TOOL})
    set(quor_examples ${quor_doc_development}/examples)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/quorhttp/quorhttp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorhttp
        COMPONENT Development)
# The integrator's notes, the example host, and the message table with which
# a trace is turned into text.
install(FILES ${PROJECT_SOURCE_DIR}/docs/SDK.md ${PROJECT_SOURCE_DIR}/src/trace/TraceMessageTable.h
        DESTINATION ${quor_doc_development} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/examples/host/host.c ${PROJECT_SOURCE_DIR}/examples/host/CMakeLists.txt
        DESTINATION ${quor_examples}/host COMPONENT Development)
set(QUOR_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorhttp)

if(WIN32)
    # The DLL with its debug file beside it, where the debug link finds it; the
    # import library and the .def file, from which MSVC's lib.exe makes a .lib.
    install(PROGRAMS $<TARGET_FILE:quorhttp> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    install(FILES $<TARGET_LINKER_FILE:quorhttp> ${PROJECT_SOURCE_DIR}/cmake/quorhttp.def
            DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
    if(QUOR_RELEASE_LIBRARY)
        install(FILES ${QUOR_DEBUG_FILE} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT RuntimeDebug)
    endif()
    set(QUOR_SDK_WINDOWS TRUE)
    set(QUOR_CONFIG_LOCATION ${CMAKE_INSTALL_BINDIR}/quorhttp.dll)
    set(QUOR_CONFIG_PROPERTIES
        "IMPORTED_IMPLIB \"\${PACKAGE_PREFIX_DIR}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_LINKER_FILE_NAME:quorhttp>\"")
else()
    # libquorhttp.so.X.Y.Z and the soname's link to it for the loader; the
    # unversioned link for the linker. A shared library is not a program: 0644.
    set(quor_real_name libquorhttp.so.${PROJECT_VERSION})
    install(FILES $<TARGET_FILE:quorhttp> DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME ${quor_real_name}
            COMPONENT Runtime)
    set(quor_links ${CMAKE_BINARY_DIR}/sdk-links)
    file(MAKE_DIRECTORY ${quor_links})
    file(CREATE_LINK ${quor_real_name} ${quor_links}/${QUOR_SONAME} SYMBOLIC)
    file(CREATE_LINK ${QUOR_SONAME} ${quor_links}/libquorhttp.so SYMBOLIC)
    install(FILES ${quor_links}/${QUOR_SONAME} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
    install(FILES ${quor_links}/libquorhttp.so DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
    set(quor_debug_components)
    if(QUOR_RELEASE_LIBRARY)
        # The debug file, named by the build id that it shares with the library.
        install(CODE "
            execute_process(COMMAND \"${CMAKE_READELF}\" -n \"${QUOR_DEBUG_FILE}\" OUTPUT_VARIABLE notes
                            COMMAND_ERROR_IS_FATAL ANY)
            if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
                message(FATAL_ERROR \"${QUOR_DEBUG_FILE} has no build id\")
            endif()
            file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\"
                 TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
                 RENAME \"\${CMAKE_MATCH_2}.debug\" FILES \"${QUOR_DEBUG_FILE}\")"
            COMPONENT RuntimeDebug)
        list(APPEND quor_debug_components RuntimeDebug)
    endif()
    set(QUOR_SDK_WINDOWS FALSE)
    set(QUOR_CONFIG_LOCATION ${CMAKE_INSTALL_LIBDIR}/${quor_real_name})
    set(QUOR_CONFIG_PROPERTIES "IMPORTED_SONAME \"${QUOR_SONAME}\"")

    if(TARGET quorhost)
        # quorhost finds its module by a path fixed at build time; the command
        # in bin/ hands it the installed one.
        install(TARGETS quorhost RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorhttp COMPONENT Tool)
        # Stripped as Debian strips, less the compilers' names too.
        install(CODE "
            if(CMAKE_INSTALL_DO_STRIP)
                execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/quorhttp/quorhost\"
                                COMMAND_ERROR_IS_FATAL ANY)
            endif()"
            COMPONENT Tool)
        file(RELATIVE_PATH QUOR_BIN_TO_PREFIX /${CMAKE_INSTALL_BINDIR} /)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/quorhost.sh.in ${CMAKE_BINARY_DIR}/quorhost.sh @ONLY)
        install(PROGRAMS ${CMAKE_BINARY_DIR}/quorhost.sh DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME quorhost
                COMPONENT Tool)
        if(TARGET quorhost-man)
            install(FILES ${CMAKE_BINARY_DIR}/man/quorhost.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tool)
        endif()
        # Where bash-completion loads a command's completion from, on first use.
        install(FILES ${PROJECT_SOURCE_DIR}/tools/quorhost/quorhost.bash-completion
                DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorhost COMPONENT Tool)
        install(FILES ${PROJECT_SOURCE_DIR}/docs/quorhost.md DESTINATION ${quor_doc_tool} COMPONENT Tool)
        if(QUOR_RELEASE_LIBRARY)
            # The installed program is stripped (CPACK_STRIP_FILES); its debug
            # information goes under its build id, compressed as Debian's are.
            install(CODE "
                set(program \"$<TARGET_FILE:quorhost>\")
                execute_process(COMMAND \"${CMAKE_READELF}\" -n \"\${program}\" OUTPUT_VARIABLE notes
                                COMMAND_ERROR_IS_FATAL ANY)
                if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
                    message(FATAL_ERROR \"\${program} has no build id\")
                endif()
                set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\")
                file(MAKE_DIRECTORY \"\${dir}\")
                message(STATUS \"Installing: \${dir}/\${CMAKE_MATCH_2}.debug\")
                execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug --compress-debug-sections
                                        \"\${program}\" \"\${dir}/\${CMAKE_MATCH_2}.debug\" COMMAND_ERROR_IS_FATAL ANY)
                file(CHMOD \"\${dir}/\${CMAKE_MATCH_2}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
                COMPONENT ToolDebug)
            list(APPEND quor_debug_components ToolDebug)
        endif()
    endif()

    # Every package carries the licence as Debian's copyright file and the
    # changelog, whose top entry is this version.
    set(quor_changelog ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quor_changelog})
    file(STRINGS ${quor_changelog} quor_changelog_top LIMIT_COUNT 1)
    if(NOT quor_changelog_top MATCHES "^quorhttp \\(${PROJECT_VERSION}\\) ")
        message(FATAL_ERROR "packaging/debian/changelog begins with '${quor_changelog_top}', not version ${PROJECT_VERSION}")
    endif()
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/debian)
    execute_process(COMMAND gzip -9 -n -c ${quor_changelog} OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.gz
                    COMMAND_ERROR_IS_FATAL ANY)
    set(quor_package_docs Runtime ${quor_doc_runtime} Development ${quor_doc_development})
    if(TARGET quorhost)
        list(APPEND quor_package_docs Tool ${quor_doc_tool})
    endif()
    foreach(component IN LISTS quor_debug_components)
        string(REGEX REPLACE "Debug$" "" owner ${component})
        string(TOUPPER ${owner} owner)
        list(APPEND quor_package_docs ${component} ${CMAKE_INSTALL_DATADIR}/doc/${QUOR_PACKAGE_${owner}}-dbgsym)
    endforeach()
    while(quor_package_docs)
        list(POP_FRONT quor_package_docs component directory)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
                DESTINATION ${directory} COMPONENT ${component})
    endwhile()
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
        DESTINATION ${QUOR_CONFIG_DIR} COMPONENT Development)

# ---- Packages: cpack in a release tree (make dist) --------------------------

if(QUOR_RELEASE_LIBRARY)
    set(CPACK_PACKAGE_NAME quorhttp)
    set(CPACK_PACKAGE_VENDOR quorhttp)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
    set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
    # Strips quorhost, the one program installed as a target; the library is
    # installed as the file the tests ran on, already stripped.
    set(CPACK_STRIP_FILES ON)
    if(WIN32)
        set(CPACK_GENERATOR ZIP)
        set(CPACK_PACKAGE_FILE_NAME quorhttp-${PROJECT_VERSION}-windows-x64-sdk)
    else()
        # cpack's Debian generator, from this tree whose tests ran on the very
        # files packed (no second build); see packaging/debian/.
        set(CPACK_GENERATOR DEB)
        set(CPACK_DEB_COMPONENT_INSTALL ON)
        set(CPACK_COMPONENTS_ALL Runtime Development)
        if(TARGET quorhost)
            list(APPEND CPACK_COMPONENTS_ALL Tool)
        endif()
        list(APPEND CPACK_COMPONENTS_ALL ${quor_debug_components})
        set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
        set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
        set(CPACK_DEBIAN_PACKAGE_SOURCE quorhttp)
        set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quorhttp maintainers <maintainers@quorhttp.invalid>")
        set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
        set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
        set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                       WORLD_READ WORLD_EXECUTE)
        set(quor_exact "(= ${PROJECT_VERSION})")
        set(quor_about "quorhttp is an HTTP protocol-handler module: a traffic-inspection host feeds it
both directions of each TCP connection, and it tells HTTP from other
streams, parses them into transactions, hands the host scan records and
turns the host's verdicts into results, replacement data or a reset.")

        set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QUOR_PACKAGE_RUNTIME})
        set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
        set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "HTTP protocol-handler module for traffic inspection
${quor_about}

This package holds the shared library that a host loads.")
        # cpack would find the library's dependencies with dpkg-shlibdeps, and
        # then call ldconfig from maintainer scripts, which Debian does with a
        # trigger; the dependencies are found when cpack runs instead
        # (DebianPackage.cmake), the shlibs file and the trigger come from here.
        set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
        file(WRITE ${CMAKE_BINARY_DIR}/debian/runtime/shlibs
             "libquorhttp ${PROJECT_VERSION_MAJOR} ${QUOR_PACKAGE_RUNTIME} (>= ${PROJECT_VERSION})\n")
        file(WRITE ${CMAKE_BINARY_DIR}/debian/runtime/triggers "activate-noawait ldconfig\n")
        # The symbols file names the version that brought each export, so
        # that a package built against the library depends on what it uses:
        # every function of the header (CheckExports.cmake holds the library
        # to them), all there since 1.0.0.
        file(STRINGS ${PROJECT_SOURCE_DIR}/include/quorhttp/quorhttp.h quor_exports REGEX "^QUOR_API ")
        set(quor_symbols "libquorhttp.so.${PROJECT_VERSION_MAJOR} ${QUOR_PACKAGE_RUNTIME} #MINVER#\n")
        string(APPEND quor_symbols "* Build-Depends-Package: ${QUOR_PACKAGE_DEVELOPMENT}\n")
        foreach(line IN LISTS quor_exports)
            if(line MATCHES "[ *](Quor[A-Za-z0-9]+)\\(")
                string(APPEND quor_symbols " ${CMAKE_MATCH_1}@Base 1.0.0\n")
            endif()
        endforeach()
        file(WRITE ${CMAKE_BINARY_DIR}/debian/runtime/symbols "${quor_symbols}")
        set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/runtime/shlibs
                                                       ${CMAKE_BINARY_DIR}/debian/runtime/symbols
                                                       ${CMAKE_BINARY_DIR}/debian/runtime/triggers)
        set(CPACK_QUOR_RUNTIME_LIBRARY ${CMAKE_BINARY_DIR}/libquorhttp.so)

        set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QUOR_PACKAGE_DEVELOPMENT})
        set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
        set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${QUOR_PACKAGE_RUNTIME} ${quor_exact}")
        set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "HTTP protocol-handler module for traffic inspection (development files)
${quor_about}

This package holds what a host is built with: the C header, the link to the
library, the CMake package (find_package(quorhttp)), the integrator's notes
and an example host in C.")

        set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${QUOR_PACKAGE_TOOL})
        set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
        set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
        # It loads the library at run time, which dpkg-shlibdeps does not see.
        set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${QUOR_PACKAGE_RUNTIME} ${quor_exact}")
        set(CPACK_DEBIAN_TOOL_DESCRIPTION "reference host of the quorhttp HTTP protocol-handler module
${quor_about}

quorhost plays that host: quorhost replay feeds the TCP connections of pcap
and pcapng captures through the module and reports every scan, verdict and
result; quorhost relay puts the module inline on live TCP connections in
front of one server.")

        foreach(owner RUNTIME TOOL)
            set(CPACK_DEBIAN_${owner}DEBUG_PACKAGE_NAME ${QUOR_PACKAGE_${owner}}-dbgsym)
            set(CPACK_DEBIAN_${owner}DEBUG_PACKAGE_SECTION debug)
            set(CPACK_DEBIAN_${owner}DEBUG_PACKAGE_DEPENDS "${QUOR_PACKAGE_${owner}} ${quor_exact}")
            set(CPACK_DEBIAN_${owner}DEBUG_DESCRIPTION "debug symbols for ${QUOR_PACKAGE_${owner}}
The debug information of the ${QUOR_PACKAGE_${owner}} package, under the build id
that the stripped binary carries, where gdb and addr2line find it.")
        endforeach()
        set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/DebianPackage.cmake)
    endif()
    include(CPack)
endif()

# ---- Tests of the artefacts -------------------------------------------------

if(QUOR_BUILD_TESTS AND QUOR_SANITIZE STREQUAL "" AND (QUOR_TEST_AREAS STREQUAL "" OR "release" IN_LIST QUOR_TEST_AREAS))
    add_subdirectory(tests/release)
endif()
