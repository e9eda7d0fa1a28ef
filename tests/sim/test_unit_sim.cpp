// SPDX-License-Identifier: Apache-2.0
// The simulated unit as a state machine on a virtual clock: what it takes,
// what it answers, when, and at which rate.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "HexText.h"
#include "UnitCommands.h"
#include "sim/UnitSim.h"

namespace tessaril::sim {
namespace {

using test::checksumOf;
using test::patternBytes;
using test::uploadCommand;

// The value nextTransmitTime() gives when the unit has nothing scheduled. Being the largest
// uint64_t, it also sorts after every real time, but arrivalsUntil() tests for it by name so that
// the clock can't be moved to it.
constexpr uint64_t kNothing = std::numeric_limits<uint64_t>::max();

// Compared byte for byte, so the mixed line ends matter: "\n\r" after the first word, "\r\n"
// before the prompt.
const std::string kHelpReply =
    "version\n\r   version <no parameters> {Get the current firmware version}\r\n>>";
const std::string kTxIdentity = "Velkor 6G SDI EXTENDER TX\r\n>>";
// Four fields parted by single blanks: firmware version, model, FPGA version and device code, here
// with the values a default UnitConfig gives. versionConfig() changes all four and so pins their
// order.
const std::string kVersionReply = "1.0.9 A7 1.2 4\r\n>>";
const std::string kUnknown = "ERROR: unknown command\r\n>>";
const std::string kStartupText =
    "[    0.000] 6G-SDI extender starting\r\n[    1.250] console ready\r\n>>";

// One read that brought bytes: the virtual time of the read and what it returned. Equality covers
// both, so a whole vector compared with EXPECT_EQ checks timing, content and the number of reads
// at once.
struct Arrival {
    uint64_t atMs;
    std::string bytes;
    bool operator==(const Arrival& other) const {
        return atMs == other.atMs && bytes == other.bytes;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Arrival's namespace.
// PrintToString shows control bytes as escapes, which keeps a failed "\r\n" comparison readable.
void PrintTo(const Arrival& arrival, std::ostream* out) {
    *out << "{" << arrival.atMs << " ms, " << testing::PrintToString(arrival.bytes) << "}";
}

// The tool's end of the line on a virtual clock: it sends at its own rate and
// reads whatever is due, moving the clock to each moment the unit names.
class ToolEnd {
  public:
    // Keeps a reference to the unit, so the unit must outlive the tool end; the tests declare the
    // unit first.
    ToolEnd(UnitSim& unit, uint32_t lineBaud) : unit_(unit), baud(lineBaud) {}

    // Hands over all bytes in one receive() call at the current time. Sending costs no virtual
    // time, so a 25000-byte image arrives whole at one instant, and tests can take `now` right
    // after a send as the time of the last byte.
    void send(const std::string& bytes) {
        unit_.receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), baud, now);
    }
    void send(const std::vector<uint8_t>& bytes) {
        unit_.receive(bytes.data(), bytes.size(), baud, now);
    }
    // Adds the framing, four bytes in all, around a text that brings a '%' of its own: "%fw -p"
    // goes out as "%%%fw -p\n\r" and is listed by the unit as "%fw -p". The line feed comes before
    // the carriage return; the framing tests show the other order being refused.
    void command(const std::string& text) { send("%%" + text + "\n\r"); }

    // Every read that brought bytes until `untilMs`, with its time; the clock
    // ends at `untilMs`.
    std::vector<Arrival> arrivalsUntil(uint64_t untilMs) {
        std::vector<Arrival> arrivals;
        while (true) {
            // Asked anew on each pass, since a read can leave a remainder or a later piece to
            // come. A time equal to `untilMs` still belongs to the window.
            const uint64_t next = unit_.nextTransmitTime();
            if (next == kNothing || next > untilMs) {
                break;
            }
            // The named time can already be past, when a test moved the clock by hand: a piece due
            // at 20 ms is read at 100 ms if `now` is 100. The clock must not run backwards, and
            // the arrival is recorded at the time of the read.
            now = std::max(now, next);
            const std::string got = readNow();
            // Nothing would have changed after an empty read, so the unit could name the same
            // moment again and the loop would spin. The mismatch is reported as a test failure and
            // the loop ends.
            if (got.empty()) {
                ADD_FAILURE() << "the unit named " << next << " ms but had nothing then";
                break;
            }
            arrivals.push_back({now, got});
        }
        now = std::max(now, untilMs);
        // transmit() is how waiting tells the unit the time. With NoStartupText there is no output
        // to wait for, and yet rebooted() must have turned true by the end of the wait; this read
        // brings that about.
        const std::string last = readNow();  // lets the unit see the time
        if (!last.empty()) {
            arrivals.push_back({now, last});
        }
        return arrivals;
    }

    // The window starts at the current clock and moves it to the window's end, even when the reply
    // came early. Two calls of readFor(1000) from 0 therefore leave the clock at 2000. Use
    // arrivalsUntil() where the times matter, as they are dropped here.
    std::string readFor(uint64_t durationMs) {
        std::string text;
        for (const Arrival& arrival : arrivalsUntil(now + durationMs)) {
            text += arrival.bytes;
        }
        return text;
    }

    // An upload as the tool makes it: the announcement and, once the unit has
    // said "Ready", the image sent at `imageBaud`. What the unit says within
    // `replyWithinMs` of the image's last byte.
    std::string upload(const std::string& announcement, const std::vector<uint8_t>& image,
                       uint32_t imageBaud, uint64_t replyWithinMs = 1000) {
        // The announcement goes out at the rate already in `baud`, and "Ready" is read at that
        // same rate; only then does the rate change. Switching earlier would garble the "Ready".
        // The full second passes before the image is sent, and `baud` stays at `imageBaud` for
        // whatever the caller does next.
        command(announcement);
        EXPECT_EQ(readFor(1000), "Ready") << announcement;
        baud = imageBaud;
        send(image);
        return readFor(replyWithinMs);
    }

    // The version query sent and read at `rate`, which the tool keeps: what
    // the unit says within a second.
    std::string versionAt(uint32_t rate) {
        // The new rate outlasts the call, so the order of two calls matters to what follows them.
        baud = rate;
        command("%fw -v");
        return readFor(1000);
    }

    // Takes what is due now, up to `capacity` bytes, without moving the clock. The buffer is cut
    // to the count transmit() returns and not at the first NUL, so replies with a NUL inside come
    // through whole. Bytes read at a wrong rate come garbled and are used up all the same.
    std::string readNow(size_t capacity = 1 << 16) {
        std::string buffer(capacity, '\0');
        const size_t got =
            unit_.transmit(now, baud, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
        buffer.resize(got);
        return buffer;
    }

    UnitSim& unit_;
    // The tool's own rate, used for both sending and reading. Tests set it directly to play a tool
    // that switches, or forgets to switch; the unit isn't told.
    uint32_t baud;
    // Virtual milliseconds. Tests may set it forward by hand to skip time without reading.
    uint64_t now = 0;
};

// The unit took one upload, and refused it.
void expectOneRefusedUpload(const UnitSim& unit) {
    // ASSERT_EQ guards the index on the next line. It leaves only this helper, not the calling
    // test, which goes on after a failure.
    ASSERT_EQ(unit.uploads().size(), 1U);
    EXPECT_FALSE(unit.uploads()[0].accepted);
}

// Sets only the rate of the unit's console; everything else keeps its default, including the reply
// delay of 20 ms that the upload tests count on.
UnitConfig configAt(uint32_t consoleBaud) {
    UnitConfig config;
    config.consoleBaud = consoleBaud;
    return config;
}

// --- Framing -------------------------------------------------------------------------------

struct FramingCase {
    // Doubles as the test's name suffix, so it must be unique in its table and made of letters,
    // digits and underscores.
    const char* name;
    std::string sent;
    std::string reply;                  // all the unit says within a second
    std::vector<std::string> commands;  // what it took as commands
};

void PrintTo(const FramingCase& c, std::ostream* out) {
    *out << c.name;
}

class UnitSimFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(UnitSimFraming, TakesOnlyTwoPercentSignsCommandLineFeedCarriageReturn) {
    const FramingCase& c = GetParam();
    UnitSim unit(configAt(115200));
    ToolEnd tool(unit, 115200);
    // The raw send() and not command(), because the framing is itself under test and each case
    // spells out its own.
    tool.send(c.sent);
    EXPECT_EQ(tool.readFor(1000), c.reply);
    std::vector<std::string> taken;
    for (const ReceivedCommand& command : unit.commands()) {
        taken.push_back(command.text);
        EXPECT_EQ(command.baud, 115200U);
        // The clock starts at 0 and send() doesn't move it, so each command in these cases is
        // taken at 0 ms.
        EXPECT_EQ(command.atMs, 0U);
    }
    EXPECT_EQ(taken, c.commands);
}

// Two kinds of refusal share one reply. Badly framed lines get the error and aren't listed as
// commands; a well-framed but unknown text, such as the one with a trailing blank, gets the error
// and is listed. A line that stops after its line feed gets no answer yet. In
// BadLineDoesNotSpoilTheNext the line feed left over after the early carriage return doesn't harm
// the next line, so one error and one help reply come back.
INSTANTIATE_TEST_SUITE_P(
    Lines, UnitSimFraming,
    testing::Values(
        FramingCase{"Framed", "%%%help -c version\n\r", kHelpReply, {"%help -c version"}},
        FramingCase{"CrLfOrder", "%%%help -c version\r\n", kUnknown, {}},
        FramingCase{"OnePercentMissing", "%%help -c version\n\r", kUnknown, {}},
        FramingCase{"NoFraming", "%help -c version\n\r", kUnknown, {}},
        FramingCase{"CarriageReturnOnly", "%%%help -c version\r", kUnknown, {}},
        FramingCase{"LineFeedThenOther", "%%%help -c version\n\n\r", kUnknown, {}},
        FramingCase{"LineFeedNotYetEnded", "%%%help -c version\n", "", {}},
        FramingCase{"TrailingBlankIsAnotherCommand",
                    "%%%help -c version \n\r",
                    kUnknown,
                    {"%help -c version "}},
        FramingCase{"BadLineDoesNotSpoilTheNext",
                    "%%%fw -x\r\n%%%help -c version\n\r",
                    kUnknown + kHelpReply,
                    {"%help -c version"}},
        FramingCase{"TwoCommandsInOneWrite",
                    "%%%help -c version\n\r%%%fw -p\n\r",
                    kHelpReply + kTxIdentity,
                    {"%help -c version", "%fw -p"}}),
    [](const testing::TestParamInfo<FramingCase>& param) { return std::string(param.param.name); });

TEST(UnitSimFramingSplit, CommandArrivingByteByByteIsOneCommand) {
    UnitSim unit(configAt(115200));
    ToolEnd tool(unit, 115200);
    // Ten bytes, 3 ms apart, go out at 0, 3, and so on up to 27 ms. The clock stands at 30 when
    // the loop ends, so a command stamped 27 shows that the time is the last byte's and not that
    // of the next read.
    for (const char c : std::string("%%%fw -p\n\r")) {
        tool.send(std::string(1, c));
        tool.now += 3;
    }
    EXPECT_EQ(tool.readFor(1000), kTxIdentity);
    ASSERT_EQ(unit.commands().size(), 1U);
    EXPECT_EQ(unit.commands()[0].atMs, 27U);  // the time of the last byte
}

// --- Rates ---------------------------------------------------------------------------------

TEST(UnitSimRates, CommandAtAnotherRateIsNoiseButIsKeptRaw) {
    // The unit listens at 9600 while the tool sends at 115200. The noise produces no command and
    // no error reply, but receivedBytes() keeps the bytes as sent, not garbled. They are compared
    // before the second command, which would add to them.
    UnitSim unit(configAt(9600));
    ToolEnd tool(unit, 115200);
    tool.command("%help -c version");
    EXPECT_EQ(tool.readFor(5000), "");
    EXPECT_TRUE(unit.commands().empty());
    const std::string raw = "%%%help -c version\n\r";
    EXPECT_EQ(std::string(unit.receivedBytes().begin(), unit.receivedBytes().end()), raw);

    // The same bytes at the unit's rate are a command.
    tool.baud = 9600;
    tool.command("%help -c version");
    EXPECT_EQ(tool.readFor(1000), kHelpReply);
    ASSERT_EQ(unit.commands().size(), 1U);
    EXPECT_EQ(unit.commands()[0].baud, 9600U);
}

TEST(UnitSimRates, ReplyReadAtAnotherRateIsGarbageOfTheSameLength) {
    for (const uint32_t readRate : {115200U, 57600U, 1200U}) {
        // A new unit for each rate, because reading a reply at the wrong rate uses it up.
        UnitSim unit(configAt(9600));
        ToolEnd tool(unit, 9600);
        tool.command("%help -c version");
        // Changed after the command went out at 9600, so the unit understands the command and only
        // the reading of the reply is off.
        tool.baud = readRate;
        const std::string got = tool.readFor(1000);
        // Has to hold before the loop, which indexes both strings. No byte may survive the
        // garbling by chance, so each position is compared.
        ASSERT_EQ(got.size(), kHelpReply.size()) << readRate;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NE(got[i], kHelpReply[i]) << "byte " << i << " at " << readRate;
        }
        // Once garbled, gone: the true reply does not come later.
        tool.baud = 9600;
        EXPECT_EQ(tool.readFor(1000), "");
    }
}

// --- Replies -------------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    UnitConfig config;
    std::string command;
    std::string reply;
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

UnitConfig configWith(Role role, int revision) {
    UnitConfig config;
    config.role = role;
    config.revision = revision;
    return config;
}

UnitConfig versionConfig() {
    UnitConfig config;
    config.firmwareVersion = "2.13.7";
    config.model = "XC7A35LONGMODEL";
    config.fpgaVersion = "3.04";
    config.deviceCode = 1;
    return config;
}

// The override stands for the whole reply, prompt included: it is sent as given, with the blank
// after ">>" and no second prompt.
UnitConfig overrideConfig() {
    UnitConfig config;
    config.identityOverride = "Velkor 6G SDI EXTENDER TX\r\n>> ";
    return config;
}

// The code is passed on as it is: 7 ends up as the last field, "1.0.9 A7 1.2 7".
UnitConfig unknownDeviceConfig() {
    UnitConfig config;
    config.deviceCode = 7;
    return config;
}

class UnitSimReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(UnitSimReplies, AnswersWithTheExactBytesAfterTheReplyDelay) {
    const ReplyCase& c = GetParam();
    UnitSim unit(c.config);
    ToolEnd tool(unit, c.config.consoleBaud);
    // Starting away from 0 shows that the delay counts from the command: with the default 20 ms
    // the reply is due at 520.
    tool.now = 500;
    tool.command(c.command);
    const std::vector<Arrival> expected = {{500 + c.config.replyDelayMs, c.reply}};
    // Reading on to 10000 ms also shows that the reply comes in one piece and that nothing follows
    // it.
    EXPECT_EQ(tool.arrivalsUntil(10000), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UnitSimReplies,
    testing::Values(
        ReplyCase{"Help", UnitConfig{}, "%help -c version", kHelpReply},
        ReplyCase{"VersionDefaults", UnitConfig{}, "%fw -v", kVersionReply},
        ReplyCase{"VersionConfigured", versionConfig(), "%fw -v",
                  "2.13.7 XC7A35LONGMODEL 3.04 1\r\n>>"},
        ReplyCase{"VersionUnknownDevice", unknownDeviceConfig(), "%fw -v", "1.0.9 A7 1.2 7\r\n>>"},
        ReplyCase{"IdentityTx1", configWith(Role::Transmitter, 1), "%fw -p", kTxIdentity},
        ReplyCase{"IdentityTx2", configWith(Role::Transmitter, 2), "%fw -p",
                  "Velkor 6G SDI EXT SORVANTIS-B TX\r\n>>"},
        ReplyCase{"IdentityRx1", configWith(Role::Receiver, 1), "%fw -p",
                  "Velkor 6G SDI EXTENDER RX\r\n>>"},
        ReplyCase{"IdentityRx2", configWith(Role::Receiver, 2), "%fw -p",
                  "Velkor 6G SDI EXT SORVANTIS-B RX\r\n>>"},
        ReplyCase{"IdentityOverride", overrideConfig(), "%fw -p",
                  "Velkor 6G SDI EXTENDER TX\r\n>> "},
        ReplyCase{"UnknownCommand", UnitConfig{}, "%fw -x", kUnknown},
        ReplyCase{"OtherHelp", UnitConfig{}, "%help", kUnknown}),
    [](const testing::TestParamInfo<ReplyCase>& param) { return std::string(param.param.name); });

TEST(UnitSimReplyTiming, ReplyComesWholeAtItsTimeAndNotBefore) {
    UnitConfig config;
    config.replyDelayMs = 40;
    UnitSim unit(config);
    ToolEnd tool(unit, 115200);
    tool.now = 100;
    tool.command("%fw -v");
    // 100 plus the delay of 40. The reads on either side, at 139 and 140 ms, pin the exact
    // millisecond.
    EXPECT_EQ(unit.nextTransmitTime(), 140U);
    tool.now = 139;
    EXPECT_EQ(tool.readNow(), "");
    tool.now = 140;
    EXPECT_EQ(tool.readNow(4), "1.0.");  // a small read takes part of it
    // Same clock, second read: the rest of a partly read reply is due at once, and no byte is lost
    // or repeated.
    EXPECT_EQ(tool.readNow(), "9 A7 1.2 4\r\n>>");
    EXPECT_EQ(unit.nextTransmitTime(), kNothing);
}

// --- Uploads -------------------------------------------------------------------------------

TEST(UnitSimUpload, ReadyThenImageAtUploadRateThenSuccess) {
    UnitSim unit(configAt(9600));
    ToolEnd tool(unit, 9600);
    const std::vector<uint8_t> image = patternBytes(25000, 7);
    tool.command(uploadCommand("%fw -l ", image));
    EXPECT_EQ(tool.readFor(1000), "Ready");  // at the rate the command came
    // The unit has changed its rate by itself once "Ready" was read; the tool has to follow before
    // it sends the image.
    EXPECT_EQ(unit.listeningBaud(), UnitSim::kUploadBaud);

    tool.baud = 115200;
    // The first 10240 of the 25000 bytes; the other 14760 follow a second later, so the unit has
    // to carry its count over two sends and a pause.
    const size_t half = 10240;
    tool.send(std::vector<uint8_t>(image.begin(), image.begin() + half));
    EXPECT_EQ(tool.readFor(1000), "");  // nothing before the last byte
    tool.send(std::vector<uint8_t>(image.begin() + half, image.end()));
    const uint64_t lastByteAt = tool.now;
    // Two waits of a second put the last byte at 2000 ms, so SUCCESS is due at 2020, after the
    // default reply delay. It comes without a line end or prompt.
    const std::vector<Arrival> expected = {{lastByteAt + 20, "SUCCESS"}};
    EXPECT_EQ(tool.arrivalsUntil(lastByteAt + 1000), expected);

    // "%fw -l" fills the FPGA image and "%fw -h" the firmware image. A logic upload on its own
    // leaves the firmware empty and starts no reboot.
    EXPECT_EQ(unit.fpgaImage(), image);
    EXPECT_TRUE(unit.firmwareImage().empty());
    ASSERT_EQ(unit.uploads().size(), 1U);
    EXPECT_FALSE(unit.uploads()[0].firmware);
    EXPECT_TRUE(unit.uploads()[0].accepted);
    EXPECT_FALSE(unit.rebooted());
}

TEST(UnitSimUpload, WrongChecksumGetsAnErrorAndTheBytesAreStillTaken) {
    UnitSim unit(configAt(115200));
    ToolEnd tool(unit, 115200);
    const std::vector<uint8_t> image = patternBytes(300, 1);
    // The announcement carries the checksum first and then the length. Only the sum is wrong, by
    // one, so the unit still knows when the image is complete and can judge it.
    const std::string reply =
        tool.upload("%fw -l " + std::to_string(checksumOf(image) + 1) + " 300", image, 115200);
    EXPECT_NE(reply.find("ERROR"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n>>");
    EXPECT_EQ(unit.fpgaImage(), image);
    expectOneRefusedUpload(unit);
}

TEST(UnitSimUpload, ImageSentAtTheConsoleRateIsTakenGarbled) {
    UnitSim unit(configAt(9600));
    ToolEnd tool(unit, 9600);
    // Every byte value equally often: a byte-for-byte garbling leaves the sum
    // as it was, so only the unit knowing the bytes came wrong refuses them.
    std::vector<uint8_t> image;
    // Eight rounds of 256 values make 2048 bytes.
    for (int round = 0; round < 8; ++round) {
        for (int value = 0; value < 256; ++value) {
            image.push_back(static_cast<uint8_t>(value));
        }
    }
    // The tool forgot to switch to 115200.
    const std::string reply = tool.upload(uploadCommand("%fw -l ", image), image, 9600);
    EXPECT_EQ(reply.find("SUCCESS"), std::string::npos) << reply;
    // Garbled bytes still count towards the announced length. Otherwise the unit would go on
    // waiting, and the upload would not end in a refusal.
    EXPECT_EQ(unit.fpgaImage().size(), image.size());
    EXPECT_NE(unit.fpgaImage(), image);
    expectOneRefusedUpload(unit);
}

TEST(UnitSimUpload, ConsoleStaysAtUploadRateAndNewUploadReplacesTheImage) {
    UnitSim unit(configAt(9600));
    ToolEnd tool(unit, 9600);
    const std::vector<uint8_t> first = patternBytes(5000, 11);
    EXPECT_EQ(tool.upload(uploadCommand("%fw -l ", first), first, 115200), "SUCCESS");

    // Back at the console rate the unit hears nothing; at 115200 it answers.
    EXPECT_EQ(tool.versionAt(9600), "");
    // Besides checking the answer, this puts the tool back at 115200. The next upload sends its
    // announcement at the current rate and would go unheard at 9600.
    EXPECT_EQ(tool.versionAt(115200), kVersionReply);

    const std::vector<uint8_t> second = patternBytes(100, 99);
    EXPECT_EQ(tool.upload(uploadCommand("%fw -l ", second), second, 115200), "SUCCESS");
    // The second image is 100 bytes and the first was 5000, so appending or overwriting only the
    // front would show here.
    EXPECT_EQ(unit.fpgaImage(), second);
}

TEST(UnitSimUpload, ChecksumIsModuloTwoToThe32) {
    // 17,000,000 bytes of 0xFF sum past 2^32: only the wrapped value is right.
    const std::vector<uint8_t> image(17'000'000, 0xFF);
    // 255 × 17,000,000 = 4,335,000,000, which is 40,032,704 modulo 2^32. At least 16,843,010 bytes
    // of 0xFF are needed to pass the limit, hence the large image; ASSERT_GT below keeps a smaller
    // one from passing without any wrap.
    const uint64_t sum = uint64_t{0xFF} * image.size();
    ASSERT_GT(sum, uint64_t{0xFFFFFFFF});
    UnitSim unit(configAt(115200));
    ToolEnd tool(unit, 115200);
    EXPECT_EQ(tool.upload(uploadCommand("%fw -h ", image), image, 115200), "SUCCESS");
    EXPECT_EQ(unit.firmwareImage().size(), image.size());
}

TEST(UnitSimUpload, MalformedUploadCommandsAreRefused) {
    // One flaw each: a missing length, a negative number in either place, a checksum that isn't a
    // number, a third argument, a doubled blank. The two large numbers are each one past a limit:
    // 4294967296 is 2^32, too big for a 32-bit checksum, and 2147483648 is 2^31, too big for a
    // signed 32-bit length.
    for (const char* command :
         {"%fw -l 12", "%fw -l 12 -5", "%fw -l -12 5", "%fw -l abc 5", "%fw -l 12 5 6",
          "%fw -l 4294967296 5", "%fw -h 12  5", "%fw -l 12 2147483648"}) {
        UnitSim unit(configAt(115200));
        ToolEnd tool(unit, 115200);
        tool.command(command);
        const std::string reply = tool.readFor(1000);
        // rfind with position 0 looks only at the start, so this asks whether the reply begins
        // with "ERROR".
        EXPECT_EQ(reply.rfind("ERROR", 0), 0U) << command << " -> " << reply;
        EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n>>") << command;
        // Still a console: the next command is answered.
        tool.command("%fw -p");
        // Had the refused command opened an upload after all, these bytes would count as image
        // data and no identity would come back.
        EXPECT_EQ(tool.readFor(1000), kTxIdentity) << command;
    }
}

// --- The reboot ----------------------------------------------------------------------------

// Both uploads as the tool makes them, from the tool's current rate; returns
// when the firmware's SUCCESS arrived.
uint64_t uploadBoth(UnitSim& unit, ToolEnd& tool) {
    // Two different patterns and sizes, so an image stored in the wrong place can't compare equal.
    const std::vector<uint8_t> logic = patternBytes(30000, 5);
    const std::vector<uint8_t> firmware = patternBytes(12000, 9);
    EXPECT_EQ(tool.upload(uploadCommand("%fw -l ", logic), logic, UnitSim::kUploadBaud), "SUCCESS");
    EXPECT_FALSE(unit.rebooted());
    // Sent step by step and not through upload(), which drops the arrival times, while callers
    // need the time of SUCCESS to reckon the restart. The tool is already at the upload rate from
    // the first image, so no change is needed here.
    tool.command(uploadCommand("%fw -h ", firmware));
    EXPECT_EQ(tool.readFor(1000), "Ready");
    tool.send(firmware);
    // The clock ends 1000 ms after the image, which is 980 ms after SUCCESS at the default delay.
    // A reboot silence shorter than that would bring the start-up text into this window and break
    // the count of one.
    const std::vector<Arrival> success = tool.arrivalsUntil(tool.now + 1000);
    EXPECT_EQ(success.size(), 1U);
    EXPECT_EQ(unit.firmwareImage(), firmware);
    // A function that returns a value can't use ASSERT macros, so 0 stands for "no SUCCESS seen".
    return success.empty() ? 0 : success[0].atMs;
}

TEST(UnitSimReboot, SilentThenStartupTextAtTheConsoleRate) {
    UnitConfig config = configAt(9600);
    config.rebootSilenceMs = 144000;
    UnitSim unit(config);
    ToolEnd tool(unit, 9600);
    const uint64_t successAt = uploadBoth(unit, tool);
    ASSERT_GT(successAt, 0U);

    // Deaf while it reboots, at either rate.
    tool.command("%fw -v");
    tool.baud = 9600;
    tool.command("%fw -v");
    const size_t commandsBefore = unit.commands().size();
    // The window ends at 143999 ms after SUCCESS, one short of the restart. Together with the
    // exact arrival below, this fixes the silence to the millisecond, counted from SUCCESS.
    EXPECT_EQ(tool.readFor(successAt + 144000 - 1 - tool.now), "");
    EXPECT_FALSE(unit.rebooted());
    EXPECT_EQ(unit.commands().size(), commandsBefore);

    const std::vector<Arrival> expected = {{successAt + 144000, kStartupText}};
    EXPECT_EQ(tool.arrivalsUntil(successAt + 150000), expected);
    EXPECT_TRUE(unit.rebooted());
    EXPECT_EQ(unit.listeningBaud(), 9600U);

    // A console again, at its own rate only, running the uploaded firmware.
    EXPECT_EQ(tool.versionAt(115200), "");
    // The default version after an update, 1.0.10 in place of 1.0.9. Model, FPGA version and
    // device code stay as they were, although a logic image was uploaded too.
    EXPECT_EQ(tool.versionAt(9600), "1.0.10 A7 1.2 4\r\n>>");
}

// The version the unit reports, before and after an update, as the tool asks
// for it once the start-up text has come (or would have).
enum class UpdatePath {
    None,             // no upload at all
    BothAccepted,     // logic and firmware taken: the unit restarts
    FirmwareRefused,  // logic taken, the firmware's checksum wrong: no restart
    ChecksumsJudged,  // the unit judges both checksums wrong: no restart
};

// One way through an update and what must hold afterwards: whether the unit restarted, the rate it
// then listens at, and its version reply.
struct VersionCase {
    const char* name;
    UpdatePath path;
    std::string versionAfterUpdate;  // empty: the default
    bool rebooted;
    uint32_t askAt;  // where the console listens then
    std::string reply;
};

void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << c.name;
}

class UnitSimVersionAfterUpdate : public testing::TestWithParam<VersionCase> {};

TEST_P(UnitSimVersionAfterUpdate, ReportsTheFirmwareItRuns) {
    const VersionCase& c = GetParam();
    UnitConfig config = configAt(9600);
    config.rebootSilenceMs = 5000;
    // An empty entry leaves the configured default alone; assigning it would blank the version in
    // the reply.
    if (!c.versionAfterUpdate.empty()) {
        config.firmwareVersionAfterUpdate = c.versionAfterUpdate;
    }
    if (c.path == UpdatePath::ChecksumsJudged) {
        config.fault = Fault::WrongChecksumJudged;
    }
    UnitSim unit(config);
    ToolEnd tool(unit, 9600);
    const std::vector<uint8_t> logic = patternBytes(3000, 5);
    const std::vector<uint8_t> firmware = patternBytes(1200, 9);
    switch (c.path) {
        case UpdatePath::None:
            break;
        case UpdatePath::BothAccepted:
            uploadBoth(unit, tool);
            break;
        case UpdatePath::FirmwareRefused:
            EXPECT_EQ(tool.upload(uploadCommand("%fw -l ", logic), logic, 115200), "SUCCESS");
            // The sum is one too high and the length right, so the transfer completes and is then
            // refused. The announcement is heard because the logic upload left the tool at 115200.
            EXPECT_EQ(tool.upload("%fw -h " + std::to_string(checksumOf(firmware) + 1) + " " +
                                      std::to_string(firmware.size()),
                                  firmware, 115200),
                      "ERROR: checksum\r\n>>");
            break;
        case UpdatePath::ChecksumsJudged:
            // The tool would stop at the first refusal; a second one proves no
            // refused image counts either.
            EXPECT_EQ(tool.upload(uploadCommand("%fw -l ", logic), logic, 115200),
                      "ERROR: checksum\r\n>>");
            EXPECT_EQ(tool.upload(uploadCommand("%fw -h ", firmware), firmware, 115200),
                      "ERROR: checksum\r\n>>");
            break;
    }
    // Well past the restart's time, had there been one.
    tool.baud = c.askAt;
    tool.readFor(30000);
    EXPECT_EQ(unit.rebooted(), c.rebooted);
    // Uploads add commands of their own, so the version query is checked as exactly one more than
    // before and as the last in the list.
    const size_t commandsBefore = unit.commands().size();
    EXPECT_EQ(tool.versionAt(c.askAt), c.reply);
    ASSERT_EQ(unit.commands().size(), commandsBefore + 1);
    EXPECT_EQ(unit.commands().back().text, "%fw -v");
    EXPECT_EQ(unit.commands().back().baud, c.askAt);
}

// The cases without a restart are asked at 115200 where an upload took place, and at 9600 where
// none did. The old version in the refused cases shows that sending an image isn't enough: the
// restart is what brings the new one.
INSTANTIATE_TEST_SUITE_P(
    Paths, UnitSimVersionAfterUpdate,
    testing::Values(VersionCase{"BeforeAnyUpdate", UpdatePath::None, "", false, 9600,
                                kVersionReply},
                    VersionCase{"AfterAcceptedUpdate", UpdatePath::BothAccepted, "", true, 9600,
                                "1.0.10 A7 1.2 4\r\n>>"},
                    VersionCase{"AfterAcceptedUpdateOtherVersion", UpdatePath::BothAccepted,
                                "2.0.0-rc1", true, 9600, "2.0.0-rc1 A7 1.2 4\r\n>>"},
                    // No restart: the console stays at the upload rate, on the old firmware.
                    VersionCase{"FirmwareChecksumWrong", UpdatePath::FirmwareRefused, "", false,
                                115200, kVersionReply},
                    VersionCase{"ChecksumsJudgedWrong", UpdatePath::ChecksumsJudged, "", false,
                                115200, kVersionReply}),
    [](const testing::TestParamInfo<VersionCase>& param) { return std::string(param.param.name); });

TEST(UnitSimReboot, StartupTextReadAtTheUploadRateIsGarbled) {
    UnitSim unit(configAt(9600));
    ToolEnd tool(unit, 9600);
    const uint64_t successAt = uploadBoth(unit, tool);
    tool.baud = 115200;  // the tool forgot to go back to the console rate
    // A duration that makes the window end 150 s after SUCCESS, whatever time the uploads took.
    const std::string got = tool.readFor(successAt + 150000 - tool.now);
    ASSERT_EQ(got.size(), kStartupText.size());
    EXPECT_NE(got[0], '[');
}

// --- Faults --------------------------------------------------------------------------------

struct ReplyFaultCase {
    const char* name;
    Fault fault;
    std::vector<Arrival> arrivals;  // of the reply to "%fw -p" sent at 0 ms
};

void PrintTo(const ReplyFaultCase& c, std::ostream* out) {
    *out << c.name;
}

class UnitSimReplyFaults : public testing::TestWithParam<ReplyFaultCase> {};

TEST_P(UnitSimReplyFaults, ShapeEveryReply) {
    const ReplyFaultCase& c = GetParam();
    UnitConfig config;
    config.fault = c.fault;
    // Set here and not left to the defaults, because the table holds plain times: 20 for an
    // ordinary reply, 20, 320 and 620 for three pieces 300 ms apart. The late reply comes at
    // 12000, so its time replaces the usual delay and isn't added to it.
    config.replyDelayMs = 20;
    config.lateReplyMs = 12000;
    config.piecePauseMs = 300;
    UnitSim unit(config);
    ToolEnd tool(unit, 115200);
    tool.command("%fw -p");
    EXPECT_EQ(tool.arrivalsUntil(60000), c.arrivals);
    ASSERT_EQ(unit.commands().size(), 1U);  // taken, whatever the answer
}

// The length is given because the constructor from a bare literal would stop at the NUL: 29 bytes
// of identity and the NUL make 30. The NUL sits after byte 14, half of 29 rounded down.
const std::string kNulIdentity("Velkor 6G SDI \0EXTENDER TX\r\n>>", 30);

// The 29 bytes of the identity are cut into 9, 9 and 11: a third each, rounded down, with the
// remainder in the last piece.
INSTANTIATE_TEST_SUITE_P(
    Faults, UnitSimReplyFaults,
    testing::Values(ReplyFaultCase{"None", Fault::None, {{20, kTxIdentity}}},
                    ReplyFaultCase{"NoReply", Fault::NoReply, {}},
                    ReplyFaultCase{"ExtraCrLf", Fault::ExtraCrLf, {{20, kTxIdentity + "\r\n"}}},
                    ReplyFaultCase{"PiecewiseReply",
                                   Fault::PiecewiseReply,
                                   {{20, "Velkor 6G"}, {320, " SDI EXTE"}, {620, "NDER TX\r\n>>"}}},
                    ReplyFaultCase{"LateReply", Fault::LateReply, {{12000, kTxIdentity}}},
                    ReplyFaultCase{"NulInReply", Fault::NulInReply, {{20, kNulIdentity}}}),
    [](const testing::TestParamInfo<ReplyFaultCase>& param) {
        return std::string(param.param.name);
    });

TEST(UnitSimFaults, LaterReplyNeverOvertakesTheLastPieceOfAnEarlierOne) {
    UnitConfig config;
    config.fault = Fault::PiecewiseReply;
    config.piecePauseMs = 300;
    UnitSim unit(config);
    ToolEnd tool(unit, 115200);
    tool.command("%fw -p");
    // The second command falls between the pieces of the first reply, due at 20, 320 and 620 ms.
    // With the plain delay its answer would be due at 120 and land inside the identity; the joined
    // text shows that it waits its turn.
    tool.now = 100;
    tool.command("%help -c version");
    std::string text;
    for (const Arrival& arrival : tool.arrivalsUntil(5000)) {
        text += arrival.bytes;
    }
    EXPECT_EQ(text, kTxIdentity + kHelpReply);
}

TEST(UnitSimFaults, ExtraCrLfAndNulReachUploadAcknowledgementsToo) {
    // The NUL goes in at half the length, rounded down: after 2 of the 5 bytes of "Ready" and
    // after 3 of the 7 of "SUCCESS". The explicit lengths 6 and 8 count it.
    const struct {
        Fault fault;
        std::string ready;
        std::string success;
    } cases[] = {
        {Fault::ExtraCrLf, "Ready\r\n", "SUCCESS\r\n"},
        {Fault::NulInReply, std::string("Re\0ady", 6), std::string("SUC\0CESS", 8)},
    };
    for (const auto& c : cases) {
        UnitConfig config;
        config.fault = c.fault;
        UnitSim unit(config);
        ToolEnd tool(unit, 115200);
        const std::vector<uint8_t> image = patternBytes(64, 2);
        tool.command(uploadCommand("%fw -l ", image));
        EXPECT_EQ(tool.readFor(1000), c.ready);
        tool.send(image);
        EXPECT_EQ(tool.readFor(1000), c.success);
    }
}

TEST(UnitSimFaults, WrongChecksumJudgedRefusesEvenTheRightChecksum) {
    UnitConfig config;
    config.fault = Fault::WrongChecksumJudged;
    UnitSim unit(config);
    ToolEnd tool(unit, 115200);
    const std::vector<uint8_t> image = patternBytes(1000, 4);
    // Waits 200 s after the image, longer than the 150 s within which the same default silence
    // ends in the garbled start-up test. A restart would have happened by the time rebooted() is
    // checked.
    const std::string reply = tool.upload(uploadCommand("%fw -h ", image), image, 115200, 200000);
    EXPECT_EQ(reply.rfind("ERROR", 0), 0U) << reply;
    EXPECT_FALSE(unit.rebooted());
    expectOneRefusedUpload(unit);
}

TEST(UnitSimFaults, HangUpMidTransferStopsAtHalfTheImage) {
    UnitConfig config;
    config.fault = Fault::HangUpMidTransfer;
    UnitSim unit(config);
    ToolEnd tool(unit, 115200);
    // An odd size shows how half is rounded: 500 of 1001 bytes leave the line up, and the 501st
    // brings it down.
    const std::vector<uint8_t> image = patternBytes(1001, 8);
    const std::string command = uploadCommand("%fw -l ", image);
    tool.command(command);
    EXPECT_EQ(tool.readFor(1000), "Ready");
    tool.send(std::vector<uint8_t>(image.begin(), image.begin() + 500));
    EXPECT_FALSE(unit.hungUp());
    // 501 bytes are offered and only the first is taken; the rest of the same send is dropped.
    tool.send(std::vector<uint8_t>(image.begin() + 500, image.end()));
    EXPECT_TRUE(unit.hungUp());
    EXPECT_EQ(unit.fpgaImage(), std::vector<uint8_t>(image.begin(), image.begin() + 501));
    // The framed announcement, with its 4 bytes of framing, plus the 501 image bytes. The raw
    // record stops where the image does.
    EXPECT_EQ(unit.receivedBytes().size(), command.size() + 4 + 501);

    // Dead: takes nothing more, says nothing more.
    tool.command("%fw -p");
    EXPECT_EQ(unit.receivedBytes().size(), command.size() + 4 + 501);
    EXPECT_EQ(unit.nextTransmitTime(), kNothing);
    EXPECT_EQ(tool.readFor(10000), "");
}

TEST(UnitSimFaults, StartupTextFaults) {
    for (const Fault fault : {Fault::NoStartupText, Fault::MalformedStartupText}) {
        UnitConfig config = configAt(9600);
        config.fault = fault;
        // Still longer than the 980 ms that uploadBoth() goes on reading after SUCCESS, so the
        // restart falls into the read below.
        config.rebootSilenceMs = 1000;
        UnitSim unit(config);
        ToolEnd tool(unit, 9600);
        const uint64_t successAt = uploadBoth(unit, tool);
        tool.baud = 9600;
        const std::string startup = tool.readFor(successAt + 30000 - tool.now);
        EXPECT_TRUE(unit.rebooted());
        if (fault == Fault::NoStartupText) {
            EXPECT_EQ(startup, "");
        } else {
            ASSERT_GE(startup.size(), 3U);
            EXPECT_EQ(startup.front(), '[');
            EXPECT_EQ(startup.back(), '>');
            // The malformed text starts as usual but ends in a single '>' where the prompt has
            // two.
            EXPECT_NE(startup[startup.size() - 2], '>');
        }
        tool.command("%fw -p");  // up and answering either way
        EXPECT_EQ(tool.readFor(1000), kTxIdentity);
    }
}

TEST(UnitSimFaults, FloodStartsAfterTheFirstCommandAtTheLineRate) {
    UnitConfig config;
    config.fault = Fault::Flood;
    // Puts the start of the flood at 20 ms, which is why the loop below stops at 1020: exactly
    // 1000 ms of it are read.
    config.replyDelayMs = 20;
    UnitSim unit(config);
    ToolEnd tool(unit, 115200);
    EXPECT_EQ(unit.nextTransmitTime(), kNothing);
    tool.command("%help -c version");
    EXPECT_EQ(tool.readNow(), "");  // no reply: the flood takes its place

    // Read as an in-memory port does: at each moment the unit names. Time must
    // move on after every read that took all that was due, and every such read
    // must bring something.
    std::string flood;
    uint64_t reads = 0;
    while (true) {
        const uint64_t next = unit.nextTransmitTime();
        // A time not later than the clock would mean that bytes were left although the read had
        // room for them, and a port that waits for the named moment would loop without time
        // passing.
        ASSERT_GT(next, tool.now) << "a port reading now would spin";
        if (next > 1020) {
            break;
        }
        tool.now = next;
        const std::string got = tool.readNow();
        ASSERT_FALSE(got.empty()) << "at " << tool.now;
        flood += got;
        ++reads;
    }
    // 1000 ms from the flood's start at 115200 baud, 10 bits a byte.
    EXPECT_EQ(flood.size(), 11520U);
    // The bytes have to trickle in over many moments; a single lump of 11520 at the end would give
    // the right total too.
    EXPECT_GT(reads, 100U);
    for (const char c : flood) {
        ASSERT_TRUE(c >= ' ' && c <= '~') << static_cast<int>(c);
    }
    EXPECT_EQ(flood.find(kHelpReply), std::string::npos);

    // A read smaller than what is due leaves the rest due at once.
    tool.now = 2000;
    // Almost a second of flood is due by now, far more than 16 bytes, so the read is filled and
    // the unit must name a time that has already come.
    EXPECT_EQ(tool.readNow(16).size(), 16U);
    EXPECT_LE(unit.nextTransmitTime(), tool.now);

    // Read at another rate, the flood is garbage too.
    tool.baud = 9600;
    tool.now = 3000;
    const std::string garbage = tool.readNow();
    ASSERT_FALSE(garbage.empty());
    for (const char c : garbage) {
        // Stronger than "differs from the original": the flood is all printable, and its garbled
        // form must hold no printable byte at all.
        ASSERT_FALSE(c >= ' ' && c <= '~');
    }
}

}  // namespace
}  // namespace tessaril::sim
