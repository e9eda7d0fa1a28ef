// SPDX-License-Identifier: Apache-2.0
#pragma once
// A platform put together from one object per facet: each OS builds its
// facets in its own files (win32/, posix/) and hands them to this, which passes
// every call on to the facet that answers it.

#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace tessaril {

// In the order they are made: a later facet may use an earlier one.
struct PlatformFacets {
    // The members are destroyed in reverse order, files and processes before the clock, so a facet
    // that holds on to an earlier one can still use it in its destructor. Moving a line here
    // changes both that order and the order in which a braced list fills the struct.
    std::unique_ptr<ClockFacet> clock;
    std::unique_ptr<ConsoleFacet> console;
    std::unique_ptr<PortCatalogueFacet> portCatalogue;
    std::unique_ptr<SerialPortFacet> serialPort;
    std::unique_ptr<FilesFacet> files;
    std::unique_ptr<ProcessesFacet> processes;
};

// Platform inherits the six facet interfaces, so this object is itself a clock, a console and so
// on, while the objects that do the work are separate ones it holds. A pure virtual call added to
// a facet interface leaves this class abstract until it is overridden here too.
class ComposedPlatform final : public Platform {
  public:
    // Taken by value because the unique_ptrs can only be moved: the caller passes a temporary or
    // uses std::move, and gives up its facets by doing so. A facet left out of the struct stays
    // null here.
    explicit ComposedPlatform(PlatformFacets facets) : facets_(std::move(facets)) {}

    PortHandle openPort(int comNumber) override;
    bool setupQueues(PortHandle port, uint32_t rxSize, uint32_t txSize) override;
    bool applyTimeouts(PortHandle port, const ComPortTimeouts& timeouts) override;
    bool applyLineSettings(PortHandle port, const ComPortDcb& settings) override;
    bool purge(PortHandle port) override;
    bool raiseDtr(PortHandle port) override;
    bool read(PortHandle port, void* buffer, uint32_t count, uint32_t* bytesRead) override;
    bool write(PortHandle port, const void* buffer, uint32_t count,
               uint32_t* bytesWritten) override;
    bool drainOutput(PortHandle port, uint32_t timeoutMs) override;
    bool closePort(PortHandle port) override;
    // Const does not stop the call from reaching the facet: a const unique_ptr still gives access
    // to a non-const object.
    PortError lastPortError() const override;
    bool isOwnTerminal(int comNumber) override;

    std::vector<PortStatus> listPorts() override;
    int portNumberForDevice(const std::string& device) override;
    PortIdentity portIdentity(int comNumber) override;
    std::string portDevice(int comNumber) override;
    bool portIsThere(int comNumber) override;

    void writeConsole(const char* text, size_t length) override;
    void writeConsoleError(const char* text, size_t length) override;
    bool consoleIsTerminal(ConsoleStream stream) override;
    int consoleColumns() override;
    std::string consoleErrorWriteFailure() override;
    bool readConsoleLine(std::string& line) override;
    void waitForKey() override;
    void watchInterruptions() override;

    void sleepMs(uint32_t milliseconds) override;
    uint64_t nowMs() override;
    std::tm localTime(std::time_t when) override;
    std::tm universalTime(std::time_t when) override;

    bool replaceFile(const char* from, const char* to) override;
    std::FILE* createUniqueFile(const std::string& beside, std::string& path) override;
    // The list has to reach the facet in one call, since the promise that either every file gets
    // its text or none does spans the whole list.
    bool appendDurably(const std::vector<FileAppend>& appends, std::string& failure) override;
    bool writeWholeFile(const std::string& path, const std::string& text) override;
    std::FILE* openForWriting(const std::string& path) override;
    std::string readFileStart(const std::string& path, size_t limit) override;
    std::string readFileAt(const std::string& path, uint64_t offset, size_t limit) override;
    bool pathExists(const std::string& path) override;
    FileKind fileKind(const std::string& path) override;
    std::string canonicalPath(const std::string& path) override;
    bool makeFolders(const std::string& path, std::string& failure) override;
    FolderMade makeFolder(const std::string& path, std::string& failure) override;
    void pointLinkAt(const std::string& folder, const std::string& link,
                     const std::string& target) override;

    // The handle stands for a child that is the caller's to give back through releaseProcess.
    ProcessHandle startProcess(const std::vector<std::string>& argv,
                               const std::string& errorPath) override;
    bool readProcessOutput(ProcessHandle process, std::string& output) override;
    bool processEnded(ProcessHandle process, int& status) override;
    void interruptProcess(ProcessHandle process) override;
    void terminateProcess(ProcessHandle process) override;
    void killProcess(ProcessHandle process) override;
    void releaseProcess(ProcessHandle process) override;
    std::string ownProgramPath() override;
    long ownProcessId() override;
    void stopWithParent(long parent) override;
    std::string hostName() override;

  private:
    // Sole owner of the facets, which live as long as this object; the unique_ptrs also leave the
    // class without a copy.
    PlatformFacets facets_;
};

}  // namespace tessaril
