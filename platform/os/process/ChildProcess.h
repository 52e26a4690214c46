#pragma once
// Child processes whose standard output the parent reads through a pipe.
// Children are started with posix_spawn (never a fork of the application,
// never a shell); their standard error goes to /dev/null.
#include <string>
#include <vector>

namespace Platform::os {

struct ChildProcess {
    int pid = -1;
    int readFd = -1; // read end of the child's standard output
};

// Starts `executable` with `argv` (argv[0] included) and the parent's
// environment. False on a pipe or spawn failure (nothing is left open).
bool SpawnWithStdoutPipe(const std::string& executable, const std::vector<std::string>& argv,
                         ChildProcess& child);
// As above, and the child receives `inherited[i]` as its descriptor 3 + i
// (the parent's descriptors stay as they are), and the parent's environment
// with the "NAME=value" entries of `environment` added or replacing.
bool SpawnWithStdoutPipe(const std::string& executable, const std::vector<std::string>& argv,
                         const std::vector<int>& inherited, const std::vector<std::string>& environment,
                         ChildProcess& child);

enum class ReadResult { Data, EndOfData, TimedOut };

// Waits at most `timeoutMs` for the pipe to become readable (retrying waits
// interrupted by signals), then reads at most `capacity` bytes. A read or
// wait error counts as the end of data.
ReadResult ReadChildOutput(int fd, char* buffer, size_t capacity, int timeoutMs, size_t& bytesRead);

void CloseDescriptor(int& fd);
void KillChild(int pid); // SIGKILL

struct ChildExit {
    bool reaped = true;   // false: the exit could not be observed (waitpid failed,
                          // for example in a process that ignores SIGCHLD)
    bool signaled = false;
    int signal = 0;
    int exitCode = 0;
    bool clean() const { return reaped && !signaled && exitCode == 0; }
};
// Reaps the child (retrying on EINTR).
ChildExit WaitForChild(int pid);
// Reaps the child, waiting at most `timeoutMs`. False when it was still
// running at the limit (it is then neither killed nor reaped).
bool WaitForChildFor(int pid, int timeoutMs, ChildExit& exit);

// The calling process keeps its standard output for a protocol of its own:
// returns a private duplicate of descriptor 1 (close-on-exec) and points
// descriptor 1 at standard error, so that whatever else the process prints
// (plug-in code, libraries) cannot mix into the protocol. -1 when descriptor
// 1 is not open.
int TakeStandardOutput();
// Writes all of `bytes` to `fd` (retrying short writes and EINTR).
bool WriteAll(int fd, const std::string& bytes);

} // namespace Platform::os
