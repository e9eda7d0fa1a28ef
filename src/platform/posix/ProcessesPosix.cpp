// SPDX-License-Identifier: Apache-2.0
// The POSIX processes: children through posix_spawn, each in a process group
// of its own (a child's handle is its process id, which is also its group's).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/PosixFacets.h"

namespace tessaril::posix {
namespace {

// A child started by startProcess, as long as it has not been released.
struct Child {
    int output = -1;  // the read end of its standard output
    bool outputEnded = false;
    bool reaped = false;
    int status = 0;
};

// Takes the child's status if it has ended; a child is reaped once only, so its
// process id is never mistaken for another's.
bool reap(pid_t pid, Child& child, int options) {
    if (child.reaped) {
        return true;
    }
    int raw = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid, &raw, options);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return false;
    }
    child.reaped = true;
    if (got < 0) {
        child.status = -1;  // reaped by someone else (SIGCHLD ignored): no status kept
    } else {
        child.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return true;
}

// The child's whole group: a shell run as the child takes its own children
// with it, and none of them is left holding the output pipe open.
void signalGroup(pid_t pid, const Child& child, int signal) {
    if (!child.reaped) {
        ::kill(-pid, signal);
    }
}

class PosixProcesses final : public ProcessesFacet {
  public:
    std::string hostName() override {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0) {
            return "";
        }
        return name;
    }

    ProcessHandle startProcess(const std::vector<std::string>& argv,
                               const std::string& errorPath) override {
        if (argv.empty()) {
            return kNoProcess;
        }
        // Close-on-exec: no other child may hold this pipe's ends, or its output
        // would never end. Only the read end is non-blocking: the child's writes
        // wait for room as usual.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return kNoProcess;
        }
        if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            return kNoProcess;
        }
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        const char* errorFile = errorPath.empty() ? "/dev/null" : errorPath.c_str();
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile,
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Descriptors that others opened without close-on-exec (a library's
        // files, an inherited one) stay out of the child as well.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        // Its own group: a Ctrl-C at the terminal reaches this process only.
        // What this process ignores or blocks once it watches interruptions is
        // the child's to decide anew.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            sigaddset(&defaults, number);
        }
        sigset_t mask;
        sigemptyset(&mask);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &mask);

        std::vector<std::string> texts = argv;
        std::vector<char*> arguments;
        arguments.reserve(texts.size() + 1);
        for (std::string& text : texts) {
            arguments.push_back(text.data());
        }
        arguments.push_back(nullptr);
        pid_t pid = -1;
        // glibc reports a program that cannot be run, or a file action that
        // fails, here rather than through the child's status.
        const int failed =
            ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, arguments.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(ends[1]);
        if (failed != 0) {
            ::close(ends[0]);
            errno = failed;
            return kNoProcess;
        }
        // A process id the system has handed out again, of a child never released.
        Child& child = children_[pid];
        if (child.output >= 0) {
            ::close(child.output);
        }
        child = Child{};
        child.output = ends[0];
        return pid;
    }

    bool readProcessOutput(ProcessHandle process, std::string& output) override {
        Child* child = childOf(process);
        if (child == nullptr || child->outputEnded) {
            return false;
        }
        char bytes[65536];
        while (true) {
            const ssize_t got = ::read(child->output, bytes, sizeof bytes);
            if (got > 0) {
                output.append(bytes, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && errno == EAGAIN && !child->reaped) {
                return true;
            }
            // The end of the pipe, an error, or a child gone whose own children
            // still hold the pipe: all it wrote before it ended has been read.
            child->outputEnded = true;
            return false;
        }
    }

    bool processEnded(ProcessHandle process, int& status) override {
        Child* child = childOf(process);
        if (child == nullptr || !reap(static_cast<pid_t>(process), *child, WNOHANG)) {
            return false;
        }
        status = child->status;
        return true;
    }

    void interruptProcess(ProcessHandle process) override {
        if (const Child* child = childOf(process)) {
            signalGroup(static_cast<pid_t>(process), *child, SIGINT);
        }
    }

    void terminateProcess(ProcessHandle process) override {
        if (const Child* child = childOf(process)) {
            signalGroup(static_cast<pid_t>(process), *child, SIGTERM);
        }
    }

    long ownProcessId() override { return static_cast<long>(::getpid()); }

    void stopWithParent(long parent) override {
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
        // The parent may have gone before the signal was asked for.
        if (static_cast<long>(::getppid()) != parent) {
            ::raise(SIGTERM);
        }
    }

    void killProcess(ProcessHandle process) override {
        if (const Child* child = childOf(process)) {
            signalGroup(static_cast<pid_t>(process), *child, SIGKILL);
        }
    }

    void releaseProcess(ProcessHandle process) override {
        Child* child = childOf(process);
        if (child == nullptr) {
            return;
        }
        const auto pid = static_cast<pid_t>(process);
        if (!reap(pid, *child, WNOHANG)) {
            signalGroup(pid, *child, SIGKILL);
            reap(pid, *child, 0);
        }
        ::close(child->output);
        children_.erase(pid);
    }

    std::string ownProgramPath() override {
        std::string path(256, '\0');
        while (true) {
            const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
            if (length < 0) {
                return std::string();
            }
            if (static_cast<size_t>(length) < path.size()) {
                path.resize(static_cast<size_t>(length));
                return path;
            }
            path.resize(path.size() * 2);  // it may have been cut short
        }
    }

  private:
    // Children are known by their process id.
    Child* childOf(ProcessHandle process) {
        const auto found = children_.find(static_cast<pid_t>(process));
        return found == children_.end() ? nullptr : &found->second;
    }

    std::map<pid_t, Child> children_;
};

}  // namespace

std::unique_ptr<ProcessesFacet> makeProcesses() {
    return std::make_unique<PosixProcesses>();
}

}  // namespace tessaril::posix
