// SPDX-License-Identifier: Apache-2.0
// The manual page against the tool's own --help, both ways: each group of
// options --help lists is a subsection of OPTIONS, in the same order, and the
// options --help lists in a group are those with an entry in its subsection,
// in the same order; the exit statuses of the help's table are those with an
// entry under EXIT STATUS. An option or status dropped from the tool but still
// on the page fails as a new one missing from the page does, and so does an
// option documented under another group than the one --help shows it in.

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

// An option group and the options listed in it, in their order: the options
// of one entry of the page or of one line of --help count as one ("-h, --help").
struct Group {
    std::string name;
    std::vector<std::set<std::string>> entries;
};

// The groups of --help, in order: a heading "Name:" between the usage line and
// the exit status table, and under it a line per option, its names in the
// first column ("  --port PORT ...   Update the unit ..."). A description's
// continuation lines are indented further and are not read.
std::vector<Group> helpGroups(const std::string& help) {
    std::vector<Group> groups;
    std::istringstream lines(help);
    bool inOptions = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Usage:", 0) == 0) {
            inOptions = true;
        } else if (line == "Exit status:") {
            break;
        } else if (inOptions && !line.empty() && line[0] != ' ' && line.back() == ':') {
            groups.push_back({line.substr(0, line.size() - 1), {}});
        } else if (inOptions && line.rfind("  -", 0) == 0 && !groups.empty()) {
            groups.back().entries.push_back(optionsIn(line.substr(0, line.find("  ", 2))));
        }
    }
    return groups;
}

// A .TP tag without its macro: "-h, --help" for `.BR \-h ", " \-\-help`.
std::string tagText(const std::string& line) {
    static const std::regex macro(R"(^\.(B|I|BR|RB|BI|IB|IR|RI)\s+)");
    std::string tag = plainRoff(std::regex_replace(line, macro, ""));
    tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
    return tag;
}

// The page's OPTIONS as groups: each .SS a group, the tag of each .TP under it
// an entry (an entry before any .SS goes to a group without a name).
std::vector<Group> pageGroups(std::istream& page) {
    std::vector<Group> groups;
    bool inOptions = false;
    bool tagNext = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            inOptions = line == ".SH OPTIONS";
        } else if (inOptions && line.rfind(".SS ", 0) == 0) {
            std::string name = line.substr(4);
            name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
            groups.push_back({name, {}});
        } else if (inOptions && line == ".TP") {
            tagNext = true;
        } else if (tagNext) {
            if (groups.empty()) {
                groups.push_back({"", {}});
            }
            groups.back().entries.push_back(optionsIn(tagText(line)));
            tagNext = false;
        }
    }
    return groups;
}

// The tag of every .TP entry of a section of the page, e.g. "0" under EXIT STATUS.
std::set<std::string> tagsOfSection(std::istream& page, const std::string& section) {
    std::set<std::string> tags;
    bool inSection = false;
    bool tagNext = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            inSection = line.substr(4) == section;
        } else if (inSection && line == ".TP") {
            tagNext = true;
        } else if (tagNext) {
            tags.insert(tagText(line));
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

std::vector<std::string> namesOf(const std::vector<Group>& groups) {
    std::vector<std::string> names;
    for (const Group& group : groups) {
        names.push_back(group.name);
    }
    return names;
}

std::set<std::string> optionsOf(const Group& group) {
    std::set<std::string> options;
    for (const std::set<std::string>& entry : group.entries) {
        options.insert(entry.begin(), entry.end());
    }
    return options;
}

class ManPage : public ToolTest {
  protected:
    std::string help() {
        EXPECT_EQ(runArguments({"--help"}), EXIT_STATUS_SUCCESS);
        return machine.console();
    }
};

TEST_F(ManPage, DocumentsEveryOptionInItsGroupOfTheHelp) {
    const std::string text = help();
    const std::vector<Group> inHelp = helpGroups(text);
    // What the help must hold for the comparison to mean anything.
    ASSERT_GE(inHelp.size(), 2U) << text;
    ASSERT_EQ(inHelp.front().name, "Update") << text;
    ASSERT_EQ(optionsOf(inHelp.front()).count("--port"), 1U) << text;
    ASSERT_EQ(optionsOf(inHelp.back()).count("-h"), 1U) << text;

    std::ifstream page(TESSARIL_MAN_PAGE_SOURCE);
    ASSERT_TRUE(page) << TESSARIL_MAN_PAGE_SOURCE;
    const std::vector<Group> onPage = pageGroups(page);
    EXPECT_EQ(namesOf(onPage), namesOf(inHelp))
        << "the subsections of OPTIONS are not the groups of --help, in its order";

    std::map<std::string, const Group*> pageByName;
    for (const Group& group : onPage) {
        pageByName[group.name] = &group;
    }
    for (const Group& group : inHelp) {
        SCOPED_TRACE(group.name);
        const auto documented = pageByName.find(group.name);
        ASSERT_NE(documented, pageByName.end()) << "no subsection of OPTIONS for this group";
        const std::set<std::string> listed = optionsOf(group);
        const std::set<std::string> entries = optionsOf(*documented->second);
        EXPECT_EQ(missingFrom(listed, entries), "")
            << "options --help lists in this group without an entry in its subsection";
        EXPECT_EQ(missingFrom(entries, listed), "")
            << "options in this subsection that --help does not list in its group";
        if (listed == entries) {
            EXPECT_EQ(documented->second->entries, group.entries)
                << "the subsection documents its options in another order than --help";
        }
    }
    const std::vector<std::string> helpNames = namesOf(inHelp);
    for (const Group& group : onPage) {
        EXPECT_NE(std::find(helpNames.begin(), helpNames.end(), group.name), helpNames.end())
            << "subsection \"" << group.name << "\" of OPTIONS (" << group.entries.size()
            << " entries) is no group of --help";
    }
}

// The synopsis shows every option --help lists, each in a form of the command
// line it goes with: a reader who stops there misses none (the station's
// --watch and --station, --no-skip-current, --identify).
TEST_F(ManPage, TheSynopsisShowsEveryOptionOfTheHelp) {
    std::set<std::string> listed;
    for (const Group& group : helpGroups(help())) {
        const std::set<std::string> options = optionsOf(group);
        listed.insert(options.begin(), options.end());
    }
    ASSERT_EQ(listed.count("--watch"), 1U);
    std::ifstream page(TESSARIL_MAN_PAGE_SOURCE);
    ASSERT_TRUE(page) << TESSARIL_MAN_PAGE_SOURCE;
    std::string synopsis;
    bool inSynopsis = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            inSynopsis = line == ".SH SYNOPSIS";
        } else if (inSynopsis) {
            // ".OP \-b|\-\-baud RATE" and ".BR \-V | \-\-version": each name a word.
            std::string text = plainRoff(line);
            std::replace(text.begin(), text.end(), '|', ' ');
            synopsis += " " + text.substr(text.find(' ') == std::string::npos ? text.size()
                                                                              : text.find(' '));
        }
    }
    EXPECT_EQ(missingFrom(listed, optionsIn(synopsis)), "")
        << "options --help lists that the synopsis does not show";
}

TEST_F(ManPage, DocumentsEveryExitStatusOfTheHelp) {
    const std::string text = help();
    const size_t statuses = text.find("\nExit status:\n");
    ASSERT_NE(statuses, std::string::npos) << text;
    std::set<std::string> helpStatuses;
    std::istringstream table(text.substr(statuses));
    static const std::regex statusLine(R"(^  ([0-9]+) )");
    for (std::string line; std::getline(table, line);) {
        std::smatch match;
        if (std::regex_search(line, match, statusLine)) {
            helpStatuses.insert(match[1].str());
        }
    }
    ASSERT_TRUE(helpStatuses.count("0") == 1 && helpStatuses.count("255") == 1) << text;

    std::ifstream page(TESSARIL_MAN_PAGE_SOURCE);
    ASSERT_TRUE(page) << TESSARIL_MAN_PAGE_SOURCE;
    const std::set<std::string> statusEntries = tagsOfSection(page, "EXIT STATUS");
    EXPECT_EQ(missingFrom(helpStatuses, statusEntries), "")
        << "exit statuses of --help without an entry under EXIT STATUS";
    EXPECT_EQ(missingFrom(statusEntries, helpStatuses), "")
        << "entries under EXIT STATUS that --help's table does not have";
}

}  // namespace
}  // namespace tessaril::test
