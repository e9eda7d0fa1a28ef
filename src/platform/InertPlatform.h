// SPDX-License-Identifier: Apache-2.0
#pragma once
// A machine with nothing attached: no port opens, no file is written, no
// child starts, the console takes text and gives none, and the clock stands at
// 0 until a sleep moves it on. Fakes derive from it and answer only the facets
// they script, so that a call added to the seam breaks no fake that does not
// use it.

#include <string>
#include <vector>

#include "platform/Platform.h"

namespace tessaril {

class InertPlatform : public Platform {
  public:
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
    // Missing: no port opens here.
    PortError lastPortError() const override;
    bool isOwnTerminal(int comNumber) override;

    std::vector<PortStatus> listPorts() override;
    int portNumberForDevice(const std::string& device) override;
    PortIdentity portIdentity(int comNumber) override;
    std::string portDevice(int comNumber) override;
    // A port is there when a device stands behind its number (portDevice), so
    // a fake that names devices answers this too.
    bool portIsThere(int comNumber) override;

    void writeConsole(const char* text, size_t length) override;
    void writeConsoleError(const char* text, size_t length) override;
    bool consoleIsTerminal(ConsoleStream stream) override;
    int consoleColumns() override;
    std::string consoleErrorWriteFailure() override;
    bool readConsoleLine(std::string& line) override;
    void waitForKey() override;
    void watchInterruptions() override;

    // A sleep moves the clock on at once, so a wait for time always ends.
    void sleepMs(uint32_t milliseconds) override;
    uint64_t nowMs() override;
    // The calendar stands at the epoch, 1970-01-01 00:00:00, in UTC.
    std::tm localTime(std::time_t when) override;
    std::tm universalTime(std::time_t when) override;

    bool replaceFile(const char* from, const char* to) override;
    std::FILE* createUniqueFile(const std::string& beside, std::string& path) override;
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
    uint64_t clockMs_ = 0;
};

}  // namespace tessaril
