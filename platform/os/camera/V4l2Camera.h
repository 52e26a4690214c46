#pragma once
// The system calls the V4L2 backend makes, gathered in one table so that a
// scripted driver can stand in for the kernel (a machine without cameras
// still runs this code). Calls return what the system calls return and set
// errno as they do.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct pollfd;
struct stat;

namespace Platform::os {

struct V4l2SystemCalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, size_t length);
    int (*poll)(pollfd* fds, unsigned long count, int timeoutMs);
    // Paths of the video device nodes, in node-number order.
    std::vector<std::string> (*nodes)();
    int (*stat)(const char* path, struct stat* info);
};

const V4l2SystemCalls& V4l2RealSystemCalls();
// Replaces the table (null restores the real one). Only between sessions:
// an open session keeps using the table it was opened with.
void V4l2SetSystemCalls(const V4l2SystemCalls* calls);

} // namespace Platform::os
