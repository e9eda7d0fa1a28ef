// SPDX-License-Identifier: Apache-2.0
// Every description of the exit statuses against the one table of them
// (src/ExitStatuses.h): --help's table, README.md's, the manual page's EXIT
// STATUS, and the technicians' README.txt, which the build fills with --help's
// table. Each lists the table's statuses, in its order, no other and none
// twice, and each status's description holds the table's words for it. The
// EXIT_STATUS_* constants of the sources are the table's names and numbers.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ExitStatuses.h"
#include "ToolTest.h"
#include "cli/CommandLine.h"

#ifndef TESSARIL_SOURCE_DIR
#error "TESSARIL_SOURCE_DIR must name the project's source folder"
#endif

namespace tessaril::test {
namespace {

// The statuses a text lists, in its order, each with its description.
using Listed = std::vector<std::pair<int, std::string>>;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A description as it reads, for comparing words: lower case, one space
// between words, no Markdown code marks.
std::string words(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '`') {
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            if (!out.empty() && out.back() != ' ') {
                out += ' ';
            }
        } else {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// The table's statuses and words against a description's: `where` names it.
void expectTheTable(const Listed& listed, const std::string& where) {
    std::vector<int> statuses;
    for (const auto& entry : listed) {
        statuses.push_back(entry.first);
    }
    std::vector<int> expected;
    for (const ExitStatusEntry& entry : kExitStatusTable) {
        expected.push_back(entry.status);
    }
    EXPECT_EQ(statuses, expected) << where << " lists other exit statuses than src/ExitStatuses.h";
    for (const ExitStatusEntry& entry : kExitStatusTable) {
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& described) {
            return described.first == entry.status;
        });
        if (found != listed.end()) {
            EXPECT_NE(words(found->second).find(words(entry.meaning)), std::string::npos)
                << where << ": status " << entry.status << " is \"" << found->second
                << "\", without the words \"" << entry.meaning << "\"";
        }
    }
}

// --help's table: "Exit status:", then "  N    words" with continuation lines
// indented further, up to the first line that is neither.
Listed helpTable(const std::string& help) {
    Listed listed;
    const size_t start = help.find("\nExit status:\n");
    if (start == std::string::npos) {
        return listed;
    }
    static const std::regex first(R"(^  ([0-9]+) +(\S.*)$)");
    static const std::regex more(R"(^ {3,}(\S.*)$)");
    std::istringstream lines(help.substr(start + 14));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, first)) {
            listed.emplace_back(std::stoi(match[1].str()), match[2].str());
        } else if (!listed.empty() && std::regex_match(line, match, more)) {
            listed.back().second += " " + match[1].str();
        } else {
            break;
        }
    }
    return listed;
}

// The rows "| N | words |" of the Markdown table under the heading that names
// the exit statuses (a "#" in a fenced block is a shell comment, no heading).
Listed markdownTable(const std::string& text) {
    Listed listed;
    static const std::regex heading(R"(^#+ .*[Ee]xit status.*$)");
    static const std::regex row(R"(^\| *([0-9]+) *\| *(.*?) *\| *$)");
    std::istringstream lines(text);
    bool underHeading = false;
    bool inTable = false;
    bool inFence = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (line.rfind("```", 0) == 0) {
            inFence = !inFence;
        } else if (inFence) {
            continue;
        } else if (line.rfind('#', 0) == 0) {
            if (inTable) {
                break;
            }
            underHeading = std::regex_match(line, heading);
        } else if (underHeading && std::regex_match(line, match, row)) {
            listed.emplace_back(std::stoi(match[1].str()), match[2].str());
            inTable = true;
        } else if (inTable && line.rfind('|', 0) != 0) {
            break;
        }
    }
    return listed;
}

// A roff text line as it reads: "\-" a minus, font and spacing escapes gone.
std::string plainRoff(const std::string& line) {
    static const std::regex escapes(R"(\\f[BIRP]|\\&|\\%|\\c)");
    return std::regex_replace(std::regex_replace(line, escapes, ""), std::regex(R"(\\-)"), "-");
}

// A font macro's line as it reads: `.RB ( \-\-port )` is "(--port)", the
// alternating macros joining their arguments, .B and .I spacing them.
std::string fontMacroText(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string macro = line.substr(1, space == std::string::npos ? 0 : space - 1);
    std::vector<std::string> arguments;
    if (space != std::string::npos) {
        static const std::regex argument(R"re("([^"]*)"|(\S+))re");
        const std::string rest = line.substr(space + 1);
        for (std::sregex_iterator it(rest.begin(), rest.end(), argument), end; it != end; ++it) {
            arguments.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
        }
    }
    const std::string joint = macro.size() == 1 ? " " : "";
    std::string text;
    for (size_t i = 0; i < arguments.size(); ++i) {
        text += (i == 0 ? "" : joint) + arguments[i];
    }
    return plainRoff(text);
}

// The entries under the page's EXIT STATUS: each .TP's tag a status, the lines
// up to the next paragraph macro its description.
Listed manPageTable(const std::string& page) {
    Listed listed;
    static const std::regex fontMacro(R"(^\.(B|I|BR|RB|BI|IB|IR|RI)( .*)?$)");
    std::istringstream lines(page);
    bool inSection = false;
    bool tagNext = false;
    bool inEntry = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            inSection = line == ".SH EXIT STATUS";
            inEntry = false;
        } else if (!inSection) {
            continue;
        } else if (line == ".TP") {
            tagNext = true;
            inEntry = false;
        } else if (tagNext) {
            listed.emplace_back(std::stoi(fontMacroText(line)), "");
            tagNext = false;
            inEntry = true;
        } else if (inEntry && line.rfind('.', 0) != 0) {
            listed.back().second += (listed.back().second.empty() ? "" : " ") + plainRoff(line);
        } else if (inEntry && std::regex_match(line, fontMacro)) {
            listed.back().second += (listed.back().second.empty() ? "" : " ") + fontMacroText(line);
        } else {
            inEntry = false;
        }
    }
    return listed;
}

class ExitStatuses : public ToolTest {
  protected:
    std::string help() {
        EXPECT_EQ(runArguments({"--help"}), EXIT_STATUS_SUCCESS);
        return machine.console();
    }

    const std::filesystem::path source{TESSARIL_SOURCE_DIR};
};

TEST_F(ExitStatuses, EveryDescriptionListsTheTable) {
    expectTheTable(helpTable(help()), "--help");
    expectTheTable(markdownTable(readFile(source / "README.md")), "README.md");
    expectTheTable(manPageTable(readFile(source / "docs/TessarilFwUpgrade.1.in")),
                   "the manual page's EXIT STATUS");
}

// README.txt has no table of its own: the build puts --help's where the
// template says (cmake/TechnicianReadme.cmake), so what holds for --help holds
// for it.
TEST_F(ExitStatuses, TheTechniciansReadmeTakesTheHelpsTable) {
    const std::string readme = readFile(source / "docs/README.txt.in");
    size_t places = 0;
    for (size_t at = readme.find("@EXIT_STATUSES@"); at != std::string::npos;
         at = readme.find("@EXIT_STATUSES@", at + 1)) {
        ++places;
    }
    EXPECT_EQ(places, 1U) << "docs/README.txt.in must take --help's table once";
    static const std::regex ownRow(R"((^|\n) *[0-9]+ {2,}\S)");
    EXPECT_FALSE(std::regex_search(readme, ownRow))
        << "docs/README.txt.in lists an exit status of its own";
}

// Its "When the update fails" section tells the technician, for every status
// but success, what it means and what to check: a status added to the table
// needs its paragraph there.
TEST_F(ExitStatuses, TheTechniciansReadmeSaysWhatToDoForEachFailure) {
    const std::string readme = readFile(source / "docs/README.txt.in");
    const size_t section = readme.find("\nWhen the update fails\n");
    ASSERT_NE(section, std::string::npos) << "docs/README.txt.in has no \"When the update fails\"";
    const std::string text = readme.substr(section, readme.find("\n\n\n", section) - section);
    for (const ExitStatusEntry& entry : kExitStatusTable) {
        if (entry.status != 0) {
            EXPECT_NE(text.find("\nStatus " + std::to_string(entry.status) + ", "),
                      std::string::npos)
                << "no \"Status " << entry.status
                << ", ...\" paragraph in \"When the update fails\"";
        }
    }
}

TEST_F(ExitStatuses, TheSourcesDefineTheTablesConstants) {
    static const std::regex definition(
        R"((?:#define\s+(EXIT_STATUS_\w+)\s+([0-9]+))|(?:\b(EXIT_STATUS_\w+)\s*=\s*([0-9]+)))");
    std::map<std::string, int> defined;
    for (const auto& file : std::filesystem::recursive_directory_iterator(source / "src")) {
        const std::string extension = file.path().extension().string();
        if (extension != ".h" && extension != ".cpp") {
            continue;
        }
        const std::string text = readFile(file.path());
        for (std::sregex_iterator it(text.begin(), text.end(), definition), end; it != end; ++it) {
            const bool macro = (*it)[1].matched;
            const std::string name = (*it)[macro ? 1 : 3].str();
            const int status = std::stoi((*it)[macro ? 2 : 4].str());
            EXPECT_TRUE(defined.emplace(name, status).second || defined[name] == status)
                << name << " is defined as " << defined[name] << " and " << status << " ("
                << file.path() << ")";
        }
    }
    std::map<std::string, int> expected;
    for (const ExitStatusEntry& entry : kExitStatusTable) {
        expected.emplace(entry.name, entry.status);
    }
    EXPECT_EQ(defined, expected) << "the EXIT_STATUS_* constants of src/ are not the table's";
}

}  // namespace
}  // namespace tessaril::test
