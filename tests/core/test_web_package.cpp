// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HexText.h"
#include "TestIo.h"
#include "ToolTest.h"

namespace tessaril::test {
namespace {

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Every name in the current folder, links and hidden files included.
std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An independent Base64 decoder: the body is checked against the bytes it carries.
std::vector<uint8_t> decodeBase64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> bytes;
    uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const size_t value = alphabet.find(c);
        EXPECT_NE(value, std::string::npos) << c;
        buffer = (buffer << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>(buffer >> bits));
        }
    }
    return bytes;
}

class WebPackage : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        char pattern[] = "/tmp/tessaril-web-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
        previous_ = cwd;
        ASSERT_EQ(::chdir(directory_.c_str()), 0);
        ASSERT_EQ(allocateSharedBuffers(), 1);
    }
    void TearDown() override {
        ::chmod(directory_.c_str(), 0700);
        EXPECT_EQ(::chdir(previous_.c_str()), 0);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        ToolTest::TearDown();
    }

    // Writes the package of a flat image of `length` pattern bytes.
    int writePackageOf(size_t length) {
        std::free(gHexFirmware);
        gHexFirmware = workingCopy(flatText(length, 21));
        return createFirmwareFileForWeb();
    }

    struct Package {
        std::string header;
        std::vector<std::string> lines;  // body lines without their CR LF
        bool endsWithLineEnd = false;
    };

    static Package readPackage() {
        const std::string file = readFile("FwToUpload.bin");
        Package package;
        size_t position = 0;
        for (int line = 0; line < 5; ++line) {
            position = file.find("\r\n", position) + 2;
        }
        package.header = file.substr(0, position);
        std::string body = file.substr(position);
        package.endsWithLineEnd = body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0;
        size_t start = 0;
        while (start < body.size()) {
            const size_t end = body.find("\r\n", start);
            package.lines.push_back(
                body.substr(start, end == std::string::npos ? end : end - start));
            start = end == std::string::npos ? body.size() : end + 2;
        }
        return package;
    }

    std::string directory_;
    std::string previous_;
};

TEST_F(WebPackage, SampleImagePackage) {
    gHexFirmware = newImageWorkingCopy(0);
    ASSERT_EQ(createFirmwareFileForWeb(), 1);
    // The header carries the figures of the image as the upload sends it.
    std::free(gHexFirmware);
    gHexFirmware = newImageWorkingCopy(0);
    ASSERT_EQ(ValidateFwAndConcatenateData(gHexFirmware), 1);
    const std::vector<uint8_t> flat(gDataConcatenated, gDataConcatenated + gDataConcatenatedLenght);

    const Package package = readPackage();
    EXPECT_EQ(package.header, "VelKor\r\n604218\r\n1.0.10\r\n" + std::to_string(checksumOf(flat)) +
                                  "\r\n" + std::to_string(flat.size()) + "\r\n");
    std::string body;
    for (size_t i = 0; i < package.lines.size(); ++i) {
        if (i + 1 < package.lines.size()) {
            EXPECT_EQ(package.lines[i].size(), 928U) << i;
        }
        body += package.lines[i];
    }
    EXPECT_FALSE(package.endsWithLineEnd);
    EXPECT_EQ(body.size(), (flat.size() + 2) / 3 * 4);
    // Turn the padding back before decoding: "AA" for "==", "A" for "=".
    const size_t padding = (3 - flat.size() % 3) % 3;
    body.replace(body.size() - padding, padding, padding, '=');
    EXPECT_TRUE(decodeBase64(body) == flat);

    const std::string expectedConsole =
        "\r\n Firmware data is valid !\r\n\r\n Firmware CheckSum = " +
        std::to_string(checksumOf(flat)) +
        " !\r\n\r\n Firmware CheckSum u = " + std::to_string(checksumOf(flat)) +
        " !\r\n\r\n Firmware data length = " + std::to_string(flat.size()) +
        " !\r\n\r\nPress any key to exit";
    EXPECT_EQ(machine.console().substr(0, expectedConsole.size()), expectedConsole);
    EXPECT_EQ(machine.keyWaits(), 1);
}

TEST_F(WebPackage, LineCutAndPaddingByLength) {
    struct Case {
        size_t length;
        std::vector<size_t> lineSizes;
        std::string ending;
    };
    const Case cases[] = {
        {696, {928}, ""},       // 696 = 3 × 232: no padding, one full line
        {697, {928, 4}, "AA"},  // 929... rounded up to 932 characters
        {698, {928, 4}, "A"},
        {1392, {928, 928}, ""},  // 1,856 characters: two lines, no final line end
        {1, {4}, "AA"},
        {0, {}, ""},  // header only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(writePackageOf(c.length), 1);
        const Package package = readPackage();
        EXPECT_EQ(package.header.substr(0, 24), "VelKor\r\n604218\r\n1.0.10\r\n");
        std::vector<size_t> sizes;
        for (const auto& line : package.lines) {
            sizes.push_back(line.size());
        }
        EXPECT_EQ(sizes, c.lineSizes);
        EXPECT_FALSE(package.endsWithLineEnd);
        if (!package.lines.empty()) {
            const std::string& last = package.lines.back();
            EXPECT_EQ(last.find('='), std::string::npos);
            EXPECT_EQ(last.substr(last.size() - c.ending.size()), c.ending);
        }
    }
}

TEST_F(WebPackage, SecondRunReplacesThePackage) {
    ASSERT_EQ(writePackageOf(3000), 1);
    ASSERT_EQ(writePackageOf(30), 1);
    const Package package = readPackage();
    EXPECT_EQ(package.header, "VelKor\r\n604218\r\n1.0.10\r\n" +
                                  std::to_string(checksumOf(patternBytes(30, 21))) + "\r\n30\r\n");
    ASSERT_EQ(package.lines.size(), 1U);
    EXPECT_EQ(package.lines[0].size(), 40U);
}

TEST_F(WebPackage, FailuresLeaveNoBrokenPackage) {
    // Too large for the encoder's area: nothing written, an earlier package kept.
    ASSERT_EQ(writePackageOf(300), 1);
    const std::string good = readFile("FwToUpload.bin");
    machine.clearConsole();
    EXPECT_EQ(writePackageOf(460798), 0);
    EXPECT_NE(machine.console().find("\r\n ERROR BASE 64 !\r\n"), std::string::npos);
    EXPECT_EQ(readFile("FwToUpload.bin"), good);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"FwToUpload.bin"});  // nothing left over
    // The largest image the area takes still goes.
    EXPECT_EQ(writePackageOf(460797), 1);

    // A damaged image writes nothing.
    std::remove("FwToUpload.bin");
    std::free(gHexFirmware);
    gHexFirmware = workingCopy(":00000001FE\r\n");
    EXPECT_EQ(createFirmwareFileForWeb(), 0);
    EXPECT_FALSE(exists("FwToUpload.bin"));

    // A folder that takes no new file (gone from under the run; root may write
    // anywhere else): no package, a failure that names the folder's trouble.
    const std::string gone = directory_ + "/gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    machine.clearConsole();
    EXPECT_EQ(writePackageOf(300), 0);
    EXPECT_NE(machine.console().find("\r\nERROR: FwToUpload.bin could not be written !\r\nERROR: "
                                     "the current folder "),
              std::string::npos);
    EXPECT_NE(machine.console().find("does not take a new file: No such file or directory.\r\n"),
              std::string::npos);
    EXPECT_EQ(machine.console().find("Press any key"), std::string::npos);
    ASSERT_EQ(::chdir(directory_.c_str()), 0);
}

TEST_F(WebPackage, UnwritableFilesLeaveNoPackage) {
    // The package's name taken by a directory: the package cannot be put there.
    ASSERT_EQ(::mkdir("FwToUpload.bin", 0700), 0);
    EXPECT_EQ(writePackageOf(300), 0);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"FwToUpload.bin"});
    EXPECT_NE(machine.console().find("\r\nERROR: FwToUpload.bin could not be written !\r\n"),
              std::string::npos);
    ASSERT_EQ(::rmdir("FwToUpload.bin"), 0);
}

// A link in the package's place is replaced, never written through: the file
// it points at keeps its content.
TEST_F(WebPackage, LinkInThePackagesPlaceIsNotWrittenThrough) {
    {
        std::ofstream victim("victim", std::ios::binary);
        victim << "precious";
    }
    ASSERT_EQ(::symlink("victim", "FwToUpload.bin"), 0);
    ASSERT_EQ(writePackageOf(300), 1);
    EXPECT_EQ(readFile("victim"), "precious");
    struct stat placed {};
    ASSERT_EQ(::lstat("FwToUpload.bin", &placed), 0);
    EXPECT_TRUE(S_ISREG(placed.st_mode));
    EXPECT_EQ(readPackage().header.substr(0, 8), "VelKor\r\n");
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"FwToUpload.bin", "victim"}));
}

}  // namespace
}  // namespace tessaril::test
