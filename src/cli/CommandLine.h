// SPDX-License-Identifier: Apache-2.0
#pragma once
// The tool's command line: no argument runs the interactive update; options
// serve scripts and production lines.

// Parses the arguments, runs what they ask for and returns the exit status.
int runCommandLine(int argc, char** argv);
