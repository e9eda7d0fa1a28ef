// SPDX-License-Identifier: Apache-2.0
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "TestIo.h"

extern char** environ;

namespace tessaril::test {
namespace {

// The parent's environment with `overrides` put over it; built before the
// fork, as the child may only call what is safe after one.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const size_t equals = variable.find('=');
        bool replaced = false;
        for (const std::string& given : overrides) {
            replaced = replaced || (equals != std::string::npos &&
                                    given.compare(0, equals + 1, variable, 0, equals + 1) == 0);
        }
        if (!replaced) {
            result.push_back(variable);
        }
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdinText,
                           const std::string& stdoutPath,
                           const std::vector<std::string>& environment,
                           const std::string& stderrPath) {
    std::vector<std::string> arguments = argv;
    std::vector<std::string> variables = environmentWith(environment);
    const std::vector<char*> args = pointersTo(arguments);
    const std::vector<char*> envp = pointersTo(variables);

    // Close-on-exec: another child started later must not hold these ends,
    // or this one's input would never end and its output never close.
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        return;
    }
    // The scripted keys go in before the child exists: a child that ends at
    // once cannot turn this write into a SIGPIPE for the test.
    size_t written = 0;
    while (written < stdinText.size()) {
        const ssize_t put =
            ::write(input[1], stdinText.data() + written, stdinText.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;  // the child then reads the keys that went, and its input ends there
        }
        written += static_cast<size_t>(put);
    }
    int output[2] = {-1, -1};
    const int file = stdoutPath.empty() ? (::pipe2(output, O_CLOEXEC) == 0 ? output[1] : -1)
                                        : ::open(stdoutPath.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        ::close(input[0]);
        ::close(input[1]);
        return;
    }
    const int errors = stderrPath.empty() ? -1
                                          : ::open(stderrPath.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
        // As from an operator's shell: a test runner started in the background
        // (SIGINT, SIGQUIT ignored) or from Python (SIGPIPE ignored) must not
        // hand that on, or a Ctrl-C or a closed output would test nothing.
        for (const int inherited : {SIGINT, SIGQUIT, SIGPIPE}) {
            ::signal(inherited, SIG_DFL);
        }
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(file, STDOUT_FILENO);
        if (errors >= 0) {
            ::dup2(errors, STDERR_FILENO);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(input[1]);  // the end of the input, after the scripted keys
    ::close(file);
    if (errors >= 0) {
        ::close(errors);
    }
    output_ = output[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !ended_) {
        stop(5000);
    }
    if (output_ >= 0) {
        ::close(output_);
    }
}

std::string ChildProcess::readOutput(size_t wanted, int timeoutMs) {
    return output_ >= 0 ? readUpTo(output_, wanted, timeoutMs) : std::string();
}

void ChildProcess::closeOutput() {
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
}

bool ChildProcess::signal(int number) {
    // Not once it has been waited for: its process id may belong to another.
    return pid_ > 0 && !ended_ && ::kill(pid_, number) == 0;
}

int ChildProcess::wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0 && !ended_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended_ ? status_ : -1;
}

int ChildProcess::stop(int graceMs) {
    if (pid_ <= 0 || ended_) {
        return status_;
    }
    ::kill(pid_, SIGTERM);
    const int status = wait(graceMs);
    if (status >= 0) {
        return status;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = true;
    status_ = 128 + SIGKILL;
    return -1;
}

}  // namespace tessaril::test
