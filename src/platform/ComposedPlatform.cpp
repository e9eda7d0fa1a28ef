// SPDX-License-Identifier: Apache-2.0
#include "platform/ComposedPlatform.h"

namespace tessaril {

// Forwards to the serial port facet and returns its answer unchanged, as the methods below do with
// their own facets: no retry, lock or translation is added. The facet pointer is followed without
// a test, so it must be set before the first call.
PortHandle ComposedPlatform::openPort(int comNumber) {
    return facets_.serialPort->openPort(comNumber);
}
// Both sizes are uint32_t, receive first, so exchanging them would still compile.
bool ComposedPlatform::setupQueues(PortHandle port, uint32_t rxSize, uint32_t txSize) {
    return facets_.serialPort->setupQueues(port, rxSize, txSize);
}
bool ComposedPlatform::applyTimeouts(PortHandle port, const ComPortTimeouts& timeouts) {
    return facets_.serialPort->applyTimeouts(port, timeouts);
}
bool ComposedPlatform::applyLineSettings(PortHandle port, const ComPortDcb& settings) {
    return facets_.serialPort->applyLineSettings(port, settings);
}
bool ComposedPlatform::purge(PortHandle port) {
    return facets_.serialPort->purge(port);
}
bool ComposedPlatform::raiseDtr(PortHandle port) {
    return facets_.serialPort->raiseDtr(port);
}
// The count goes back through bytesRead, which is passed on without being set or checked here;
// after a false result it holds whatever the facet left in it.
bool ComposedPlatform::read(PortHandle port, void* buffer, uint32_t count, uint32_t* bytesRead) {
    return facets_.serialPort->read(port, buffer, count, bytesRead);
}
bool ComposedPlatform::write(PortHandle port, const void* buffer, uint32_t count,
                             uint32_t* bytesWritten) {
    return facets_.serialPort->write(port, buffer, count, bytesWritten);
}
bool ComposedPlatform::drainOutput(PortHandle port, uint32_t timeoutMs) {
    return facets_.serialPort->drainOutput(port, timeoutMs);
}
bool ComposedPlatform::closePort(PortHandle port) {
    return facets_.serialPort->closePort(port);
}
// Asks the same facet that opened, read or wrote, and keeps no copy of the error. Sending this
// call to another object would separate the error from the call that failed.
PortError ComposedPlatform::lastPortError() const {
    return facets_.serialPort->lastPortError();
}
bool ComposedPlatform::isOwnTerminal(int comNumber) {
    return facets_.serialPort->isOwnTerminal(comNumber);
}

// Port questions go to a facet separate from the one that opens ports. Port numbers pass through
// both unchanged, so the two facets must number ports alike.
std::vector<PortStatus> ComposedPlatform::listPorts() {
    return facets_.portCatalogue->listPorts();
}
int ComposedPlatform::portNumberForDevice(const std::string& device) {
    return facets_.portCatalogue->portNumberForDevice(device);
}
PortIdentity ComposedPlatform::portIdentity(int comNumber) {
    return facets_.portCatalogue->portIdentity(comNumber);
}
std::string ComposedPlatform::portDevice(int comNumber) {
    return facets_.portCatalogue->portDevice(comNumber);
}
bool ComposedPlatform::portIsThere(int comNumber) {
    return facets_.portCatalogue->portIsThere(comNumber);
}

// The length travels with the text and is not measured here, so a zero byte inside the text does
// not shorten it.
void ComposedPlatform::writeConsole(const char* text, size_t length) {
    facets_.console->writeConsole(text, length);
}
void ComposedPlatform::writeConsoleError(const char* text, size_t length) {
    facets_.console->writeConsoleError(text, length);
}
bool ComposedPlatform::consoleIsTerminal(ConsoleStream stream) {
    return facets_.console->consoleIsTerminal(stream);
}
int ComposedPlatform::consoleColumns() {
    return facets_.console->consoleColumns();
}
std::string ComposedPlatform::consoleErrorWriteFailure() {
    return facets_.console->consoleErrorWriteFailure();
}
bool ComposedPlatform::readConsoleLine(std::string& line) {
    return facets_.console->readConsoleLine(line);
}
void ComposedPlatform::waitForKey() {
    facets_.console->waitForKey();
}
void ComposedPlatform::watchInterruptions() {
    facets_.console->watchInterruptions();
}

// The wait may end early when the operator stops the run. If sleepMs(500) begins at nowMs() 1000
// and returns at 1200, 300 ms are still left, so a caller that needs the full time must compare
// clock readings.
void ComposedPlatform::sleepMs(uint32_t milliseconds) {
    facets_.clock->sleepMs(milliseconds);
}
// Subtract the earlier reading from the later: 1500 - 1000 gives 500, while the reverse wraps to a
// huge unsigned number.
uint64_t ComposedPlatform::nowMs() {
    return facets_.clock->nowMs();
}
// The std::tm comes back by value, so a later call does not overwrite it. Its fields follow the C
// convention: March 2024 has tm_year 124 and tm_mon 2.
std::tm ComposedPlatform::localTime(std::time_t when) {
    return facets_.clock->localTime(when);
}
std::tm ComposedPlatform::universalTime(std::time_t when) {
    return facets_.clock->universalTime(when);
}

// Source first, destination second; both are plain character pointers, so the compiler would not
// notice an exchange.
bool ComposedPlatform::replaceFile(const char* from, const char* to) {
    return facets_.files->replaceFile(from, to);
}
// Gives two results, the open stream and, through path, a name. The stream is not recorded here,
// so nothing in this class's forwarding closes it.
std::FILE* ComposedPlatform::createUniqueFile(const std::string& beside, std::string& path) {
    return facets_.files->createUniqueFile(beside, path);
}
// The whole list is handed over in one call, so the facet sees all the appends together; a loop
// here would take that from it.
bool ComposedPlatform::appendDurably(const std::vector<FileAppend>& appends, std::string& failure) {
    return facets_.files->appendDurably(appends, failure);
}
bool ComposedPlatform::writeWholeFile(const std::string& path, const std::string& text) {
    return facets_.files->writeWholeFile(path, text);
}
std::FILE* ComposedPlatform::openForWriting(const std::string& path) {
    return facets_.files->openForWriting(path);
}
std::string ComposedPlatform::readFileStart(const std::string& path, size_t limit) {
    return facets_.files->readFileStart(path, limit);
}
std::string ComposedPlatform::readFileAt(const std::string& path, uint64_t offset, size_t limit) {
    return facets_.files->readFileAt(path, offset, limit);
}
bool ComposedPlatform::pathExists(const std::string& path) {
    return facets_.files->pathExists(path);
}
FileKind ComposedPlatform::fileKind(const std::string& path) {
    return facets_.files->fileKind(path);
}
std::string ComposedPlatform::canonicalPath(const std::string& path) {
    return facets_.files->canonicalPath(path);
}
bool ComposedPlatform::makeFolders(const std::string& path, std::string& failure) {
    return facets_.files->makeFolders(path, failure);
}
FolderMade ComposedPlatform::makeFolder(const std::string& path, std::string& failure) {
    return facets_.files->makeFolder(path, failure);
}
// Returns nothing, so the caller gets no result to test. The three strings share one type and must
// stay in this order.
void ComposedPlatform::pointLinkAt(const std::string& folder, const std::string& link,
                                   const std::string& target) {
    facets_.files->pointLinkAt(folder, link, target);
}

// The handle is not recorded here; the caller must keep it for the output, status, stop and
// release calls below.
ProcessHandle ComposedPlatform::startProcess(const std::vector<std::string>& argv,
                                             const std::string& errorPath) {
    return facets_.processes->startProcess(argv, errorPath);
}
bool ComposedPlatform::readProcessOutput(ProcessHandle process, std::string& output) {
    return facets_.processes->readProcessOutput(process, output);
}
// The status is not given a starting value here, so a caller should not rely on it unless the
// facet has set it.
bool ComposedPlatform::processEnded(ProcessHandle process, int& status) {
    return facets_.processes->processEnded(process, status);
}
// Interrupt, terminate and kill are separate requests with no wait or escalation between them
// here; the order and the pauses are the caller's to choose.
void ComposedPlatform::interruptProcess(ProcessHandle process) {
    facets_.processes->interruptProcess(process);
}
void ComposedPlatform::terminateProcess(ProcessHandle process) {
    facets_.processes->terminateProcess(process);
}
void ComposedPlatform::killProcess(ProcessHandle process) {
    facets_.processes->killProcess(process);
}
void ComposedPlatform::releaseProcess(ProcessHandle process) {
    facets_.processes->releaseProcess(process);
}
std::string ComposedPlatform::ownProgramPath() {
    return facets_.processes->ownProgramPath();
}
long ComposedPlatform::ownProcessId() {
    return facets_.processes->ownProcessId();
}
void ComposedPlatform::stopWithParent(long parent) {
    facets_.processes->stopWithParent(parent);
}
std::string ComposedPlatform::hostName() {
    return facets_.processes->hostName();
}

}  // namespace tessaril
