#include "platform/os/process/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Platform::os {

bool SpawnWithStdoutPipe(const std::string& executable, const std::vector<std::string>& argv,
                         ChildProcess& child) {
    child = {};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    child.pid = pid;
    child.readFd = fds[0];
    return true;
}

ReadResult ReadChildOutput(int fd, char* buffer, size_t capacity, int timeoutMs, size_t& bytesRead) {
    bytesRead = 0;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return ReadResult::TimedOut;
    if (rc < 0) return ReadResult::EndOfData;
    ssize_t n;
    do {
        n = read(fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return ReadResult::EndOfData;
    bytesRead = static_cast<size_t>(n);
    return ReadResult::Data;
}

void CloseDescriptor(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void KillChild(int pid) {
    if (pid > 0) kill(pid, SIGKILL);
}

ChildExit WaitForChild(int pid) {
    ChildExit out;
    if (pid <= 0) return out;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        out.exitCode = -1;
        return out;
    }
    if (WIFSIGNALED(status)) {
        out.signaled = true;
        out.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        out.exitCode = WEXITSTATUS(status);
    }
    return out;
}

} // namespace Platform::os
