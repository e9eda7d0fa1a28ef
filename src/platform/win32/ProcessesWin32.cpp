// SPDX-License-Identifier: Apache-2.0
// The Win32 processes: children through CreateProcess, each in a process group
// of its own and all in a job object that ends them with this process.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/Win32Facets.h"

namespace tessaril::win32 {
namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted
// when it is empty or holds a blank or a quote; inside quotes, the backslashes
// before a quote, or before the closing one, doubled.
std::string quoteArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, '\\');
    quoted.push_back('"');
    return quoted;
}

std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& argument : argv) {
        line += (line.empty() ? "" : " ") + quoteArgument(argument);
    }
    return line;
}

// A child started by startProcess, as long as it has not been released.
struct Child {
    HANDLE process = nullptr;
    HANDLE output = nullptr;  // the read end of its standard output
    HANDLE stops = nullptr;   // released once per interruption passed on
    bool outputEnded = false;
};

// A handle the child inherits, opened for it alone.
HANDLE openForChild(const char* path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherited{};
    inherited.nLength = sizeof inherited;
    inherited.bInheritHandle = TRUE;
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void closeIfOpen(HANDLE handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
}

// This process's environment, without a stop semaphore of its own parent's,
// and `variable` added: a block for CreateProcessA.
std::vector<char> environmentWith(const std::string& variable) {
    std::vector<char> block;
    const std::string name = std::string(kStopSemaphoreVariable) + "=";
    char* const strings = GetEnvironmentStringsA();
    for (const char* entry = strings; entry != nullptr && *entry != '\0';
         entry += std::strlen(entry) + 1) {
        if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, entry,
                           static_cast<int>(std::min(std::strlen(entry), name.size())),
                           name.c_str(), static_cast<int>(name.size())) != CSTR_EQUAL) {
            block.insert(block.end(), entry, entry + std::strlen(entry) + 1);
        }
    }
    if (strings != nullptr) {
        FreeEnvironmentStringsA(strings);
    }
    block.insert(block.end(), variable.begin(), variable.end());
    block.push_back('\0');
    block.push_back('\0');
    return block;
}

// Creates the process with exactly `handles` inherited: the inheritable handles
// of anything else in this process stay out of it.
bool createWithHandles(const std::string& program, std::string& line, STARTUPINFOA& startup,
                       std::vector<HANDLE>& handles, std::vector<char>& environment,
                       PROCESS_INFORMATION& created) {
    SIZE_T size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (size == 0 || InitializeProcThreadAttributeList(attributes, 1, 0, &size) == FALSE) {
        return false;
    }
    bool started = false;
    if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                  handles.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE) {
        STARTUPINFOEXA extended{};
        extended.StartupInfo = startup;
        extended.StartupInfo.cb = sizeof extended;
        extended.lpAttributeList = attributes;
        // Its own group: Ctrl-C pressed at the console is off in it, and its
        // stops come from this process alone (and a Ctrl-Break pressed there).
        started =
            CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                           environment.data(), nullptr, &extended.StartupInfo, &created) != FALSE;
    }
    DeleteProcThreadAttributeList(attributes);
    return started;
}

class Win32Processes final : public ProcessesFacet {
  public:
    std::string hostName() override {
        char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD size = sizeof name;
        return GetComputerNameA(name, &size) != 0 ? std::string(name, size) : std::string();
    }

    ProcessHandle startProcess(const std::vector<std::string>& argv,
                               const std::string& errorPath) override {
        if (argv.empty()) {
            return kNoProcess;
        }
        // Only the child's ends are inheritable, and only while it starts.
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (CreatePipe(&readEnd, &writeEnd, nullptr, 65536) == FALSE) {
            return kNoProcess;
        }
        SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        const HANDLE input = openForChild("NUL", GENERIC_READ, OPEN_EXISTING);
        // Shared for reading: the operator may look at the messages as they come.
        SECURITY_ATTRIBUTES inherited{};
        inherited.nLength = sizeof inherited;
        inherited.bInheritHandle = TRUE;
        const HANDLE errors =
            errorPath.empty()
                ? openForChild("NUL", GENERIC_WRITE, OPEN_EXISTING)
                : CreateFileA(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        const HANDLE stops = CreateSemaphoreA(&inherited, 0, LONG_MAX, nullptr);
        PROCESS_INFORMATION created{};
        bool started =
            input != INVALID_HANDLE_VALUE && errors != INVALID_HANDLE_VALUE && stops != nullptr;
        if (started) {
            STARTUPINFOA startup{};
            startup.cb = sizeof startup;
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = input;
            startup.hStdOutput = writeEnd;
            startup.hStdError = errors;
            std::vector<HANDLE> handles = {input, writeEnd, errors, stops};
            std::string line = commandLine(argv);
            std::vector<char> environment =
                environmentWith(std::string(kStopSemaphoreVariable) + "=" +
                                std::to_string(reinterpret_cast<std::uintptr_t>(stops)));
            started = createWithHandles(argv[0], line, startup, handles, environment, created);
        }
        // The child holds its own copies now: the pipe ends when it and its
        // children have closed theirs.
        closeIfOpen(input);
        closeIfOpen(errors);
        CloseHandle(writeEnd);
        if (!started) {
            CloseHandle(readEnd);
            closeIfOpen(stops);
            return kNoProcess;
        }
        // Children end with this process, even one killed outright: they are
        // in a job that closes with its last handle, held here.
        if (jobOfChildren_ == nullptr) {
            jobOfChildren_ = CreateJobObjectA(nullptr, nullptr);
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (jobOfChildren_ != nullptr) {
                SetInformationJobObject(jobOfChildren_, JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits);
            }
        }
        if (jobOfChildren_ != nullptr) {
            AssignProcessToJobObject(jobOfChildren_, created.hProcess);
        }
        CloseHandle(created.hThread);
        const ProcessHandle process = nextProcess_++;
        children_[process] = Child{created.hProcess, readEnd, stops, false};
        return process;
    }

    bool readProcessOutput(ProcessHandle process, std::string& output) override {
        Child* child = childOf(process);
        if (child == nullptr || child->outputEnded) {
            return false;
        }
        char bytes[65536];
        while (true) {
            DWORD waiting = 0;
            if (PeekNamedPipe(child->output, nullptr, 0, nullptr, &waiting, nullptr) == FALSE) {
                break;  // broken: every writer has gone, and all it held has been read
            }
            if (waiting == 0) {
                // A child gone whose own children still hold the pipe has ended
                // its output all the same.
                if (WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0) {
                    return true;
                }
                break;
            }
            DWORD got = 0;
            const DWORD wanted = waiting < sizeof bytes ? waiting : DWORD{sizeof bytes};
            if (ReadFile(child->output, bytes, wanted, &got, nullptr) == FALSE) {
                break;
            }
            output.append(bytes, got);
        }
        child->outputEnded = true;
        return false;
    }

    bool processEnded(ProcessHandle process, int& status) override {
        const Child* child = childOf(process);
        DWORD code = 0;
        if (child == nullptr || WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0 ||
            GetExitCodeProcess(child->process, &code) == FALSE) {
            return false;
        }
        // Ended by Ctrl-Break's default handling: an interruption, as the tool's
        // own status for one says.
        constexpr DWORD kControlCExit = 0xC000013AUL;
        status = code == kControlCExit ? 130 : static_cast<int>(code);
        return true;
    }

    void interruptProcess(ProcessHandle process) override {
        const Child* child = childOf(process);
        if (child != nullptr && WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0) {
            ReleaseSemaphore(child->stops, 1, nullptr);
        }
    }

    void terminateProcess(ProcessHandle process) override {
        // Each release counts once in the child: two stop it mid-transfer too.
        interruptProcess(process);
        interruptProcess(process);
    }

    void killProcess(ProcessHandle process) override {
        if (const Child* child = childOf(process)) {
            TerminateProcess(child->process, 130);
        }
    }

    long ownProcessId() override { return static_cast<long>(GetCurrentProcessId()); }

    // The children are in a job object that ends them when this process ends.
    void stopWithParent(long) override {}

    void releaseProcess(ProcessHandle process) override {
        Child* child = childOf(process);
        if (child == nullptr) {
            return;
        }
        if (WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0) {
            TerminateProcess(child->process, 130);
        }
        CloseHandle(child->process);
        CloseHandle(child->output);
        CloseHandle(child->stops);
        children_.erase(process);
    }

    std::string ownProgramPath() override {
        // Beyond MAX_PATH when the system allows long paths: the name is cut
        // short when it does not fit, so the buffer grows until it does.
        std::string path(MAX_PATH, '\0');
        while (path.size() <= 32768) {
            const DWORD length =
                GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
            if (length == 0) {
                return std::string();
            }
            if (length < path.size()) {
                path.resize(length);
                return path;
            }
            path.resize(path.size() * 2);
        }
        return std::string();
    }

  private:
    Child* childOf(ProcessHandle process) {
        const auto found = children_.find(process);
        return found == children_.end() ? nullptr : &found->second;
    }

    std::map<ProcessHandle, Child> children_;
    ProcessHandle nextProcess_ = 1;
    HANDLE jobOfChildren_ = nullptr;  // ends every child when this process ends
};

}  // namespace

std::unique_ptr<ProcessesFacet> makeProcesses() {
    return std::make_unique<Win32Processes>();
}

}  // namespace tessaril::win32
