/*
 * Starts a plug-in host as a child process and gives both sides their means to talk: a Unix stream
 * socket for control messages, a memfd file mapped by both for block data, and futex words in that
 * mapping for quick handshakes. The spawn places the child's ends at fixed descriptor numbers and
 * leaves the parent with the pid and its own socket end. Socket transfers use non-blocking calls
 * and let poll do the waiting, so timeouts hold even on a blocking socket. A separate event
 * descriptor can end the wait for a hang-up. No state is kept between calls.
 */
#include "platform/os/isolation/IsolationChannel.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace Platform::os {

bool SpawnPluginHost(const std::string& executable, const std::vector<std::string>& argv, int sharedMemory,
                     PluginHostProcess& host, std::string& error) {
    // Reset before anything can fail, so a false return leaves pid and control at -1.
    host = {};
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = "cannot create the plugin host's control socket";
        return false;
    }
    // The child's ends are placed from close-on-exec copies numbered above
    // both targets, so placing one never overwrites the other and dup2
    // clears close-on-exec on the result.
    const int controlCopy = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    // Duplicated rather than handed over: the caller's own descriptor stays open and stays the
    // caller's.
    const int memoryCopy = fcntl(sharedMemory, F_DUPFD_CLOEXEC, 10);
    close(pair[1]);
    if (controlCopy < 0 || memoryCopy < 0) {
        if (controlCopy >= 0) close(controlCopy);
        if (memoryCopy >= 0) close(memoryCopy);
        close(pair[0]);
        error = "cannot pass descriptors to the plugin host";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they are added.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, controlCopy, kPluginHostControlFd);
    posix_spawn_file_actions_adddup2(&actions, memoryCopy, kPluginHostMemoryFd);
    // The child starts with default signal handling and an empty mask, whatever
    // the calling thread (an audio thread, a test harness) had.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set
    // to reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from argv, which outlives the spawn call; the cast only meets the C
    // signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, executable.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Closed on success too: a child's end still open in this process would keep pair[0] from
    // seeing a hang-up when the child dies.
    close(controlCopy);
    close(memoryCopy);
    if (rc != 0) {
        close(pair[0]);
        error = "cannot start the plugin host " + executable;
        return false;
    }
    host.pid = pid;
    host.control = pair[0];
    return true;
}

std::string DescribeChildExit(const ChildExit& exit) {
    if (!exit.reaped) return "exit not observed";
    if (exit.signaled) {
        // Null for a number without a known name; then only the number is printed.
        const char* name = sigabbrev_np(exit.signal);
        return "signal " + std::to_string(exit.signal) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "exit status " + std::to_string(exit.exitCode);
}

int CreateSharedMemory(size_t size) {
    const int fd = memfd_create("morvanta-plugin-io", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void* MapSharedMemory(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void UnmapSharedMemory(void* address, size_t size) {
    if (address) munmap(address, size);
}

size_t SharedMemorySize(int fd) {
    struct stat st {};
    // A memfd reports itself as a regular file, so sockets and pipes yield 0 here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
    return static_cast<size_t>(st.st_size);
}

// Shared between processes: no FUTEX_PRIVATE_FLAG.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    if (timeoutNs <= 0) return;
    // 1500000000 ns becomes 1 s and 500000000 ns.
    timespec relative{static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
    // The kernel compares the word with `expected` before sleeping, so a store and wake made just
    // before this call are not missed.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &relative, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

int64_t MonotonicNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t ThreadCpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

namespace {
int PollFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc;
}
} // namespace

bool WaitReadable(int fd, int timeoutMs) { return fd >= 0 && PollFor(fd, POLLIN, timeoutMs) > 0; }

bool SendAll(int fd, const void* bytes, size_t size, int timeoutMs) {
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < size) {
        // MSG_DONTWAIT turns a full buffer into EAGAIN, which hands the waiting to PollFor and its
        // timeout.
        const ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The timeout starts afresh at each wait, so a slow reader that keeps draining does
            // not trip it.
            if (PollFor(fd, POLLOUT, timeoutMs) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

int ReceiveExactly(int fd, void* bytes, size_t size, int timeoutMs) {
    if (fd < 0) return 0;
    char* p = static_cast<char*>(bytes);
    size_t done = 0;
    // One deadline covers the whole message, however many pieces it comes in. The 0 is not read
    // when there is no limit.
    const int64_t deadline = timeoutMs < 0 ? 0 : MonotonicNanoseconds() + int64_t(timeoutMs) * 1000000;
    while (done < size) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const int64_t left = deadline - MonotonicNanoseconds();
            if (left <= 0) return -1;
            // Rounded up: with 400000 ns left this gives 1 ms, where rounding down would give 0
            // and make the loop spin.
            wait = static_cast<int>((left + 999999) / 1000000);
        }
        const int ready = PollFor(fd, POLLIN, wait);
        if (ready == 0) return -1;
        if (ready < 0) return 0;
        const ssize_t n = recv(fd, p + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Zero bytes means the peer closed. Part of the message may already be in `bytes`.
        return 0;
    }
    return 1;
}

int CreateEvent() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalEvent(int fd) {
    const uint64_t one = 1;
    // Nothing here reads the counter back, so an event stays readable once signalled.
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) { /* already signalled to the limit */ }
}

bool WaitForHangUp(int socket, int event) {
    for (;;) {
        // No POLLIN on the socket: a reply waiting there is the control side's,
        // and only a hang-up (or an error) of the socket ends this wait.
        pollfd p[2] = {{socket, POLLRDHUP, 0}, {event, POLLIN, 0}};
        const int rc = poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        // Looked at before the socket, so a stop request wins when both are ready.
        if (p[1].revents) return false;
        if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    }
}

} // namespace Platform::os
