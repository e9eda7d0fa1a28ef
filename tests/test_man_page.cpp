// SPDX-License-Identifier: Apache-2.0
// The manual page against the tool's own --help, both ways: the options --help
// lists are those with an entry under OPTIONS, and the exit statuses of the
// help's table are those with an entry under EXIT STATUS. An option or status
// dropped from the tool but still on the page fails as a new one missing from
// the page does.

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ToolTest.h"
#include "cli/CommandLine.h"

#ifndef TESSARIL_MAN_PAGE_SOURCE
#error "TESSARIL_MAN_PAGE_SOURCE must name docs/TessarilFwUpgrade.1.in"
#endif

namespace tessaril::test {
namespace {

// The words "-h" and "--log-dir" in a text, not the hyphens inside "start-up".
std::set<std::string> optionsIn(const std::string& text) {
    // An option starts a word, or follows the comma of "-h,--help": not a
    // hyphen inside a file name such as "<port>-console.log".
    static const std::regex option(R"((^|[\s,\[])(--?[A-Za-z][A-Za-z0-9-]*))");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
        found.insert((*it)[2].str());
    }
    return found;
}

// A roff line as it reads: "\-" is a minus, the font and spacing escapes vanish.
std::string plainRoff(const std::string& line) {
    static const std::regex escapes(R"(\\f[BIRP]|\\&|\\%|\\c)");
    std::string text = std::regex_replace(line, escapes, "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The tag of every .TP entry of the page, by section: the line after ".TP",
// without its macro ("-h, --help" for `.BR \-h ", " \-\-help`).
std::map<std::string, std::vector<std::string>> tagsBySection(std::istream& page) {
    static const std::regex macro(R"(^\.(B|I|BR|RB|BI|IB|IR|RI)\s+)");
    std::map<std::string, std::vector<std::string>> tags;
    std::string section;
    std::string line;
    bool tagNext = false;
    while (std::getline(page, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            section = line.substr(4);
            tagNext = false;
        } else if (line == ".TP") {
            tagNext = true;
        } else if (tagNext) {
            std::string tag = plainRoff(std::regex_replace(line, macro, ""));
            tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
            tags[section].push_back(tag);
            tagNext = false;
        }
    }
    return tags;
}

// The names one side has and the other lacks, as "a, b" (empty when none).
std::string missingFrom(const std::set<std::string>& have, const std::set<std::string>& lack) {
    std::string names;
    for (const std::string& name : have) {
        if (lack.count(name) == 0) {
            names += (names.empty() ? "" : ", ") + name;
        }
    }
    return names;
}

class ManPage : public ToolTest {
  protected:
    std::string help() {
        std::vector<std::string> arguments = {"TessarilFwUpgrade", "--help"};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(runCommandLine(static_cast<int>(arguments.size()), argv.data()),
                  EXIT_STATUS_SUCCESS);
        return machine.console();
    }
};

TEST_F(ManPage, DocumentsEveryOptionAndExitStatusOfTheHelp) {
    const std::string text = help();
    const size_t options = text.find("\nOptions:\n");
    const size_t statuses = text.find("\nExit status:\n");
    ASSERT_NE(options, std::string::npos) << text;
    ASSERT_NE(statuses, std::string::npos) << text;
    ASSERT_LT(options, statuses);
    const std::set<std::string> helpOptions = optionsIn(text.substr(options, statuses - options));
    std::set<std::string> helpStatuses;
    std::istringstream table(text.substr(statuses));
    static const std::regex statusLine(R"(^  ([0-9]+) )");
    for (std::string line; std::getline(table, line);) {
        std::smatch match;
        if (std::regex_search(line, match, statusLine)) {
            helpStatuses.insert(match[1].str());
        }
    }
    // What the help must hold for the comparison to mean anything.
    ASSERT_TRUE(helpOptions.count("--port") == 1 && helpOptions.count("-h") == 1) << text;
    ASSERT_TRUE(helpStatuses.count("0") == 1 && helpStatuses.count("255") == 1) << text;

    std::ifstream page(TESSARIL_MAN_PAGE_SOURCE);
    ASSERT_TRUE(page) << TESSARIL_MAN_PAGE_SOURCE;
    const auto tags = tagsBySection(page);

    std::set<std::string> documented;
    if (tags.count("OPTIONS") != 0) {
        for (const std::string& tag : tags.at("OPTIONS")) {
            const std::set<std::string> named = optionsIn(tag);
            documented.insert(named.begin(), named.end());
        }
    }
    EXPECT_EQ(missingFrom(helpOptions, documented), "")
        << "options --help lists without an entry under OPTIONS";
    EXPECT_EQ(missingFrom(documented, helpOptions), "")
        << "options under OPTIONS that --help does not list";

    std::set<std::string> statusEntries;
    if (tags.count("EXIT STATUS") != 0) {
        statusEntries.insert(tags.at("EXIT STATUS").begin(), tags.at("EXIT STATUS").end());
    }
    EXPECT_EQ(missingFrom(helpStatuses, statusEntries), "")
        << "exit statuses of --help without an entry under EXIT STATUS";
    EXPECT_EQ(missingFrom(statusEntries, helpStatuses), "")
        << "entries under EXIT STATUS that --help's table does not have";
}

}  // namespace
}  // namespace tessaril::test
