# SPDX-License-Identifier: MIT
# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): the dependencies
# of the runtime package, which dpkg-shlibdeps finds in the library itself.
# cpack would run it too, but would then also call ldconfig from maintainer
# scripts, where Debian uses the trigger that the package carries.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_QUOR_RUNTIME_LIBRARY)
    # dpkg-shlibdeps wants a source package around it; an empty control file
    # does.
    set(work ${CPACK_PACKAGE_DIRECTORY}/shlibdeps)
    file(REMOVE_RECURSE ${work})
    file(WRITE ${work}/debian/control "")
    execute_process(COMMAND dpkg-shlibdeps -O ${CPACK_QUOR_RUNTIME_LIBRARY} WORKING_DIRECTORY ${work}
                    OUTPUT_VARIABLE substvars COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${work})
    if(NOT substvars MATCHES "shlibs:Depends=([^\n]+)")
        message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${CPACK_QUOR_RUNTIME_LIBRARY}:\n${substvars}")
    endif()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
