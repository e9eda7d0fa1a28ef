// SPDX-License-Identifier: Apache-2.0
#include "platform/InertPlatform.h"

namespace tessaril {

// Answers each platform call as a machine with nothing on it would: handles come back as kNoPort
// or kNoProcess, lookups come back empty and actions report failure or do nothing. The one state
// kept is clockMs_, which sleepMs adds to and nowMs returns. Two answers rest on another virtual
// call, portIsThere on portDevice and universalTime on localTime, so a derived class that
// overrides the lower one changes both.
PortHandle InertPlatform::openPort(int) {
    return kNoPort;
}
bool InertPlatform::setupQueues(PortHandle, uint32_t, uint32_t) {
    return false;
}
bool InertPlatform::applyTimeouts(PortHandle, const ComPortTimeouts&) {
    return false;
}
bool InertPlatform::applyLineSettings(PortHandle, const ComPortDcb&) {
    return false;
}
bool InertPlatform::purge(PortHandle) {
    return false;
}
bool InertPlatform::raiseDtr(PortHandle) {
    return false;
}
// The count is set although the read fails, so a caller that looks at it finds 0 and not a
// leftover value; the pointer must not be null.
bool InertPlatform::read(PortHandle, void*, uint32_t, uint32_t* bytesRead) {
    *bytesRead = 0;
    return false;
}
bool InertPlatform::write(PortHandle, const void*, uint32_t, uint32_t* bytesWritten) {
    *bytesWritten = 0;
    return false;
}
bool InertPlatform::drainOutput(PortHandle, uint32_t) {
    return false;
}
bool InertPlatform::closePort(PortHandle) {
    return false;
}
PortError InertPlatform::lastPortError() const {
    return PortError::Missing;
}
bool InertPlatform::isOwnTerminal(int) {
    return false;
}

std::vector<PortStatus> InertPlatform::listPorts() {
    return {};
}
// Port numbers start at 1, so 0 means no port.
int InertPlatform::portNumberForDevice(const std::string&) {
    return 0;
}
PortIdentity InertPlatform::portIdentity(int) {
    return {};
}
std::string InertPlatform::portDevice(int) {
    return {};
}
// The call is virtual: a fake whose portDevice gives "/dev/ttyUSB0" gets true here, while the
// empty string above gives false.
bool InertPlatform::portIsThere(int comNumber) {
    return !portDevice(comNumber).empty();
}

void InertPlatform::writeConsole(const char*, size_t) {}
void InertPlatform::writeConsoleError(const char*, size_t) {}
bool InertPlatform::consoleIsTerminal(ConsoleStream) {
    return false;
}
int InertPlatform::consoleColumns() {
    return 0;
}
std::string InertPlatform::consoleErrorWriteFailure() {
    return {};
}
// False means end of input, so a loop that reads lines ends at its first call; the caller's string
// is left untouched.
bool InertPlatform::readConsoleLine(std::string&) {
    return false;
}
void InertPlatform::waitForKey() {}
void InertPlatform::watchInterruptions() {}

// No real time passes: sleeps of 1000 and 250 take nowMs from 0 to 1250.
void InertPlatform::sleepMs(uint32_t milliseconds) {
    clockMs_ += milliseconds;
}
uint64_t InertPlatform::nowMs() {
    return clockMs_;
}
std::tm InertPlatform::localTime(std::time_t) {
    std::tm epoch{};
    // tm_year counts from 1900, so 70 is 1970.
    epoch.tm_year = 70;
    // Days of the month count from 1, unlike the month, where the 0 left by the braces is already
    // January.
    epoch.tm_mday = 1;
    epoch.tm_wday = 4;  // a Thursday
    return epoch;
}
std::tm InertPlatform::universalTime(std::time_t when) {
    return localTime(when);
}

bool InertPlatform::replaceFile(const char*, const char*) {
    return false;
}
std::FILE* InertPlatform::createUniqueFile(const std::string&, std::string&) {
    return nullptr;
}
bool InertPlatform::appendDurably(const std::vector<FileAppend>&, std::string& failure) {
    failure = "no file is written here";
    return false;
}
bool InertPlatform::writeWholeFile(const std::string&, const std::string&) {
    return false;
}
std::FILE* InertPlatform::openForWriting(const std::string&) {
    return nullptr;
}
std::string InertPlatform::readFileStart(const std::string&, size_t) {
    return "";
}
std::string InertPlatform::readFileAt(const std::string&, uint64_t, size_t) {
    return "";
}
bool InertPlatform::pathExists(const std::string&) {
    return false;
}
// Agrees with pathExists; the two have to be overridden together to stay in step.
FileKind InertPlatform::fileKind(const std::string&) {
    return FileKind::Missing;
}
std::string InertPlatform::canonicalPath(const std::string&) {
    return {};
}
bool InertPlatform::makeFolders(const std::string&, std::string& failure) {
    failure = "no files on this machine";
    return false;
}
FolderMade InertPlatform::makeFolder(const std::string&, std::string& failure) {
    failure = "no files on this machine";
    return FolderMade::Failed;
}
void InertPlatform::pointLinkAt(const std::string&, const std::string&, const std::string&) {}

ProcessHandle InertPlatform::startProcess(const std::vector<std::string>&, const std::string&) {
    return kNoProcess;
}
bool InertPlatform::readProcessOutput(ProcessHandle, std::string&) {
    return false;
}
// A child never ends here, so a caller has to stop at kNoProcess from startProcess: a loop waiting
// for true would not finish.
bool InertPlatform::processEnded(ProcessHandle, int&) {
    return false;
}
void InertPlatform::interruptProcess(ProcessHandle) {}
void InertPlatform::terminateProcess(ProcessHandle) {}
void InertPlatform::killProcess(ProcessHandle) {}
void InertPlatform::releaseProcess(ProcessHandle) {}
std::string InertPlatform::ownProgramPath() {
    return {};
}
long InertPlatform::ownProcessId() {
    return 0;
}
void InertPlatform::stopWithParent(long) {}
std::string InertPlatform::hostName() {
    return {};
}

}  // namespace tessaril
