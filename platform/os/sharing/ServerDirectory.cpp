// The sharing directory: where it is, how it is trusted, the announcement
// files in it, and the list of live servers kept fresh with inotify.
#include "platform/os/sharing/FrameSharing.h"
#include "platform/os/sharing/SharingFiles.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::os {
namespace sharing_files {
namespace {

// Applied while reading the directory, before sorting, so directory order decides which servers
// count.
constexpr size_t kMaxListedServers = 256;

// An announcement holds one field per line, so a raw newline in a name would start a forged or
// broken line. Backslash is doubled to keep the encoding reversible; an equals sign needs no
// escape because the parser splits at the first one.
std::string Escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Reverses Escape strictly: a trailing lone backslash or an unknown escape fails the field instead
// of being passed through.
bool Unescape(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return false;
        if (s[i] == 'n') out += '\n';
        else if (s[i] == '\\') out += '\\';
        else return false;
    }
    // The limit is on the decoded text, as in Clip, which runs before Escape; the escaped form may
    // be longer.
    return out.size() <= kMaxFieldBytes;
}

// Cuts a field to kMaxFieldBytes without splitting a UTF-8 sequence.
std::string Clip(const std::string& s) {
    if (s.size() <= kMaxFieldBytes) return s;
    // s[n] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut moves
    // back, so if it falls before the third byte of a three-byte character, n drops by two and the
    // whole character goes.
    size_t n = kMaxFieldBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Accepts only a number that fills the whole field: an empty string, "12x" and a value over
// maxValue all fail and leave `out` untouched. The test against T{} matters for signed types,
// where from_chars reads a minus sign.
template <typename T>
bool ParseNumber(std::string_view s, T& out, T maxValue) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < T{} || v > maxValue) return false;
    out = v;
    return true;
}

} // namespace

// Also the guard for file names built from peer input: 36 characters of lowercase hex and dashes
// cannot hold a slash or a dot. Uppercase is refused, so an id has just one spelling.
bool IsUuid(const std::string& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string NewUuid() {
    unsigned char b[16] = {};
    size_t got = 0;
    while (got < sizeof b) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it already has.
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        else if (errno != EINTR) break;
    }
    if (got < sizeof b) {
        // No entropy source: time and process id still keep names apart here.
        const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const uint64_t p = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull;
        std::memcpy(b, &t, 8);
        std::memcpy(b + 8, &p, 8);
    }
    // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF
    // in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// The first line must match the one ParseAnnouncement compares against exactly. Text fields are
// clipped before escaping, so the cut cannot land inside an escape pair.
std::string FormatAnnouncement(const Announcement& a) {
    std::string s = "morvanta-sharing 1\n";
    s += "uuid=" + a.info.uuid + "\n";
    s += "name=" + Escape(Clip(a.info.name)) + "\n";
    s += "app=" + Escape(Clip(a.info.appName)) + "\n";
    s += "width=" + std::to_string(a.info.width) + "\n";
    s += "height=" + std::to_string(a.info.height) + "\n";
    s += "created=" + std::to_string(a.created) + "\n";
    return s;
}

// Unknown keys are skipped, and a repeated key takes its last value. A line without an equals
// sign, even an empty one, rejects the whole text, as does any known key with a bad value.
std::optional<Announcement> ParseAnnouncement(const std::string& text) {
    if (text.size() > kMaxAnnouncementBytes) return std::nullopt;
    std::string_view rest(text);
    auto nextLine = [&rest](std::string_view& line) {
        if (rest.empty()) return false;
        const size_t nl = rest.find('\n');
        // Without a newline, find gives npos and substr takes all that is left, so an unterminated
        // last line is still parsed.
        line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        return true;
    };
    std::string_view line;
    if (!nextLine(line) || line != "morvanta-sharing 1") return std::nullopt;
    Announcement a;
    while (nextLine(line)) {
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        bool ok = true;
        if (key == "uuid") ok = IsUuid(a.info.uuid = std::string(value));
        else if (key == "name") ok = Unescape(value, a.info.name);
        else if (key == "app") ok = Unescape(value, a.info.appName);
        else if (key == "width") ok = ParseNumber(value, a.info.width, kMaxSharedFrameDimension);
        else if (key == "height") ok = ParseNumber(value, a.info.height, kMaxSharedFrameDimension);
        else if (key == "created") ok = ParseNumber(value, a.created, UINT64_MAX);
        if (!ok) return std::nullopt;
    }
    // The uuid is the one required key; the others may be absent.
    if (a.info.uuid.empty()) return std::nullopt;
    return a;
}

// Writes a hidden temporary file and renames it into place, so a reader opens either the previous
// announcement or the complete new one, never a half-written one.
bool WriteAnnouncement(int dirFd, const Announcement& a) {
    const std::string text = FormatAnnouncement(a);
    const std::string tmp = "." + a.info.uuid + ".server.tmp";
    // A leftover from an interrupted write would make the O_EXCL open below fail.
    unlinkat(dirFd, tmp.c_str(), 0);
    const int fd = openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    const std::string final = a.info.uuid + ".server";
    // A short write must not be renamed into place; on failure the temporary file goes and the
    // earlier announcement stays.
    if (done != text.size() || renameat(dirFd, tmp.c_str(), dirFd, final.c_str()) != 0) {
        unlinkat(dirFd, tmp.c_str(), 0);
        return false;
    }
    return true;
}

// Opens a file another process made, without trusting its name. O_NONBLOCK keeps a FIFO planted
// under that name from stalling the open, and the type and owner are checked on the descriptor, so
// they describe the very file that will be read. The caller owns the result.
int OpenPeerFile(int dirFd, const std::string& name) {
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

std::optional<Announcement> ReadAnnouncement(int dirFd, const std::string& uuid) {
    if (!IsUuid(uuid)) return std::nullopt;
    const int fd = OpenPeerFile(dirFd, uuid + ".server");
    if (fd < 0) return std::nullopt;
    // One byte over the limit, so an oversized file fills the buffer and ParseAnnouncement refuses
    // it by size, rather than parsing a cut-off text.
    std::string text(kMaxAnnouncementBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
    auto a = ParseAnnouncement(text);
    if (a && a->info.uuid != uuid) return std::nullopt; // a file claiming to be another server
    return a;
}

// Probes with a shared lock, which fails while a server holds its exclusive one but lets several
// listers probe together. flock belongs to the open file, so `lockFd` must come from a separate
// open; a server in this same process is then seen as well.
bool LockHeld(int lockFd) {
    if (flock(lockFd, LOCK_SH | LOCK_NB) == 0) {
        flock(lockFd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// The lock file goes after the announcement and frames: ScanDirectory finds servers by it, so a
// removal cut short before that point can be finished by a later scan. Names that do not exist are
// simply passed over.
void RemoveServerFiles(int dirFd, const std::string& uuid) {
    if (!IsUuid(uuid)) return;
    for (const char* suffix : {".server", ".frames", ".lock"}) unlinkat(dirFd, (uuid + suffix).c_str(), 0);
    // A server killed while announcing itself leaves its half-written file,
    // and one killed while placing its lock file the lock's hidden name.
    unlinkat(dirFd, ("." + uuid + ".server.tmp").c_str(), 0);
    unlinkat(dirFd, ("." + uuid + ".lock.tmp").c_str(), 0);
}

} // namespace sharing_files

using namespace sharing_files;

std::string SharingDirectoryPath() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value is ignored, so the path never depends on the working
    // directory.
    if (run && run[0] == '/') return std::string(run) + "/morvanta-sharing";
    // Without a runtime directory: memory-backed /dev/shm when there is one,
    // so that frames never go through a disk's write-back.
    struct stat st = {};
    const char* base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    return std::string(base) + "/morvanta-sharing-" + std::to_string(geteuid());
}

int OpenSharingDirectory(bool create, std::string& err) {
    const std::string path = SharingDirectoryPath();
    // An existing directory is fine here; whether it is acceptable is decided below, on the opened
    // descriptor.
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        err = "cannot create " + path + ": " + std::strerror(errno);
        return -1;
    }
    // The checks that follow use this descriptor, not the path, so replacing the directory after
    // the open cannot change what was checked.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        err = (e == ELOOP || e == ENOTDIR) ? path + " is not a directory (a symbolic link?); refusing to use it"
                                           : "cannot open " + path + ": " + std::strerror(e);
        return -1;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = "cannot inspect " + path;
    } else if (st.st_uid != geteuid()) {
        err = path + " belongs to another user; refusing to use it";
    } else if ((st.st_mode & 077) != 0) {
        // The mask 077 covers all group and other bits: mode 0700 passes, while 0750 leaves 050
        // and is refused.
        err = path + " is open to other users; refusing to use it";
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

std::string SharingApplicationName() {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        std::string path(buf, static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    return program_invocation_short_name ? program_invocation_short_name : "";
}

namespace {

// Sorts lock files into live and dead: a held lock leads to reading the announcement, a free one
// to removing that server's files. So listing also writes to the directory. A missing or refused
// directory gives an empty list.
std::vector<Announcement> ScanDirectory() {
    std::vector<Announcement> found;
    std::string err;
    const int dirFd = OpenSharingDirectory(false, err);
    if (dirFd < 0) return found;
    // closedir closes the descriptor it was given, so it gets a duplicate, and `dirFd` stays valid
    // for the openat and unlinkat calls.
    const int listFd = dup(dirFd);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) close(listFd);
        close(dirFd);
        return found;
    }
    // Servers are found by their lock, which comes first and goes last, so a
    // server killed before it first announced itself is cleared away too.
    static constexpr std::string_view kSuffix = ".lock";
    while (dirent* e = readdir(dir)) {
        const std::string_view n(e->d_name);
        // A match is 36 + 5 = 41 characters, which also leaves out the hidden temporary names.
        if (n.size() != 36 + kSuffix.size() || n.substr(36) != kSuffix) continue;
        const std::string uuid(n.substr(0, 36));
        if (!IsUuid(uuid)) continue;
        const int lockFd = OpenPeerFile(dirFd, uuid + ".lock");
        if (lockFd < 0) continue;
        if (!LockHeld(lockFd)) {
            // The server died without removing its files. Hold the lock while
            // removing them so that no one else judges them at the same time.
            if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) RemoveServerFiles(dirFd, uuid);
            // Closing the descriptor also releases the exclusive lock. If another lister took that
            // lock first, the removal is left to it.
            close(lockFd);
            continue;
        }
        close(lockFd);
        // A server that holds its lock but has not announced itself yet yields nothing here; it is
        // left out, not removed.
        if (auto a = ReadAnnouncement(dirFd, uuid)) found.push_back(std::move(*a));
        if (found.size() >= kMaxListedServers) break;
    }
    closedir(dir);
    close(dirFd);
    // The UUID breaks ties between equal creation times, so the order does not depend on how the
    // directory was read.
    std::sort(found.begin(), found.end(), [](const Announcement& a, const Announcement& b) {
        return a.created != b.created ? a.created < b.created : a.info.uuid < b.info.uuid;
    });
    return found;
}

// Watches the directory so that an unchanged directory is not read again.
// Closing a file that was open for writing is an event too, which is how the
// death of a server (its lock file closes) reaches the list without a rescan.
struct DirectoryWatch {
    // Guards all the fields below; List holds it for the whole call, scan included.
    std::mutex mutex;
    int inotifyFd = -1;
    // -1 when the directory is not being watched, which makes List try to add a watch and rescan.
    int watch = -1;
    std::string path;
    // Starts true so the first call scans.
    bool dirty = true;
    std::chrono::steady_clock::time_point lastScan;
    std::vector<SharedServerInfo> servers;

    // Call with the mutex held. The descriptor is non-blocking, so the loop ends when the queue is
    // empty. Any event marks the list dirty; which file it concerns does not matter, because a
    // rescan reads everything.
    void DrainLocked() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = read(inotifyFd, buf, sizeof buf);
            if (n <= 0) break;
            dirty = true;
            // Records vary in length: a fixed header followed by `len` bytes of name. With a
            // 16-byte header and len 16, the next record starts 32 bytes on.
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                // The watch is gone or follows a directory no longer at this path, so List must
                // add a new one.
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) watch = -1;
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

    std::vector<SharedServerInfo> List() {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string now = SharingDirectoryPath();
        // The path comes from the environment and can change between calls; a watch on the old
        // directory would then report the wrong events.
        if (now != path) {
            if (watch >= 0 && inotifyFd >= 0) inotify_rm_watch(inotifyFd, watch);
            watch = -1;
            path = now;
            dirty = true;
        }
        if (inotifyFd < 0) inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd >= 0) {
            // Drained before the scan decision, so changes already queued are reflected in this
            // call's result.
            DrainLocked();
            if (watch < 0) {
                // Only a directory we would trust is watched (and listed).
                std::string err;
                const int fd = OpenSharingDirectory(false, err);
                if (fd >= 0) {
                    close(fd);
                    // IN_CLOSE_WRITE leaves out read-only closes, so the lock and announcement
                    // files a scan opens do not trigger another scan. IN_ATTRIB reports permission
                    // changes, which can alter whether the directory is accepted.
                    watch = inotify_add_watch(inotifyFd, path.c_str(),
                                              IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR |
                                                  IN_DONT_FOLLOW);
                }
                // Whatever changed while there was no watch went unreported, so the cached list
                // cannot be relied on.
                dirty = true;
            }
        }
        const auto t = std::chrono::steady_clock::now();
        // Rescan when told to, without a watch, and once a second regardless
        // (events can be lost on queue overflow or a replaced directory).
        if (dirty || watch < 0 || t - lastScan > std::chrono::seconds(1)) {
            servers.clear();
            // Only `info` is kept; the creation time has done its work in the sort.
            for (auto& a : ScanDirectory()) servers.push_back(std::move(a.info));
            lastScan = t;
            // Events that arrive during the scan stay queued and cause one
            // more scan next time, so nothing that happened meanwhile is lost.
            dirty = false;
        }
        // Returns a copy, made while the mutex is still held, so callers never share the cached
        // vector.
        return servers;
    }
};

} // namespace

// Can be called from several threads: the static is initialised once, and List serialises the
// rest. The object is never destroyed, so calls during process exit still find it.
std::vector<SharedServerInfo> ListSharedServers() {
    static DirectoryWatch* sWatch = new DirectoryWatch; // lives as long as the process
    return sWatch->List();
}

} // namespace Platform::os
