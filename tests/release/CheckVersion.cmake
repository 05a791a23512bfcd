# SPDX-License-Identifier: MIT
# Reads the project's version back from the built library, as a host's tools see it.
#   cmake -DFORMAT=pe -DTOOL=<windres> -DLIBRARY=<quorhttp.dll> -DVERSION=<x.y.z> -P CheckVersion.cmake
#   cmake -DFORMAT=elf -DTOOL=<readelf> -DLIBRARY=<libquorhttp.so> -DVERSION=<x.y.z> -P CheckVersion.cmake
# PE: the version resource (file and product version, both as numbers and as
# text, product name, original file name). ELF: the soname carries the major.
cmake_minimum_required(VERSION 3.25)

function(fail message)
    message(FATAL_ERROR "${LIBRARY}: ${message}")
endfunction()

function(expect listing pattern what)
    if(NOT listing MATCHES "${pattern}")
        fail("${what} is wrong for version ${VERSION}: no '${pattern}' in\n${listing}")
    endif()
endfunction()

string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
string(REPLACE "." "\\." version_pattern "${VERSION}")

if(FORMAT STREQUAL "pe")
    execute_process(COMMAND ${TOOL} --input-format=coff --output-format=rc "${LIBRARY}"
                    OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
        fail("${TOOL} cannot read the resources (${rc}): ${errors}")
    endif()
    if(NOT listing MATCHES "VERSIONINFO")
        fail("no version resource")
    endif()
    set(numbers "${major}, ${minor}, ${patch}, 0")
    expect("${listing}" "FILEVERSION ${numbers}\n" "FILEVERSION")
    expect("${listing}" "PRODUCTVERSION ${numbers}\n" "PRODUCTVERSION")
    expect("${listing}" "VALUE \"FileVersion\", \"${version_pattern}\"" "FileVersion")
    expect("${listing}" "VALUE \"ProductVersion\", \"${version_pattern}\"" "ProductVersion")
    expect("${listing}" "VALUE \"ProductName\", \"quorhttp\"" "ProductName")
    expect("${listing}" "VALUE \"OriginalFilename\", \"quorhttp.dll\"" "OriginalFilename")
elseif(FORMAT STREQUAL "elf")
    execute_process(COMMAND ${TOOL} --dynamic "${LIBRARY}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        fail("${TOOL} failed (${rc})")
    endif()
    expect("${listing}" "\\(SONAME\\)[^\n]*\\[libquorhttp\\.so\\.${major}\\]" "the soname's major")
else()
    fail("FORMAT must be pe or elf")
endif()
