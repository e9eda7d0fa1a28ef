# SPDX-License-Identifier: Apache-2.0
# What a native Linux build installs, and the Debian package made of it with
# CPack (scripts/package.sh builds it; `cpack -G DEB` in a configured build):
#   /usr/bin/TessarilFwUpgrade
#   /usr/share/man/man1/TessarilFwUpgrade.1.gz      from docs/TessarilFwUpgrade.1.in
#   /usr/share/doc/tessaril-fw-upgrade/README.txt   from docs/README.txt.in
#   /usr/share/doc/tessaril-fw-upgrade/json-events.md, trace.md
# Nothing else is installed: the simulator, the checker and the tests stay in
# the build folder. The Windows zip is made by scripts/package.sh from the
# cross build and the README.txt of this one.
#
#   /usr/share/doc/tessaril-fw-upgrade/copyright, changelog.Debian.gz, THIRD-PARTY.md
#   /usr/share/lintian/overrides/tessaril-fw-upgrade  from cmake/lintian-overrides
#
# The package's version is PROJECT_VERSION and a Debian revision
# (tessaril-fw-upgrade_1.1.0-1_amd64.deb): a release is built from its commit,
# and the commit shows in the program's --version. A build from a later commit
# carries the same package version; give it a new PROJECT_VERSION, and its
# entry in cmake/debian-changelog.in, to ship it.

# Who answers for the package: its Maintainer field, the signature of its
# changelog and the contact of its copyright file.
set(TESSARIL_MAINTAINER "TessarilFwUpgrade maintainers <fw-upgrade@tessaril.example>"
    CACHE STRING "The Debian package's maintainer, as \"Name <address>\"")
set(TESSARIL_HOMEPAGE "https://fw-upgrade.tessaril.example/" CACHE STRING
    "The project's home page, named by the Debian package")
set(TESSARIL_DEBIAN_REVISION 1 CACHE STRING
    "The Debian revision of the package: a new package of the same PROJECT_VERSION")
set(TESSARIL_DEBIAN_VERSION "${PROJECT_VERSION}-${TESSARIL_DEBIAN_REVISION}")

set(TESSARIL_MAN_PAGE_SOURCE "${PROJECT_SOURCE_DIR}/docs/TessarilFwUpgrade.1.in")
if(TARGET tessaril_tests)
    # tests/cli/test_man_page.cpp reads the page's source against the --help text.
    target_compile_definitions(tessaril_tests PRIVATE
        TESSARIL_MAN_PAGE_SOURCE="${TESSARIL_MAN_PAGE_SOURCE}")
endif()

# A cross build cannot run the program to write the README; the native build
# makes every file but the program itself.
if(CMAKE_CROSSCOMPILING OR WIN32)
    return()
endif()

include(GNUInstallDirs)
set(TESSARIL_PACKAGE_NAME tessaril-fw-upgrade)

# --- The manual page: the version put in, gzipped as Debian keeps man pages ---------------
set(TESSARIL_MAN_PAGE "${CMAKE_CURRENT_BINARY_DIR}/man/TessarilFwUpgrade.1")
configure_file("${TESSARIL_MAN_PAGE_SOURCE}" "${TESSARIL_MAN_PAGE}" @ONLY)
find_program(TESSARIL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT "${TESSARIL_MAN_PAGE}.gz"
    # -n: no name nor time stamp inside, so the same page gives the same bytes.
    COMMAND "${TESSARIL_GZIP}" -9 -n -f -k "${TESSARIL_MAN_PAGE}"
    DEPENDS "${TESSARIL_MAN_PAGE}"
    COMMENT "Compressing the manual page"
    VERBATIM)

# --- The technicians' README: the exit statuses as the program's --help prints them -------
set(TESSARIL_README "${CMAKE_CURRENT_BINARY_DIR}/README.txt")
add_custom_command(OUTPUT "${TESSARIL_README}"
    COMMAND "${CMAKE_COMMAND}" -DTOOL=$<TARGET_FILE:TessarilFwUpgrade>
        -DTEMPLATE=${PROJECT_SOURCE_DIR}/docs/README.txt.in
        -DOUTPUT=${TESSARIL_README} -DPROJECT_VERSION=${PROJECT_VERSION}
        -DPACKAGE_NAME=${TESSARIL_PACKAGE_NAME} -DDEBIAN_VERSION=${TESSARIL_DEBIAN_VERSION}
        -P "${PROJECT_SOURCE_DIR}/cmake/TechnicianReadme.cmake"
    DEPENDS TessarilFwUpgrade "${PROJECT_SOURCE_DIR}/docs/README.txt.in"
        "${PROJECT_SOURCE_DIR}/cmake/TechnicianReadme.cmake"
    COMMENT "Writing README.txt from the program's --help and --version"
    VERBATIM)

# --- The package's own documents: copyright, the Debian changelog ---------------------------
# The changelog's first entry must be this version: a new version without its
# entry would ship an old changelog.
file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/debian-changelog.in" TESSARIL_CHANGELOG_TOP
    LIMIT_COUNT 1)
if(NOT TESSARIL_CHANGELOG_TOP MATCHES "^${TESSARIL_PACKAGE_NAME} \\(([^)]+)\\) ")
    message(FATAL_ERROR "cmake/debian-changelog.in does not start with a ${TESSARIL_PACKAGE_NAME} entry")
elseif(NOT CMAKE_MATCH_1 STREQUAL TESSARIL_DEBIAN_VERSION)
    message(FATAL_ERROR "cmake/debian-changelog.in starts at version ${CMAKE_MATCH_1}, the "
        "package is ${TESSARIL_DEBIAN_VERSION}: add an entry for it at the top")
endif()
set(TESSARIL_COPYRIGHT "${CMAKE_CURRENT_BINARY_DIR}/debian/copyright")
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian-copyright.in" "${TESSARIL_COPYRIGHT}" @ONLY)
set(TESSARIL_CHANGELOG "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian")
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian-changelog.in" "${TESSARIL_CHANGELOG}" @ONLY)
add_custom_command(OUTPUT "${TESSARIL_CHANGELOG}.gz"
    COMMAND "${TESSARIL_GZIP}" -9 -n -f -k "${TESSARIL_CHANGELOG}"
    DEPENDS "${TESSARIL_CHANGELOG}"
    COMMENT "Compressing the Debian changelog"
    VERBATIM)

add_custom_target(tessaril_documents ALL
    DEPENDS "${TESSARIL_MAN_PAGE}.gz" "${TESSARIL_README}" "${TESSARIL_CHANGELOG}.gz")

if(TESSARIL_BUILD_TESTS)
    find_program(TESSARIL_GROFF groff)
    if(TESSARIL_GROFF)
        # Every groff warning counts: a page that renders with one is not clean.
        add_test(NAME ManPageRendersCleanly
            COMMAND "${TESSARIL_GROFF}" -man -Tutf8 -ww -z "${TESSARIL_MAN_PAGE}")
        set_tests_properties(ManPageRendersCleanly PROPERTIES FAIL_REGULAR_EXPRESSION ".")
    endif()
endif()

# --- What is installed ----------------------------------------------------------------------
install(TARGETS TessarilFwUpgrade RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${TESSARIL_MAN_PAGE}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${TESSARIL_README}" "${PROJECT_SOURCE_DIR}/docs/json-events.md"
    "${PROJECT_SOURCE_DIR}/docs/records.md" "${PROJECT_SOURCE_DIR}/docs/trace.md" "${PROJECT_SOURCE_DIR}/THIRD-PARTY.md"
    "${TESSARIL_COPYRIGHT}" "${TESSARIL_CHANGELOG}.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${TESSARIL_PACKAGE_NAME}")
install(FILES "${PROJECT_SOURCE_DIR}/cmake/lintian-overrides"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
    RENAME "${TESSARIL_PACKAGE_NAME}")

# --- The Debian package -----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${TESSARIL_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tessaril")
set(CPACK_PACKAGE_CONTACT "${TESSARIL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSARIL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TESSARIL_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${TESSARIL_DEBIAN_REVISION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update tool for 6G-SDI video extender units")
# One line per line of the control file's description.
set(CPACK_PACKAGE_DESCRIPTION
    "TessarilFwUpgrade updates a 6G-SDI video extender unit (transmitter or\n"
    "receiver) over a serial port: it finds the unit, uploads the FPGA\n"
    "configuration image and the microcontroller firmware it carries, waits for\n"
    "the unit to restart and reports the outcome. It updates one unit\n"
    "interactively, or several at once for a production line.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the libraries the program links (libc, libstdc++,
# mbedTLS's libmbedcrypto) with the versions this system has.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
find_program(TESSARIL_DPKG dpkg)
if(TESSARIL_DPKG)
    execute_process(COMMAND "${TESSARIL_DPKG}" --print-architecture
        OUTPUT_VARIABLE TESSARIL_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${TESSARIL_DEB_ARCHITECTURE}")
    set(CPACK_DEBIAN_FILE_NAME
        "${TESSARIL_PACKAGE_NAME}_${TESSARIL_DEBIAN_VERSION}_${TESSARIL_DEB_ARCHITECTURE}.deb")
endif()
include(CPack)
