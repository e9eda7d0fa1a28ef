// SPDX-License-Identifier: Apache-2.0
#pragma once
// An in-memory machine for tests: serial ports that are absent, held by someone
// else, silent, or wired to a simulated unit; a virtual clock that reads and
// sleeps advance, so every time-out is exact and costs no real time; the
// console captured as text with scripted input; child processes that follow a
// script on that clock; every platform call counted. Its files are the real
// ones: the file calls pass on to the native platform, so a test reads what a
// run wrote where it wrote it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/InertPlatform.h"
#include "sim/UnitSim.h"

namespace tessaril::test {

class MemoryPlatform final : public InertPlatform {
  public:
    // What the tool did on the line, in order, for checks of rates and time-outs.
    struct LineEvent {
        enum class Kind { Write, Read };
        Kind kind;
        uint64_t atMs;
        uint32_t baud;
        uint32_t timeoutMs;  // the total read time-out in force
        std::string bytes;   // written, or read
    };

    void attachUnit(int comNumber, sim::UnitSim& unit);
    void attachSilentPort(int comNumber);
    void holdPort(int comNumber);  // present, but held by another process
    void denyPort(int comNumber);  // present, but the user may not open it
    void refuseBaudRate(uint32_t baud) { refusedRates_.insert(baud); }
    void failTimeoutSetting() { failTimeouts_ = true; }

    // Writes go through a driver queue of `capacity` bytes that empties at the
    // line rate (10 bits a byte), as a real port's driver does; 0 (the default):
    // the unit takes every byte at once.
    void modelDriverQueue(size_t capacity) { queueCapacity_ = capacity; }
    size_t queuedBytes() const;
    // The operator presses Ctrl-C when the virtual clock reaches `atMs`.
    void interruptAt(uint64_t atMs);
    // A supervisor stops the tool (SIGTERM) when the clock reaches `atMs`.
    void terminateAt(uint64_t atMs) { terminations_.push_back(atMs); }
    // The open unit's line drops when the virtual clock reaches `atMs`, as
    // when its adapter is pulled out: every read and write fails after it.
    void unplugAt(uint64_t atMs) { unplugAtMs_ = atMs; }
    // What the system knows of the adapter behind COM `comNumber`, as the
    // port listing reports it.
    void setIdentity(int comNumber, const PortIdentity& identity) {
        identities_[comNumber] = identity;
    }
    PortIdentity portIdentity(int comNumber) override {
        const auto found = identities_.find(comNumber);
        return found == identities_.end() ? PortIdentity{} : found->second;
    }
    // An adapter is plugged in when the virtual clock reaches `atMs`: COM
    // `comNumber` appears, a silent line, with `identity` in the listing.
    void plugAt(uint64_t atMs, int comNumber, const PortIdentity& identity);
    // The adapter behind COM `comNumber` is pulled out at `atMs`: the port
    // is gone from the listing.
    void unplugPortAt(uint64_t atMs, int comNumber);
    // `unit` is connected to the cable of the adapter behind COM `comNumber`
    // at `atMs`, as on a fixture whose adapters stay plugged.
    void connectUnitAt(uint64_t atMs, int comNumber, sim::UnitSim& unit);
    // How many times the ports were listed (each listing opens every port).
    int listings() const { return listings_; }
    // The system's device behind COM `comNumber` ("/dev/ttyUSB1"); by
    // default "mem:COM<n>".
    void setDevice(int comNumber, const std::string& device) { deviceNames_[comNumber] = device; }
    // COM `comNumber` is the terminal the tool runs in.
    void markOwnTerminal(int comNumber) { ownTerminal_ = comNumber; }

    void queueInput(const std::string& line) { input_.push_back(line); }

    // A child process as the parent sees it: what it writes and when it ends,
    // on the virtual clock, in milliseconds from its start. No real process runs.
    struct ScriptedProcess {
        static constexpr uint64_t kNever = UINT64_MAX;
        struct Chunk {
            uint64_t atMs = 0;
            std::string text;
        };
        // What one interruptProcess sets off, `afterMs` after it: `output` is
        // written, then the child ends with `endsWith` when that has a value.
        struct Reaction {
            uint64_t afterMs = 0;
            std::string output;
            std::optional<int> endsWith;
        };
        // The first start whose argv holds this element exactly ("COM3", the
        // value after --port) takes this script; empty: any start does.
        std::string whenArgument;
        bool failsToStart = false;  // startProcess gives kNoProcess
        std::vector<Chunk> output;  // in time order; what is timed after its end never comes
        uint64_t endsAtMs = 0;      // kNever: only an interruption or a kill ends it
        int status = 0;
        // Written to its error file as it starts.
        std::string errorText;
        // The first interruption sets off the first reaction, and so on; those
        // past the list are only recorded.
        std::vector<Reaction> onInterruptions;
        // What a supervisor's stop (terminateProcess) sets off; none: only recorded.
        std::optional<Reaction> onTermination;
    };
    // Queues a script for a coming startProcess. A start takes the first queued
    // script that fits it (see whenArgument); a start that none fits is a
    // test failure, and gets kNoProcess.
    void scriptProcess(ScriptedProcess script) { scripts_.push_back(std::move(script)); }
    // Asked for a start that no queued script fits, with its argv and the
    // time: the script it follows, or none (a test failure, as above).
    using Scripter = std::function<std::optional<ScriptedProcess>(const std::vector<std::string>&)>;
    void scriptProcessesBy(Scripter scripter) { scripter_ = std::move(scripter); }
    // How many file appends were made durable (appendDurably; one for each
    // file of a call, as is calls("appendDurably")).
    int durableAppends() const { return durableAppends_; }
    // From now on the disk takes `bytes` more of appendDurably's writes, then
    // refuses them with "No space left on device"; a write that reaches the
    // end lands in part, as on a real disk. nullopt: room without end.
    void limitDiskRoom(std::optional<uint64_t> bytes) { diskRoom_ = bytes; }
    // What the tool did with each child, in the order of the starts.
    struct StartedProcess {
        std::vector<std::string> argv;
        std::string errorPath;
        uint64_t startedAtMs = 0;
        ProcessHandle handle = kNoProcess;  // kNoProcess: it did not start
        std::vector<uint64_t> interruptedAtMs;
        std::vector<uint64_t> terminatedAtMs;
        std::optional<uint64_t> killedAtMs;
        bool released = false;
    };
    const std::vector<StartedProcess>& startedProcesses() const { return started_; }
    // Children started and not released.
    int unreleasedProcesses() const;
    // The exit status of a killed child (SIGKILL's, as on POSIX).
    static constexpr int kKilledStatus = 137;
    static constexpr const char* kProgramPath = "/mem/bin/TessarilFwUpgrade";

    const std::string& console() const { return console_; }
    // What went to the error stream.
    const std::string& consoleError() const { return consoleError_; }
    // From now on the error stream takes nothing, as a log file on a full disk.
    void failConsoleErrorWrites(std::string reason) { errorStreamFailure_ = std::move(reason); }
    // Whether each console stream counts as a terminal (both do at first).
    void setConsoleTerminals(bool output, bool error) {
        outputIsTerminal_ = output;
        errorIsTerminal_ = error;
    }
    // Both streams start empty again.
    void clearConsole() {
        console_.clear();
        consoleError_.clear();
        consoleResizes_.clear();
    }
    // The output terminal's width (consoleColumns): 80 at first; 0 as
    // TERM=dumb or no terminal tells it.
    void setConsoleColumns(int columns) { columns_ = columns; }
    // The operator resizes the window to `columns` when the clock reaches `atMs`.
    void resizeConsoleAt(uint64_t atMs, int columns) { resizes_.push_back({atMs, columns}); }
    // Each resize as it happened: how much of console() was written before it,
    // and the width after it.
    struct ConsoleResize {
        size_t atOffset = 0;
        int columns = 0;
    };
    const std::vector<ConsoleResize>& consoleResizes() const { return consoleResizes_; }
    int calls(const std::string& name) const;
    int totalSerialCalls() const;
    int keyWaits() const { return keyWaits_; }
    const std::vector<LineEvent>& lineEvents() const { return events_; }
    const ComPortDcb& appliedLineSettings() const { return appliedDcb_; }
    const ComPortTimeouts& appliedTimeouts() const { return appliedTimeouts_; }
    bool portOpen() const { return openPort_ != 0; }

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
    PortError lastPortError() const override { return lastError_; }
    bool isOwnTerminal(int comNumber) override { return comNumber == ownTerminal_; }
    std::vector<PortStatus> listPorts() override;
    int portNumberForDevice(const std::string& device) override;
    std::string portDevice(int comNumber) override;
    void writeConsole(const char* text, size_t length) override;
    void writeConsoleError(const char* text, size_t length) override;
    bool consoleIsTerminal(ConsoleStream stream) override {
        return stream == ConsoleStream::Error ? errorIsTerminal_ : outputIsTerminal_;
    }
    int consoleColumns() override { return outputIsTerminal_ ? columns_ : 0; }
    std::string consoleErrorWriteFailure() override { return errorStreamFailure_; }
    bool readConsoleLine(std::string& line) override;
    void waitForKey() override;
    void sleepMs(uint32_t milliseconds) override;
    uint64_t nowMs() override { return nowMs_; }
    // The calendar is the machine's: a test sets TZ to choose its zone.
    std::tm localTime(std::time_t when) override { return nativePlatform().localTime(when); }
    std::tm universalTime(std::time_t when) override {
        return nativePlatform().universalTime(when);
    }
    void watchInterruptions() override { ++interruptionWatches_; }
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
    std::string hostName() override { return "memhost"; }
    ProcessHandle startProcess(const std::vector<std::string>& argv,
                               const std::string& errorPath) override;
    bool readProcessOutput(ProcessHandle process, std::string& output) override;
    bool processEnded(ProcessHandle process, int& status) override;
    void interruptProcess(ProcessHandle process) override;
    void terminateProcess(ProcessHandle process) override;
    void killProcess(ProcessHandle process) override;
    long ownProcessId() override { return 4242; }
    void stopWithParent(long parent) override { stoppingWithParent_ = parent; }
    // The parent a run asked to stop with (stopWithParent); 0: none.
    long stoppingWithParent() const { return stoppingWithParent_; }
    void releaseProcess(ProcessHandle process) override;
    std::string ownProgramPath() override { return kProgramPath; }

    int interruptionWatches() const { return interruptionWatches_; }

  private:
    struct Device {
        enum class Kind { Silent, Held, Denied, Unit };
        Kind kind = Kind::Silent;
        sim::UnitSim* unit = nullptr;
    };

    // Bytes of one write waiting in the driver queue.
    struct Queued {
        std::string bytes;
        size_t delivered = 0;
        uint32_t baud = 0;
        uint64_t startUs = 0;  // when its first bit goes out
    };

    // A started child as it runs: its output in time order, on the absolute clock.
    struct RunningProcess {
        std::deque<ScriptedProcess::Chunk> pending;
        uint64_t endsAtMs = 0;
        int status = 0;
        std::vector<ScriptedProcess::Reaction> reactions;
        size_t interruptions = 0;
        std::optional<ScriptedProcess::Reaction> onTermination;
    };

    void count(const char* name) { ++calls_[name]; }
    // The child behind `process`; a test failure, and nullptr, when the tool
    // uses a handle it never got or has released.
    RunningProcess* processOf(ProcessHandle process, const char* call);
    static void schedule(RunningProcess& process, ScriptedProcess::Chunk chunk);
    // What an interruption or a stop sets off in a child, from now on.
    void react(RunningProcess& running, ScriptedProcess::Reaction reaction) const;
    // Moves the clock to `ms` (never back): queued bytes reach the unit, and the
    // operator's interruptions due by then happen.
    void advanceTo(uint64_t ms);
    void deliverQueued();
    sim::UnitSim* openUnit();
    Device* deviceOf(PortHandle port);

    std::map<int, Device> devices_;
    std::map<int, PortIdentity> identities_;
    std::map<int, std::string> deviceNames_;
    std::string deviceName(int comNumber) const;
    struct PortChange {
        uint64_t atMs = 0;
        int comNumber = 0;
        bool plugged = false;
        PortIdentity identity;
        sim::UnitSim* unit = nullptr;  // a unit connected to a plugged adapter
    };
    std::vector<PortChange> portChanges_;  // in no order; applied as the clock passes them
    Scripter scripter_;
    int durableAppends_ = 0;
    std::optional<uint64_t> diskRoom_;
    int listings_ = 0;
    std::set<uint32_t> refusedRates_;
    bool failTimeouts_ = false;
    int openPort_ = 0;
    ComPortDcb appliedDcb_{};
    ComPortTimeouts appliedTimeouts_{};
    uint64_t nowMs_ = 0;
    uint64_t unplugAtMs_ = 0;  // 0: never
    long stoppingWithParent_ = 0;
    std::string console_;
    std::string consoleError_;
    std::string errorStreamFailure_;
    bool outputIsTerminal_ = true;
    int columns_ = 80;
    std::vector<std::pair<uint64_t, int>> resizes_;  // in no order; applied as the clock passes
    std::vector<ConsoleResize> consoleResizes_;
    bool errorIsTerminal_ = true;
    std::deque<std::string> input_;
    int keyWaits_ = 0;
    std::map<std::string, int> calls_;
    std::vector<LineEvent> events_;
    std::deque<Queued> queue_;
    uint64_t queueFreeAtUs_ = 0;
    size_t queueCapacity_ = 0;
    std::deque<uint64_t> interruptions_;
    std::deque<uint64_t> terminations_;
    int interruptionWatches_ = 0;
    int ownTerminal_ = 0;
    PortError lastError_ = PortError::None;
    std::deque<ScriptedProcess> scripts_;
    std::vector<StartedProcess> started_;
    std::vector<RunningProcess> processes_;  // beside started_, entry for entry
};

}  // namespace tessaril::test
