# SPDX-License-Identifier: Apache-2.0
# Writes the technicians' README.txt from its template, with the exit statuses
# and versions as the built program prints them, so the table has one source:
# the --help footer.
#   cmake -DTOOL=<program> -DTEMPLATE=<README.txt.in> -DOUTPUT=<README.txt>
#         -DPROJECT_VERSION=<x.y.z> -DPACKAGE_NAME=<Debian package>
#         -DDEBIAN_VERSION=<x.y.z-r> -P TechnicianReadme.cmake

foreach(variable TOOL TEMPLATE OUTPUT PROJECT_VERSION PACKAGE_NAME DEBIAN_VERSION)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "TechnicianReadme.cmake: -D${variable}=... is missing")
    endif()
endforeach()

execute_process(COMMAND "${TOOL}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} --help ended with status ${status}")
endif()
string(FIND "${help}" "\nExit status:\n" start)
if(start EQUAL -1)
    message(FATAL_ERROR "${TOOL} --help printed no \"Exit status:\" table")
endif()
math(EXPR start "${start} + 14")
string(SUBSTRING "${help}" ${start} -1 EXIT_STATUSES)
# The table ends at the first empty line: what --help prints after it (the
# settings file's example) is no exit status.
string(FIND "${EXIT_STATUSES}" "\n\n" end)
if(NOT end EQUAL -1)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${EXIT_STATUSES}" 0 ${end} EXIT_STATUSES)
endif()
string(REGEX REPLACE "\n+$" "\n" EXIT_STATUSES "${EXIT_STATUSES}")

execute_process(COMMAND "${TOOL}" --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
if(NOT status EQUAL 0
   OR NOT version MATCHES "^TessarilFwUpgrade ([^\n]+)\nFirmware version uploaded: ([^\n]+)\n")
    message(FATAL_ERROR "${TOOL} --version printed no version: ${version}")
endif()
set(TESSARIL_VERSION "${CMAKE_MATCH_1}")
set(FIRMWARE_VERSION "${CMAKE_MATCH_2}")

configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
