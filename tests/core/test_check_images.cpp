// SPDX-License-Identifier: Apache-2.0
// TessarilCheckImages as the build runs it, on copies of the microcontroller
// image: a damaged copy must fail the check, with the assembly's own message
// once on stdout and, on stderr, the copy, the line of the damage, the reason
// and the line's text; an intact copy passes silently.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The image's lines without their CR LF, and back.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string textOf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

std::string refusalMessage(const std::string& record) {
    return "\r\n intel_hex_line_is_valid \r\n" + record + "\r\n";
}

struct CheckerRun {
    int status = -1;  // exit status, -1 when it did not exit
    std::string out;
    std::string err;
};

class CheckImages : public ::testing::Test {
  protected:
    void SetUp() override {
        image = linesOf(readFile(TESSARIL_FIRMWARE_DIR "/MCU_6G-SDI_61_R1_10.hex"));
        ASSERT_GT(image.size(), 10U);
        ASSERT_EQ(image.back(), ":00000001FF");
        folder = fs::path(::testing::TempDir()) /
                 ("tessaril_check_images_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path write(const std::string& name, const std::vector<std::string>& lines) const {
        const fs::path path = folder / name;
        std::ofstream(path, std::ios::binary) << textOf(lines);
        return path;
    }

    CheckerRun check(const std::vector<fs::path>& files) const {
        std::string command = "'" TESSARIL_CHECK_IMAGES "'";
        for (const fs::path& file : files) {
            command += " '" + file.string() + "'";
        }
        const fs::path out = folder / "stdout";
        const fs::path err = folder / "stderr";
        command += " >'" + out.string() + "' 2>'" + err.string() + "'";
        const int status = std::system(command.c_str());
        CheckerRun run;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readFile(out);
        run.err = readFile(err);
        return run;
    }

    std::vector<std::string> image;
    fs::path folder;
};

TEST_F(CheckImages, DamagedCopyIsRefusedAtItsLine) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        size_t line;  // 1-based
        const char* reason;
    };
    // A non-digit for the '0' of line 3's length "10": read as 0 it would keep
    // the length and the checksum, so only the character test finds it.
    std::vector<std::string> nonDigit = image;
    ASSERT_EQ(nonDigit[2].compare(0, 3, ":10"), 0);
    nonDigit[2][2] = 'G';
    // Before the end-of-file record, the 64 KB segment at 4 MB and then line 2
    // again: the same text is at line 2, inside the area, and must not be named.
    std::vector<std::string> pastArea = image;
    pastArea.insert(pastArea.end() - 1, {":020000040040BA", image[1]});
    const Case cases[] = {
        {"non-digit.hex", nonDigit, 3, "character that is not a hexadecimal digit"},
        {"past-4MB.hex", pastArea, pastArea.size() - 1, "data record past the 4 MB image area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = write(c.name, c.lines);
        const std::string& record = c.lines[c.line - 1];
        const CheckerRun run = check({copy});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, copy.string() + ":" + std::to_string(c.line) + ": " + c.reason + ": " +
                               record + "\n");
        EXPECT_EQ(run.out, refusalMessage(record));
    }
}

TEST_F(CheckImages, OnlyTheRefusedFilesAreNamed) {
    const fs::path intact = write("intact.hex", image);
    const CheckerRun passed = check({intact});
    EXPECT_EQ(passed.status, 0);
    EXPECT_EQ(passed.out, "");
    EXPECT_EQ(passed.err, "");

    std::vector<std::string> badChecksum = image;
    char& last = badChecksum[image.size() - 3].back();
    last = last == '0' ? '1' : '0';
    const fs::path damaged = write("checksum.hex", badChecksum);
    const fs::path missing = folder / "missing.hex";
    const CheckerRun run = check({intact, damaged, intact, missing});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, missing.string() + ": cannot be read\n" + damaged.string() + ":" +
                           std::to_string(image.size() - 2) +
                           ": checksum does not match: " + badChecksum[image.size() - 3] + "\n");
    EXPECT_EQ(run.out, refusalMessage(badChecksum[image.size() - 3]));
}

TEST_F(CheckImages, NoFileIsAUsageError) {
    EXPECT_EQ(check({}).status, 2);
}

}  // namespace
