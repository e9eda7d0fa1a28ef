// SPDX-License-Identifier: Apache-2.0
#pragma once
// The tool's exit statuses, each with the words that every description of it
// uses. The descriptions are --help's table (which README.txt copies when it
// is built), README.md's table and the manual page's EXIT STATUS; each may say
// more, but each says this. tests/cli/test_exit_statuses.cpp holds them, and
// the EXIT_STATUS_* values of the sources, to this table: a status added,
// dropped, renumbered or described with other words fails there.

namespace tessaril {

struct ExitStatusEntry {
    int status;
    const char* name;     // its EXIT_STATUS_* constant
    const char* meaning;  // the words every description of it holds
};

inline constexpr ExitStatusEntry kExitStatusTable[] = {
    {0, "EXIT_STATUS_SUCCESS", "updated, and the unit's start-up text was seen"},
    {1, "EXIT_STATUS_UPDATE_FAILED", "the update failed"},
    {2, "EXIT_STATUS_USAGE", "usage error"},
    {3, "EXIT_STATUS_NOT_RESTARTED", "both images were sent and acknowledged"},
    {4, "EXIT_STATUS_NOT_VERIFIED", "the unit restarted, but reports another firmware version"},
    {5, "EXIT_STATUS_SOME_UNITS_FAILED", "at least one unit did not end with 0"},
    {6, "EXIT_STATUS_RECORDS_UNREADABLE", "the records could not be read"},
    {130, "EXIT_STATUS_INTERRUPTED", "interrupted by the operator"},
    {255, "EXIT_STATUS_PORT_FAILED", "the port could not be opened or configured"},
};

}  // namespace tessaril
