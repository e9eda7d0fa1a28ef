// SPDX-License-Identifier: Apache-2.0
// Whatever a unit (or line noise, or a different device) may answer, and when:
// a whole --port run (runUpdateOnPort on COM1, at 115200 or probing the rates)
// against a scripted unit on virtual time.
//
// The input:
//   byte 0   bit 0: probe the rates (--port without --baud); else --baud 115200
//            bit 1: the line goes away (adapter unplugged) once the replies are used up;
//                   else it stays silent
//            bits 2-3: how many times the operator presses Ctrl-C (0 to 3)
//   byte 1   when the first Ctrl-C comes (delay code, below, from the run's start);
//            each further one comes 500 ms after the one before
//   then the replies, one per exchange, separated by 0x1E; a reply is pieces
//   separated by 0x1F; a piece is a delay code and then its bytes. A delay code
//   c stands for 3*c*c ms, from the tool's last write for a reply's first piece
//   and from the piece before for the others: 0 to 195 s, in fine steps below a
//   second, so a reply can fall on either side of any read time-out and the
//   start-up text can come during or after the reboot wait.
//
// Invariants: the exit status is one the tool documents; the port is closed
// and the run's buffers freed at the end; the tool reports both images taken
// (0 or 3) only after the unit said "Ready" to each announcement and "SUCCESS"
// after each image; 130 (interrupted) only when the operator pressed Ctrl-C; no
// read or write outside a buffer.
//
// With TESSARIL_FUZZ_ECHO=1 in the environment the tool's console and the exit
// status go to standard error: run the target on one input file to see what the
// tool made of it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RunInvariants.h"
#include "ScriptedPlatform.h"
#include "TessarilFwUpgrade.h"

namespace {

using tessaril::fuzz::broken;
using tessaril::fuzz::ReplyPiece;
using tessaril::fuzz::ScriptedPlatform;
using tessaril::fuzz::ScriptedReply;

constexpr uint8_t kReplySeparator = 0x1E;
constexpr uint8_t kPieceSeparator = 0x1F;
constexpr int kComNumber = 1;
constexpr uint32_t kUsualBaudRate = 115200;
constexpr uint64_t kInterruptionSpacingMs = 500;
// The unit's word for "announce taken, send the image" and for "image taken".
constexpr const char* kReadyReply = "Ready";
constexpr const char* kTakenReply = "SUCCESS";
constexpr int kImages = 2;

uint64_t delayMs(uint8_t code) {
    return 3ULL * code * code;
}

struct Script {
    bool probeRates = false;
    bool dropWhenDone = false;
    int interruptions = 0;
    uint64_t firstInterruptionMs = 0;
    std::vector<ScriptedReply> replies;
};

ReplyPiece parsePiece(const uint8_t* data, size_t size) {
    ReplyPiece piece;
    if (size > 0) {
        piece.delayMs = delayMs(data[0]);
        piece.bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    return piece;
}

Script parseScript(const uint8_t* data, size_t size) {
    Script script;
    if (size >= 1) {
        script.probeRates = (data[0] & 1U) != 0;
        script.dropWhenDone = (data[0] & 2U) != 0;
        script.interruptions = static_cast<int>((data[0] >> 2U) & 3U);
    }
    if (size >= 2) {
        script.firstInterruptionMs = delayMs(data[1]);
    }
    if (size <= 2) {
        return script;
    }
    ScriptedReply reply;
    size_t pieceStart = 2;
    for (size_t i = 2; i <= size; ++i) {
        if (i < size && data[i] != kReplySeparator && data[i] != kPieceSeparator) {
            continue;
        }
        reply.push_back(parsePiece(data + pieceStart, i - pieceStart));
        if (i == size || data[i] == kReplySeparator) {
            script.replies.push_back(std::move(reply));
            reply.clear();
        }
        pieceStart = i + 1;
    }
    return script;
}

// How many of the unit's replies, as the tool collects them, were exactly `word`.
int repliesSaying(const ScriptedPlatform& machine, const std::string& word) {
    const auto& replies = machine.collectedReplies();
    return static_cast<int>(std::count(replies.begin(), replies.end(), word));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script script = parseScript(data, size);
    ScriptedPlatform machine;
    machine.attachUnit(kComNumber, std::move(script.replies), script.dropWhenDone);
    for (int press = 0; press < script.interruptions; ++press) {
        machine.interruptAt(script.firstInterruptionMs +
                            kInterruptionSpacingMs * static_cast<uint64_t>(press));
    }
    static const bool echo = std::getenv("TESSARIL_FUZZ_ECHO") != nullptr;
    machine.echoConsole(echo);
    tessaril::installPlatform(&machine);
    tessaril::resetInterruptions();
    resetRunState();

    const int status =
        runUpdateOnPort(kComNumber, script.probeRates ? 0 : static_cast<int>(kUsualBaudRate));

    if (echo) {
        std::fprintf(stderr, "\n[exit status %d, %d replies given, %llu ms]\n", status,
                     machine.repliesGiven(), static_cast<unsigned long long>(machine.nowMs()));
    }
    tessaril::fuzz::checkRunEnd(status, machine.portOpen());
    const bool imagesTaken = status == EXIT_STATUS_SUCCESS || status == EXIT_STATUS_NOT_RESTARTED;
    if (imagesTaken && (repliesSaying(machine, kReadyReply) < kImages ||
                        repliesSaying(machine, kTakenReply) < kImages)) {
        broken("both images count as taken only after the unit said Ready and SUCCESS to each",
               status);
    }
    if (status == EXIT_STATUS_INTERRUPTED && tessaril::interruptionCount() == 0) {
        broken("the run ends as interrupted only when the operator interrupted it", status);
    }

    resetRunState();
    tessaril::resetInterruptions();
    tessaril::installPlatform(nullptr);
    return 0;
}
