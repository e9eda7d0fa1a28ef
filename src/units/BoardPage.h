// SPDX-License-Identifier: Apache-2.0
#pragma once
// The board's page as the server hands it out: its HTML, style and script,
// from src/units/board/, embedded in the program at build time
// (cmake/EmbedBoard.cmake), so a line without internet has all of it.

#include <string_view>
#include <vector>

namespace units {

struct BoardFile {
    const char* path;  // "/", "/board.css", "/board.js"
    const char* contentType;
    std::string_view body;
};

const std::vector<BoardFile>& boardFiles();

}  // namespace units
