# SPDX-License-Identifier: MIT
# Compiles the public header, and a file that uses it, in every standard the
# header promises, with one compiler, warnings as errors.
#   cmake -DCOMPILER=<cc or c++> -DLANGUAGE=<c|c++> -DINCLUDE_DIR=<include/> -DSOURCE=<uses_header.c>
#         -DSTANDARDS=<c89;c99;...> -DWORK_DIR=<scratch> -P CheckHeader.cmake
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY ${WORK_DIR})
# The header alone, as the first thing a file includes.
file(WRITE ${WORK_DIR}/header_only.c "#include <quorhttp/quorhttp.h>\n")
set(failed)
foreach(standard IN LISTS STANDARDS)
    foreach(source ${WORK_DIR}/header_only.c ${SOURCE})
        execute_process(COMMAND ${COMPILER} -x ${LANGUAGE} -std=${standard} -Wall -Wextra -pedantic -Werror
                                -fsyntax-only -I${INCLUDE_DIR} ${source}
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
        get_filename_component(name ${source} NAME)
        if(rc EQUAL 0)
            message(STATUS "${standard} ${name}: clean")
        else()
            message("${standard} ${name}: ${out}")
            list(APPEND failed "${standard} ${name}")
        endif()
    endforeach()
endforeach()
if(failed)
    list(JOIN failed ", " shown)
    message(FATAL_ERROR "${COMPILER}: ${shown}")
endif()
