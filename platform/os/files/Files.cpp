/*
 * Wraps POSIX calls for finding, opening, reading, writing and listing files, reporting failure
 * through return values and, in some calls, an error text. Opens meant for regular files go
 * through a non-blocking open followed by one shared descriptor check, which either passes the
 * descriptor on or closes it. The whole-file readers build on that open and close the descriptor
 * themselves, while the two writers share one loop that copes with short writes. Paths are handled
 * as plain strings, and no state is kept between calls.
 */
#include "platform/os/files/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform::os {

std::string HomeDirectory() {
    const char* h = std::getenv("HOME");
    // A null from getenv has to be caught here, because a std::string must not be built from a
    // null pointer.
    return h ? std::string(h) : std::string();
}

std::string ApplicationSupportDirectory() {
    std::string home = HomeDirectory();
    if (home.empty()) return {};
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base = (xdg && xdg[0] == '/') ? std::string(xdg) : home + "/.local/share";
    std::string dir = base + "/Morvanta";
    MakeDirectories(dir, 0755);
    return dir;
}

// Walks the path one separator at a time and creates each prefix: "/a/b" gives mkdir("/a"), then
// mkdir("/a/b"). The search starts at pos + 1, so a leading "/" is never taken as an empty prefix.
bool MakeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    if (IsDirectory(path)) return true;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        // EEXIST is no failure, since the upper folders usually exist and another process may
        // create one at the same moment. It is also reported when a plain file has that name,
        // which is why the final IsDirectory decides the result.
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return IsDirectory(path);
}

// False for a link whose target is gone, since stat follows it, and also when a folder on the way
// may not be searched.
bool PathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
// Each text starts with a verb because the callers put the path and a space in front of it.
const char* KindOfNonRegular(mode_t mode) {
    if (S_ISDIR(mode)) return "is a folder, not a file";
    if (S_ISFIFO(mode)) return "is a pipe (FIFO), not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a file";
    if (S_ISSOCK(mode)) return "is a socket, not a file";
    return "is not a regular file";
}

// Takes over `fd`: every refusal closes it and returns -1, so callers must not close it again. The
// check uses fstat on the open descriptor instead of a second look at the path, so it describes
// the very file that will be read even if the path is replaced meanwhile. `size` is written only
// on success.
int CheckedRegular(int fd, const std::string& path, std::string& error, uint64_t* size, uint64_t maxBytes) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // The message is built before close, which may change errno.
        error = path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " " + KindOfNonRegular(st.st_mode);
        close(fd);
        return -1;
    }
    const uint64_t bytes = static_cast<uint64_t>(st.st_size);
    // A file of exactly `maxBytes` passes; with a limit of 100, 100 bytes are accepted and 101
    // refused.
    if (bytes > maxBytes) {
        error = path + " is too large (" + std::to_string(bytes) + " bytes; at most " + std::to_string(maxBytes) + ")";
        close(fd);
        return -1;
    }
    // Reads from a regular file never block for lack of data; clearing the
    // flag keeps libraries that treat EAGAIN as an error happy.
    const int flags = fcntl(fd, F_GETFL);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is removed. An append descriptor keeps O_APPEND this way.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (size) *size = bytes;
    return fd;
}

// Why an open failed, in words: a FIFO without a peer or a socket fails the
// open itself (ENXIO), and the caller should hear what the path is.
std::string OpenFailure(const std::string& path, int err) {
    // `err` arrives by value, so this stat may overwrite errno without losing the reason for the
    // failed open.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return path + " " + KindOfNonRegular(st.st_mode);
    return path + ": " + std::strerror(err);
}
} // namespace

int OpenRegularFile(const std::string& path, std::string& error, uint64_t* size, RegularFileLimits limits) {
    error.clear();
    if (size) *size = 0;
    if (path.empty()) {
        error = "no file name given";
        return -1;
    }
    // c_str() ends at the first zero byte for the system call, so a name such as "a", zero, "b"
    // would silently open "a".
    if (path.find('\0') != std::string::npos) {
        error = "the file name contains a zero byte";
        return -1;
    }
    int fd;
    // A signal can interrupt the open before it completes; only that case is retried.
    do fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = OpenFailure(path, errno);
        return -1;
    }
    return CheckedRegular(fd, path, error, size, limits.maxBytes);
}

// The size limit is applied twice: by OpenRegularFile to the size at opening, and by the loop to
// the bytes really read, so a file that grows in between cannot push `out` past `maxBytes`. After
// a failure `out` is empty, never partly filled.
bool ReadRegularFile(const std::string& path, std::string& out, std::string& error, size_t maxBytes) {
    out.clear();
    uint64_t size = 0;
    const int fd = OpenRegularFile(path, error, &size, {static_cast<uint64_t>(maxBytes)});
    if (fd < 0) return false;
    try {
        // The cast loses nothing, because the open has already refused sizes above `maxBytes`,
        // itself a size_t. The reserve only avoids regrowth; the loop runs to the end of the file
        // and does not rely on the reported size.
        out.reserve(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        error = path + ": not enough memory to read it";
        close(fd);
        return false;
    }
    char buf[65536];
    bool ok = true;
    while (out.size() < maxBytes) {
        const size_t want = std::min(sizeof buf, maxBytes - out.size());
        const ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        try {
            // The exception is caught here so that the descriptor is still closed below.
            out.append(buf, static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            error = path + ": not enough memory to read it";
            ok = false;
            break;
        }
    }
    close(fd);
    if (!ok) out.clear();
    return ok;
}

int OpenRegularFileForAppend(const std::string& path, std::string& error, unsigned mode) {
    error.clear();
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "no usable file name given";
        return -1;
    }
    int fd;
    // The permissions in `mode` count only when the file is created, and the process's umask is
    // applied to them.
    do fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = OpenFailure(path, errno);
        return -1;
    }
    // UINT64_MAX switches the size limit off, and the null pointer says the size is not wanted.
    return CheckedRegular(fd, path, error, nullptr, UINT64_MAX);
}

bool ReadFileBytes(const std::string& path, std::string& out, size_t maxBytes) {
    out.clear();
    std::string error;
    uint64_t size = 0;
    // No limit is passed to the open, so a longer file is cut instead of refused: with `maxBytes`
    // 4, a 10-byte file gives its first 4 bytes and true. ReadRegularFile returns false for the
    // same file.
    const int fd = OpenRegularFile(path, error, &size);
    if (fd < 0) return false;
    char buf[4096];
    while (out.size() < maxBytes) {
        size_t want = std::min(sizeof buf, maxBytes - out.size());
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

namespace {
// One write may take only part of the data, so `done` moves on by what was accepted and the rest
// is offered again. A result of 0 counts as failure, which keeps the loop from spinning without
// progress.
bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

bool WriteFileDurably(const std::string& path, const std::string& bytes) {
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, bytes) && fsync(fd) == 0;
    close(fd);
    return ok;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& bytes) {
    if (path.empty()) return false;
    // The temporary file sits beside the target because rename cannot move a file across file
    // systems. mkostemp replaces the six X's in place, hence the writable, zero-terminated copy.
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp creates the file with access for the owner only. fchmod is not subject to the
    // umask, so the replaced file ends up 0644 in any case.
    fchmod(fd, 0644);
    // The data is synced before the rename, so that the new name does not come to stand for
    // content that has not reached the disk.
    bool ok = WriteAll(fd, bytes) && fsync(fd) == 0;
    close(fd);
    if (ok) ok = rename(name.data(), path.c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}

bool RemoveFile(const std::string& path) {
    return !path.empty() && unlink(path.c_str()) == 0;
}

bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    // This descriptor belongs to `dir` and is closed by closedir, so it must not be closed
    // separately.
    const int dirFd = dirfd(dir);
    for (;;) {
        errno = 0;
        dirent* e = readdir(dir);
        if (!e) break; // the end, or an error that ends this directory's listing
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirectoryEntry entry;
        entry.name = name;
        struct stat st {};
        // Looks the name up relative to the open folder, which works whatever the current
        // directory is. Flag 0 follows links; if the lookup fails, as for a dangling link, the
        // entry is still listed with its type left Unknown.
        if (fstatat(dirFd, e->d_name, &st, 0) == 0)
            entry.type = S_ISDIR(st.st_mode) ? DirectoryEntry::Type::Directory : DirectoryEntry::Type::Other;
        entries.push_back(std::move(entry));
    }
    closedir(dir);
    return true;
}

bool RegularFileStamp(const std::string& path, uint64_t& size, int64_t& modifiedNs) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005. Both outputs stay
    // untouched when the function returns false.
    modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool DirectoryIdentity(const std::string& path, unsigned long long& device, unsigned long long& inode) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    // Inode numbers are unique only within one device, so callers have to compare both values.
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    // An empty folder adds no separator, so a relative name stays relative instead of becoming
    // "/name".
    if (dir.empty()) return name;
    size_t end = dir.size();
    while (end > 1 && dir[end - 1] == '/') --end;
    // Trailing slashes are dropped down to the first character: "a//" and "b" give "a/b", while
    // "/" keeps its only slash and gets no second one.
    std::string out = dir.substr(0, end);
    if (out.back() != '/') out += '/';
    return out + name;
}

std::string ParentFolder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string ExecutablePath() {
    // The link's size is unknown in advance: grow the buffer until it fits.
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink adds no terminator and cuts long targets silently, so a completely filled
        // buffer may hold a shortened path. Only a result shorter than the buffer is accepted.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        // Bounds the growth: sizes double from 256, and the last attempt uses 2 MiB.
        if (buf.size() > (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

} // namespace Platform::os

namespace Platform::os {

// Fewer bytes than `capacity` means the end was reached. After a failed read, the bytes already
// stored are not reported.
long long ReadUpTo(int fd, void* buffer, size_t capacity) {
    auto* at = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < capacity) {
        const ssize_t n = read(fd, at + done, capacity - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long long>(done);
}

void CloseFile(int fd) {
    if (fd >= 0) close(fd);
}

} // namespace Platform::os
