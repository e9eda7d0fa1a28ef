// SPDX-License-Identifier: Apache-2.0
// Identifying the unit: its versions, its identity, and from them the FPGA
// image it needs.

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "firmware/BinImage.h"
#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "report/Console.h"
#include "report/Report.h"

namespace {

constexpr int kVersionTimeoutMs = 1000;

struct VersionReply {
    int fw_ver = 0;
    int fw_rev = 0;
    int fw_sub = 0;
    char model[8] = {};
    int fpga_ver = 0;
    int fpga_rev = 0;
    int fpga_type = -1;
    int nbr = 0;  // fields read, of seven
};

// One "%d" of the C library's scanning: blanks skipped, a sign, the digits. A
// number too large for an int is held at the int's limit instead of being
// undefined, as it is for the library.
bool scanDecimal(const char*& cursor, int& value) {
    const char* c = cursor;
    while (*c != '\0' && std::isspace(static_cast<unsigned char>(*c)) != 0) {
        ++c;
    }
    const bool negative = *c == '-';
    if (*c == '-' || *c == '+') {
        ++c;
    }
    if (std::isdigit(static_cast<unsigned char>(*c)) == 0) {
        return false;
    }
    long long magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*c)) != 0; ++c) {
        if (magnitude <= INT_MAX) {
            magnitude = magnitude * 10 + (*c - '0');
        }
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    value = static_cast<int>(std::clamp<long long>(signedValue, INT_MIN, INT_MAX));
    cursor = c;
    return true;
}

bool scanLiteral(const char*& cursor, char literal) {
    if (*cursor != literal) {
        return false;
    }
    ++cursor;
    return true;
}

// One "%s": blanks skipped, then the run of other characters, of which the
// first 7 are kept; the rest of the run is passed over all the same.
bool scanModel(const char*& cursor, char (&model)[8]) {
    while (*cursor != '\0' && std::isspace(static_cast<unsigned char>(*cursor)) != 0) {
        ++cursor;
    }
    const char* token = cursor;
    while (*cursor != '\0' && std::isspace(static_cast<unsigned char>(*cursor)) == 0) {
        ++cursor;
    }
    const auto length = static_cast<size_t>(cursor - token);
    std::memcpy(model, token, std::min<size_t>(length, sizeof(model) - 1));
    return length > 0;
}

// Reads "%d.%d.%d %s %d.%d %d" as the C library would: field after field, up to
// the first that does not match; `nbr` counts those read. A long model token
// cannot shift the fields after it.
VersionReply parseVersionReply(const char* text) {
    VersionReply reply;
    const char* cursor = text;
    if (!scanDecimal(cursor, reply.fw_ver)) {
        return reply;
    }
    reply.nbr = 1;
    if (!scanLiteral(cursor, '.') || !scanDecimal(cursor, reply.fw_rev)) {
        return reply;
    }
    reply.nbr = 2;
    if (!scanLiteral(cursor, '.') || !scanDecimal(cursor, reply.fw_sub)) {
        return reply;
    }
    reply.nbr = 3;
    if (!scanModel(cursor, reply.model)) {
        return reply;
    }
    reply.nbr = 4;
    if (!scanDecimal(cursor, reply.fpga_ver)) {
        return reply;
    }
    reply.nbr = 5;
    if (!scanLiteral(cursor, '.') || !scanDecimal(cursor, reply.fpga_rev)) {
        return reply;
    }
    reply.nbr = 6;
    if (!scanDecimal(cursor, reply.fpga_type)) {  // left at -1 when absent
        return reply;
    }
    reply.nbr = 7;
    return reply;
}

struct ImageFamily {
    int txImage;
    int rxImage;
};

std::string versionText(int major, int minor, int sub) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(sub);
}

// Asks for the versions under the version query's time-out: the reply's text
// (line ends as blanks, empty when none came) and its fields. False when the
// port does not take the time-out (its message printed).
bool queryVersions(std::string& text, VersionReply& parsed) {
    text.clear();
    parsed = VersionReply{};
    if (!applyReadTimeout(kVersionTimeoutMs)) {
        return false;
    }
    sendCommand("%fw -v", 0, 0, nullptr);
    // The whole version reply must come within the one read time-out.
    text = readAnswer();
    StrRemoveNL(text.data(), ' ');
    parsed = parseVersionReply(text.c_str());
    return true;
}

void showFirmwareVersion(const VersionReply& parsed) {
    console_printf("Checking firmware version ..............  %d.%02d.%02d \r\n", parsed.fw_ver,
                   parsed.fw_rev, parsed.fw_sub);
}

// The step's failure as its "ERROR:" line, and as the run's cause.
void printFailure(FailureKind kind, const std::string& text, const std::string& detail = "") {
    console_printf("ERROR: %s\r\n", text.c_str());
    noteFailureCause(kind, text, detail);
}

// Says why the product is unknown: a silent or lost unit, a reply that is no
// version reply, or a device the tool carries no image for.
void explainUnknownProduct(const std::string& text, bool answered, const VersionReply& parsed) {
    if (!answered) {
        if (ComPortAPI_LastError() == tessaril::PortError::Lost) {
            reportPortFailure();
        } else if (!tessaril::stopRequested()) {
            printFailure(FailureKind::NoAnswer,
                         "the unit did not answer the version query within " +
                             std::to_string(kVersionTimeoutMs) + " ms.");
        }
    } else if (parsed.nbr != 7) {
        printFailure(
            FailureKind::WrongAnswer,
            "the unit's version reply could not be read: \"" + console_excerpt(text) + "\"", text);
    } else {
        printFailure(FailureKind::UnknownUnit,
                     "this tool carries no image for the FPGA device code " +
                         std::to_string(parsed.fpga_type) + ".",
                     text);
    }
}

// Asks for the versions; false (with its message) for a device the tool
// carries no image for. What the unit said goes to `unit`.
bool chooseImageFamily(ImageFamily& family, UnitReport& unit) {
    std::string text;
    VersionReply parsed;
    if (!queryVersions(text, parsed)) {
        return false;
    }
    const bool answered = !text.empty();
    if (parsed.nbr == 7) {
        unit.firmware = versionText(parsed.fw_ver, parsed.fw_rev, parsed.fw_sub);
        gUnitFirmwareVersion = unit.firmware;
        unit.model = parsed.model;
        unit.fpgaVersion = std::to_string(parsed.fpga_ver) + "." + std::to_string(parsed.fpga_rev);
        unit.deviceCode = parsed.fpga_type;
        showFirmwareVersion(parsed);
        // The model token is the unit's own text: a terminal shows it, never obeys it.
        console_printf("Checking fpga version ..................  %s %d.%02d  device:%d\r\n",
                       tessaril::printableText(parsed.model).c_str(), parsed.fpga_ver,
                       parsed.fpga_rev, parsed.fpga_type);
    }
    console_printf("Checking product .......... ");
    switch (parsed.fpga_type) {
        case DEVICE_XC7A100_484:
            console_print_line("ENG. SAMPLE detected\r");
            family = {IMAGE_INDEX_TX_XC7A100, IMAGE_INDEX_RX_XC7A100};
            return true;
        case DEVICE_XC7A35_484:
            family = {IMAGE_INDEX_TX_XC7A35, IMAGE_INDEX_RX_XC7A35};
            return true;
        default:
            console_print_line("FAILED, Unknown product\r");
            explainUnknownProduct(text, answered, parsed);
            return false;
    }
}

// Asks for the identity against each known string in turn; IMAGE_INDEX_NONE
// when none matches. The identity found goes to `unit`.
int identifyImage(const ImageFamily& family, UnitReport& unit) {
    struct Candidate {
        const char* identity;
        bool isTransmitter;
        int revision;
    };
    static const Candidate kCandidates[] = {
        {VALIDATE_TX_PRODUCT_ID_STRING, true, 1},
        {VALIDATE_TX2_PRODUCT_ID_STRING, true, 2},
        {VALIDATE_RX_PRODUCT_ID_STRING, false, 1},
        {VALIDATE_RX2_PRODUCT_ID_STRING, false, 2},
    };
    std::string answered;  // the last identity the unit gave, when it gave any
    for (const Candidate& candidate : kCandidates) {
        if (sendCommand("%fw -p", 0, 1, candidate.identity) != 1) {
            if (!lastDeviceResponse().empty()) {
                answered = lastDeviceResponse();
            }
            if (tessaril::stopRequested() || ComPortAPI_LastError() == tessaril::PortError::Lost) {
                break;  // no use asking a unit that is gone, or an operator who stopped
            }
            continue;
        }
        const std::string identity = candidate.identity;
        unit.identity = identity.substr(0, identity.find("\r\n>>"));
        unit.transmitter = candidate.isTransmitter;
        unit.revision = candidate.revision;
        if (candidate.isTransmitter) {
            console_print_line("TX OK\r");
            console_printf("%s", VALIDATE_TX_PRODUCT_ID_STRING);
            console_print_line("\r");
            return family.txImage;
        }
        console_print_line("RX OK\r");
        console_printf("%s", VALIDATE_RX_PRODUCT_ID_STRING);
        console_print_line("\r");
        return family.rxImage;
    }
    console_print_line("FAILED\r");
    if (answered.empty()) {
        if (ComPortAPI_LastError() != tessaril::PortError::Lost && !tessaril::stopRequested()) {
            printFailure(FailureKind::NoAnswer, "the unit did not answer the identity query.");
        }
    } else {
        printFailure(
            FailureKind::UnknownUnit,
            "the unit's identity \"" + console_excerpt(answered) + "\" is none this tool knows.",
            answered);
    }
    return IMAGE_INDEX_NONE;
}

}  // namespace

int identifyUnitImage() {
    const uint64_t startedAtMs = tessaril::platform().nowMs();
    ImageFamily family{};
    UnitReport unit;
    if (!chooseImageFamily(family, unit)) {
        return IMAGE_INDEX_NONE;
    }
    const int index = identifyImage(family, unit);
    if (index != IMAGE_INDEX_NONE) {
        unit.elapsedMs = tessaril::platform().nowMs() - startedAtMs;
        Report_Unit(unit);
    }
    return index;
}

int verifyUploadedFirmware() {
    gRunStep = "checking the firmware version";
    const uint64_t startedAtMs = tessaril::platform().nowMs();
    console_printf("\r\n");
    std::string text;
    VersionReply parsed;
    if (!queryVersions(text, parsed)) {
        Report_Verified("", FIRMWARE_VERSION_TO_UPLOAD, false,
                        tessaril::platform().nowMs() - startedAtMs);
        return 0;
    }
    const VersionReply uploaded = parseVersionReply(FIRMWARE_VERSION_TO_UPLOAD);
    const bool readable = parsed.nbr >= 3;
    const bool matches = readable && parsed.fw_ver == uploaded.fw_ver &&
                         parsed.fw_rev == uploaded.fw_rev && parsed.fw_sub == uploaded.fw_sub;
    const std::string reported =
        readable ? versionText(parsed.fw_ver, parsed.fw_rev, parsed.fw_sub) : std::string();
    if (readable) {
        showFirmwareVersion(parsed);
    } else {
        console_printf("Checking firmware version ..............  FAILED\r\n");
    }
    if (!matches && !tessaril::stopRequested()) {
        if (readable) {
            printFailure(FailureKind::OtherVersion,
                         "after its restart the unit reports the firmware version " + reported +
                             ", not the " FIRMWARE_VERSION_TO_UPLOAD " uploaded.",
                         reported);
        } else if (ComPortAPI_LastError() == tessaril::PortError::Lost) {
            reportPortFailure();
        } else if (text.empty()) {
            printFailure(FailureKind::OtherVersion,
                         "after its restart the unit did not answer the version query within " +
                             std::to_string(kVersionTimeoutMs) + " ms.");
        } else {
            printFailure(FailureKind::OtherVersion,
                         "after its restart the unit's version reply could not be read: \"" +
                             console_excerpt(text) + "\"",
                         text);
        }
    }
    Report_Verified(reported, FIRMWARE_VERSION_TO_UPLOAD, matches,
                    tessaril::platform().nowMs() - startedAtMs);
    return matches ? 1 : 0;
}
