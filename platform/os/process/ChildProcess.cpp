/*
 * Runs programs through posix_spawn with their output on a pipe, and collects that output and
 * their exit status. A successful spawn hands the caller a pid and a read descriptor:
 * ReadChildOutput drains the descriptor until EndOfData, CloseDescriptor releases it, and one of
 * the wait functions reaps the pid. KillChild only sends the signal, so a killed child still has
 * to be waited for. TakeStandardOutput and WriteAll serve a process that speaks a protocol on its
 * own standard output.
 */
#include "platform/os/process/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Platform::os {

bool SpawnWithStdoutPipe(const std::string& executable, const std::vector<std::string>& argv,
                         ChildProcess& child) {
    return SpawnWithStdoutPipe(executable, argv, {}, {}, child);
}

bool SpawnWithStdoutPipe(const std::string& executable, const std::vector<std::string>& argv,
                         const std::vector<int>& inherited, const std::vector<std::string>& environment,
                         ChildProcess& child) {
    // Reset first, so every failure below leaves pid and readFd at -1.
    child = {};
    std::vector<char*> env;
    if (!environment.empty()) {
        // Compares up to and including the '=', so "PATH=/x" replaces "PATH=/bin" but leaves
        // "PATHS=/y" alone. An entry without '=' replaces nothing and is just appended.
        auto named = [](const char* entry, const std::string& with) {
            const size_t eq = with.find('=');
            return eq != std::string::npos && std::strncmp(entry, with.c_str(), eq + 1) == 0;
        };
        for (char** e = environ; e && *e; ++e) {
            bool replaced = false;
            for (const std::string& mine : environment) replaced = replaced || named(*e, mine);
            if (!replaced) env.push_back(*e);
        }
        for (const std::string& mine : environment) env.push_back(const_cast<char*>(mine.c_str()));
        env.push_back(nullptr);
    }
    // Each inherited descriptor goes through a close-on-exec copy numbered
    // above every target, so that placing one never overwrites another that
    // is still to be placed, and dup2 always clears close-on-exec (a
    // descriptor that already had its target number would keep it).
    const int firstTarget = 3;
    // With two inherited descriptors the targets are 3 and 4, so the copies are numbered 5 or
    // higher.
    const int aboveTargets = firstTarget + static_cast<int>(inherited.size());
    std::vector<int> copies;
    auto closeCopies = [&] {
        for (int fd : copies) close(fd);
    };
    for (int fd : inherited) {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, aboveTargets);
        if (copy < 0) {
            closeCopies();
            return false;
        }
        copies.push_back(copy);
    }
    int fds[2];
    // Close-on-exec keeps the pipe out of children that other threads start meanwhile; a stray
    // write end there would hold back the end of data.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        closeCopies();
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in the order added. The pipe ends are closed before the
    // inherited descriptors are placed, because a pipe end may itself be numbered 3 or 4 and
    // closing it later would close the placed one.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    for (size_t i = 0; i < copies.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, copies[i], firstTarget + static_cast<int>(i));

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, args.data(), env.empty() ? environ : env.data());
    posix_spawn_file_actions_destroy(&actions);
    closeCopies();
    // The parent must drop its write end, or the read end would never report the end of data after
    // the child exits.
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
        // A negative timeout becomes 0, since poll would take it as waiting forever.
        rc = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return ReadResult::TimedOut;
    if (rc < 0) return ReadResult::EndOfData;
    ssize_t n;
    do {
        // A hangup also ends the poll. Output still in the pipe is read first, and only then does
        // read return 0.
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
    // The guard matters: kill with pid 0 signals the caller's own process group, and -1 every
    // process it may signal.
    if (pid > 0) kill(pid, SIGKILL);
}

namespace {
ChildExit FromStatus(int status) {
    ChildExit out;
    if (WIFSIGNALED(status)) {
        // exitCode stays 0 for a signalled child, so it means nothing unless signaled is checked
        // too.
        out.signaled = true;
        out.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        out.exitCode = WEXITSTATUS(status);
    }
    return out;
}

ChildExit NotReaped() {
    ChildExit out;
    out.reaped = false;
    out.exitCode = -1;
    return out;
}
} // namespace

ChildExit WaitForChild(int pid) {
    if (pid <= 0) return NotReaped();
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? NotReaped() : FromStatus(status);
}

bool WaitForChildFor(int pid, int timeoutMs, ChildExit& exit) {
    if (pid <= 0) {
        exit = NotReaped();
        return true;
    }
    // Polled: a pidfd would need the child to still exist when it is opened,
    // and a process that ignores SIGCHLD has none to open. Short naps first,
    // because most children are already gone.
    timespec nap{0, 1000000};
    long waitedNs = 0;
    const long limitNs = static_cast<long>(timeoutMs < 0 ? 0 : timeoutMs) * 1000000L;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exit = FromStatus(status);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            exit = NotReaped();
            return true;
        }
        // Tested after waitpid, so a limit of 0 still reaps a child that has already ended.
        if (waitedNs >= limitNs) return false;
        nanosleep(&nap, nullptr);
        waitedNs += nap.tv_nsec;
        // The naps run 1, 2, 4, 8, 16 and 32 ms, then stay at 32.
        if (nap.tv_nsec < 20000000) nap.tv_nsec *= 2;
    }
}

int TakeStandardOutput() {
    // Text already buffered must leave through the old descriptor; flushed later, it would land on
    // standard error.
    std::fflush(stdout);
    // Numbering from 3 keeps the duplicate off the standard descriptors, even if one of those is
    // closed.
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) { /* keep the duplicate: the protocol still works */ }
    return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // After a short write, say 4 of 10 bytes, the next round continues at byte 4. On failure
        // the earlier bytes have already gone out.
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace Platform::os
