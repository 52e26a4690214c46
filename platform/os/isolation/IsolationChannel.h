#pragma once
// The machine side of plug-in instances hosted in a process of their own: the
// host process, its control socket, the shared memory both sides map, and the
// futex handshake of each audio block.
#include "platform/os/process/ChildProcess.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os {

struct PluginHostProcess {
    int pid = -1;
    int control = -1; // our end of the control socket
};

// Starts `executable` with `argv` (argv[0] included) and no shell. The child
// gets the other end of a fresh control socket as descriptor 3 and
// `sharedMemory` as descriptor 4; its standard input is /dev/null and its
// standard output goes where its standard error goes, so nothing it prints can
// reach the control socket. False with `error` set when nothing was started
// (nothing is left open).
bool SpawnPluginHost(const std::string& executable, const std::vector<std::string>& argv, int sharedMemory,
                     PluginHostProcess& host, std::string& error);

// "signal 11 (SIGSEGV)", "exit status 3" or "exit not observed".
std::string DescribeChildExit(const ChildExit& exit);

// An anonymous shared-memory file of `size` bytes (zeroed); -1 on failure.
int CreateSharedMemory(size_t size);
// Maps `size` bytes of `fd` read-write and shared; null on failure.
void* MapSharedMemory(int fd, size_t size);
void UnmapSharedMemory(void* address, size_t size);

// Futex words in memory shared between processes. The wait returns when the
// word no longer holds `expected`, when woken, or after `timeoutNs`
// (spurious returns happen: callers re-check the word).
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs);
void FutexWakeAll(std::atomic<uint32_t>* word);

// Monotonic nanoseconds (served by the vDSO: no system call).
int64_t MonotonicNanoseconds();
// CPU time of the calling thread in nanoseconds.
int64_t ThreadCpuNanoseconds();

// Writes all of `bytes` to a socket (no SIGPIPE; retries short writes and
// EINTR), giving up after `timeoutMs` without progress.
bool SendAll(int fd, const void* bytes, size_t size, int timeoutMs);
// Reads exactly `size` bytes, waiting at most `timeoutMs` in total (-1: no
// limit). 1: done, 0: end of data or error, -1: timed out.
int ReceiveExactly(int fd, void* bytes, size_t size, int timeoutMs);
// Waits at most `timeoutMs` for `fd` to become readable (or hung up).
bool WaitReadable(int fd, int timeoutMs);

// An event descriptor (close-on-exec) that SignalEvent makes readable.
int CreateEvent();
void SignalEvent(int fd);
// Blocks until the peer of `socket` is gone (true) or `event` is signalled
// (false). Data waiting on the socket does not end the wait.
bool WaitForHangUp(int socket, int event);

// The descriptors the host process was started with (see SpawnPluginHost).
constexpr int kPluginHostControlFd = 3;
constexpr int kPluginHostMemoryFd = 4;
// The size of a shared-memory file; 0 when `fd` is not one.
size_t SharedMemorySize(int fd);

} // namespace Platform::os
