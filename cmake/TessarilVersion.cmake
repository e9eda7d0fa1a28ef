# SPDX-License-Identifier: Apache-2.0
# The tool's version as --version and the --json start event give it:
# PROJECT_VERSION, plus the commit when the source is a git checkout
# ("1.1.0+g1a2b3c4", "1.1.0+g1a2b3c4.dirty" with uncommitted changes to tracked
# files). A source tree without git, or without a .git, gives PROJECT_VERSION.
# Package file names and the manual page keep the plain PROJECT_VERSION.
#
# The value is taken when the build is configured. A new commit (HEAD or its
# reflog moving) re-runs the configuration, and only the files that print the
# version are compiled again. Changes to files alone do not: the ".dirty" mark
# follows the next configuration.
#
# Sets TESSARIL_VERSION_FULL.

set(TESSARIL_VERSION_FULL "${PROJECT_VERSION}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE tessaril_commit OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE tessaril_git_result ERROR_QUIET)
    if(tessaril_git_result EQUAL 0 AND tessaril_commit MATCHES "^[0-9a-f]+$")
        set(TESSARIL_VERSION_FULL "${PROJECT_VERSION}+g${tessaril_commit}")
        # --no-optional-locks: never write the index, which a commit under way
        # may hold.
        execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks status --porcelain
                --untracked-files=no
            WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
            OUTPUT_VARIABLE tessaril_changes RESULT_VARIABLE tessaril_git_result ERROR_QUIET)
        if(tessaril_git_result EQUAL 0 AND NOT tessaril_changes STREQUAL "")
            string(APPEND TESSARIL_VERSION_FULL ".dirty")
        endif()
        foreach(tessaril_git_file HEAD logs/HEAD)
            execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path "${tessaril_git_file}"
                WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                OUTPUT_VARIABLE tessaril_git_path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            if(tessaril_git_path AND NOT IS_ABSOLUTE "${tessaril_git_path}")
                set(tessaril_git_path "${PROJECT_SOURCE_DIR}/${tessaril_git_path}")
            endif()
            if(tessaril_git_path AND EXISTS "${tessaril_git_path}")
                set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY
                    CMAKE_CONFIGURE_DEPENDS "${tessaril_git_path}")
            endif()
        endforeach()
    endif()
endif()
message(STATUS "TessarilFwUpgrade version: ${TESSARIL_VERSION_FULL}")
