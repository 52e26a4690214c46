// Frame files, shared by mapping: a server copies frames into three slots, a
// client copies the newest complete one out. Every access to a mapping runs
// under the crash guard, so a peer that truncates the file under us makes that
// one copy fail instead of ending the process with SIGBUS; every offset and
// size taken from the file is checked against our own mapping before use.
#include "platform/os/guard/CrashGuard.h"
#include "platform/os/sharing/FrameFileLayout.h"
#include "platform/os/sharing/FrameSharing.h"
#include "platform/os/sharing/SharingFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <climits>
#include <cmath>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::os {

using namespace frame_file;
using namespace sharing_files;

namespace {

constexpr uint64_t kFileBytes = kPixelsOffset + kSlotCount * kSlotBytes;

// The counters in a mapping (slot sequences, the newest frame, the closed
// flag) are accessed through std::atomic_ref, and the pixel copies are
// bracketed by fences, so that the sequence protocol holds on weakly ordered
// processors too: a reader never accepts pixels the writer was still filling.
// The accesses are lock-free, hence address-free: they work between
// processes.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free);

template <typename T>
std::atomic_ref<T> Counter(const uint8_t* base, uint64_t offset) {
    // Loads only on a read-only mapping: atomic_ref wants a mutable object.
    return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<uint8_t*>(base + offset)));
}

// The race detector does not model fences and warns where one is used. It
// has nothing to check here anyway: every end of a frame file, in this
// process or another, maps it at its own address.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
void FenceRelease() { std::atomic_thread_fence(std::memory_order_release); }
// After copying a slot out: the copy is complete before the sequence is read again.
void FenceAfterCopy() { std::atomic_thread_fence(std::memory_order_acquire); }
#pragma GCC diagnostic pop

uint64_t LoadAcquire(const uint8_t* base, uint64_t offset) {
    return Counter<uint64_t>(base, offset).load(std::memory_order_acquire);
}
// A release fence and a relaxed store: the same ordering for a reader's
// acquire load as a release store, but a sanitizer performs a release store
// under a lock of its own, which a fault in the store (a peer truncating our
// file, abandoned by the crash guard) would leave held.
template <typename T>
void StoreRelease(uint8_t* base, uint64_t offset, T value) {
    FenceRelease();
    Counter<T>(base, offset).store(value, std::memory_order_relaxed);
}

// Runs `fn` under the crash guard; false when a fault abandoned it.
template <typename Fn>
bool Guarded(Fn& fn) {
    InstallCrashGuardHandlerOnce();
    return RunWithCrashGuard([](void* c) { (*static_cast<Fn*>(c))(); }, &fn);
}

// The futex calls name no private flag: the word lives in a file that other
// processes map. A wait on a word that no longer holds `expected` returns at
// once; one that times out, is interrupted or faults (a truncated file) just
// returns, and the caller looks at the file again.
void FutexWake(const uint8_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}
void FutexWait(const uint8_t* word, uint32_t expected, double seconds) {
    timespec relative = {};
    relative.tv_sec = static_cast<time_t>(seconds);
    relative.tv_nsec = static_cast<long>((seconds - static_cast<double>(relative.tv_sec)) * 1e9);
    syscall(SYS_futex, word, FUTEX_WAIT, expected, &relative, nullptr, 0);
}

// Moves the wake word on (our own count: what is in the file may have been
// touched) and wakes every client sleeping on it.
void Notify(uint8_t* base, uint32_t& changes) {
    const uint32_t next = ++changes;
    auto store = [base, next] { StoreRelease<uint32_t>(base, offsetof(FileHeader, changes), next); };
    if (Guarded(store)) FutexWake(base + offsetof(FileHeader, changes));
}

uint64_t NowNanoseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Creates `name` in the folder already locked (exclusively) and returns its
// descriptor, or -1 with errno set. A lister removes the files of any server
// whose lock file it finds unlocked, so a lock file seen before it was locked
// would be taken for a dead server's: the file is made without a name, locked,
// and only then linked into the folder. Where the file system has no unnamed
// files, a hidden name stands in until the lock is taken.
int CreateLockedFile(int dirFd, const std::string& name) {
    int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return fd;
        const int failed = errno;
        close(fd);
        errno = failed;
        if (failed != ENOENT) return -1; // ENOENT: no /proc to name the file by
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return -1;
    }
    const std::string hidden = "." + name + ".tmp";
    fd = openat(dirFd, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const bool placed = flock(fd, LOCK_EX | LOCK_NB) == 0 && linkat(dirFd, hidden.c_str(), dirFd, name.c_str(), 0) == 0;
    const int failed = errno;
    unlinkat(dirFd, hidden.c_str(), 0);
    if (placed) return fd;
    close(fd);
    errno = failed;
    return -1;
}

} // namespace

// ---- server ----

std::unique_ptr<FrameServer> FrameServer::Create(const std::string& name, const std::string& appName,
                                                 std::string& err) {
    std::unique_ptr<FrameServer> s(new FrameServer);
    s->dirFd_ = OpenSharingDirectory(true, err);
    if (s->dirFd_ < 0) return nullptr;
    s->uuid_ = NewUuid();
    s->name_ = name;
    s->appName_ = appName;
    s->created_ = NowNanoseconds();
    const int create = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // The lock comes first: a lister only trusts announcements whose lock is held.
    s->lockFd_ = CreateLockedFile(s->dirFd_, s->uuid_ + ".lock");
    if (s->lockFd_ < 0) {
        err = std::string("cannot create the server's lock file: ") + std::strerror(errno);
        return nullptr;
    }
    // Full size at once (sparse: pages take memory only once written), so the
    // file never changes size while clients have it mapped.
    s->frameFd_ = openat(s->dirFd_, (s->uuid_ + ".frames").c_str(), O_RDWR | create, 0600);
    if (s->frameFd_ < 0 || ftruncate(s->frameFd_, static_cast<off_t>(kFileBytes)) != 0) {
        err = std::string("cannot create the server's frame file: ") + std::strerror(errno);
        return nullptr;
    }
    void* map = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, s->frameFd_, 0);
    if (map == MAP_FAILED) {
        err = std::string("cannot map the server's frame file: ") + std::strerror(errno);
        return nullptr;
    }
    s->map_ = static_cast<uint8_t*>(map);
    const FileHeader h = {kMagic, kVersion, kSlotCount, 0, kSlotBytes, 0, 0, 0};
    std::memcpy(s->map_, &h, sizeof h);
    // A second open file of our own: clients' shared locks conflict with an
    // exclusive lock tried through it, which is how clients are counted.
    s->presenceFd_ = openat(s->dirFd_, (s->uuid_ + ".frames").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (s->presenceFd_ < 0 || !s->Announce()) {
        err = std::string("cannot announce the server: ") + std::strerror(errno);
        return nullptr;
    }
    return s;
}

FrameServer::~FrameServer() {
    if (map_) {
        uint8_t* base = map_;
        auto markClosed = [base] {
            StoreRelease<uint32_t>(base, offsetof(FileHeader, closed), 1u);
        };
        if (Guarded(markClosed)) Notify(base, changes_);
        munmap(map_, kFileBytes);
    }
    if (dirFd_ >= 0 && lockFd_ >= 0) RemoveServerFiles(dirFd_, uuid_);
    CloseFd(presenceFd_);
    CloseFd(frameFd_);
    CloseFd(lockFd_);
    CloseFd(dirFd_);
}

bool FrameServer::Announce() {
    Announcement a;
    a.info = {appName_, name_, uuid_, width_, height_};
    a.created = created_;
    return WriteAnnouncement(dirFd_, a);
}

bool FrameServer::SetName(const std::string& name) {
    name_ = name;
    return Announce();
}

bool FrameServer::Publish(const uint8_t* firstRow, std::ptrdiff_t rowStride, int width, int height) {
    if (!map_ || !firstRow || !SharedFrameFits(width, height)) return false;
    const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
    const uint64_t frame = latest_ + 1;
    const uint64_t slot = frame % kSlotCount;
    // Our own copy of the counter: what is in the file may have been touched.
    uint64_t& seq = seq_[slot];
    seq |= 1; // odd: being written
    uint8_t* base = map_;
    auto write = [&] {
        const uint64_t at = SlotHeaderOffset(slot);
        Counter<uint64_t>(base, at).store(seq, std::memory_order_relaxed);
        FenceRelease(); // the writes below are not seen before the mark
        const SlotHeader meta = {seq, frame, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
        std::memcpy(base + at + sizeof(uint64_t), reinterpret_cast<const uint8_t*>(&meta) + sizeof(uint64_t),
                    sizeof meta - sizeof(uint64_t));
        uint8_t* pixels = base + SlotPixelsOffset(slot);
        if (rowStride == static_cast<std::ptrdiff_t>(rowBytes)) {
            std::memcpy(pixels, firstRow, rowBytes * static_cast<uint64_t>(height));
        } else {
            for (int y = 0; y < height; ++y) std::memcpy(pixels + rowBytes * y, firstRow + rowStride * y, rowBytes);
        }
        StoreRelease<uint64_t>(base, at, seq + 1); // even: complete
        StoreRelease<uint64_t>(base, offsetof(FileHeader, latest), frame);
    };
    const bool ok = Guarded(write);
    seq += 1;
    if (!ok) return false;
    Notify(base, changes_);
    latest_ = frame;
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        Announce();
    }
    return true;
}

bool FrameServer::HasClients() {
    if (flock(presenceFd_, LOCK_EX | LOCK_NB) == 0) {
        flock(presenceFd_, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// ---- client ----

std::unique_ptr<FrameClient> FrameClient::Connect(const std::string& uuid, std::string& err) {
    if (!IsUuid(uuid)) {
        err = "not a server id";
        return nullptr;
    }
    const int dirFd = OpenSharingDirectory(false, err);
    if (dirFd < 0) return nullptr;
    std::unique_ptr<FrameClient> c(new FrameClient);
    c->lockFd_ = OpenPeerFile(dirFd, uuid + ".lock");
    c->frameFd_ = OpenPeerFile(dirFd, uuid + ".frames");
    close(dirFd);
    struct stat st = {};
    if (c->lockFd_ < 0 || c->frameFd_ < 0 || fstat(c->frameFd_, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < kPixelsOffset) {
        err = "no such server";
        return nullptr;
    }
    // Only what the file held when mapped; every offset is checked against it.
    c->mapBytes_ = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kFileBytes);
    void* map = mmap(nullptr, c->mapBytes_, PROT_READ, MAP_SHARED, c->frameFd_, 0);
    if (map == MAP_FAILED) {
        err = std::string("cannot map the server's frames: ") + std::strerror(errno);
        return nullptr;
    }
    c->map_ = static_cast<const uint8_t*>(map);
    if (!c->IsValid()) {
        err = "no such server";
        return nullptr;
    }
    return c;
}

FrameClient::~FrameClient() {
    if (map_) munmap(const_cast<uint8_t*>(map_), mapBytes_);
    CloseFd(frameFd_);
    CloseFd(lockFd_);
}

void FrameClient::TakePresence() {
    // Non-blocking: the server's probe holds the lock for an instant, and a
    // peer that holds it forever must not make us wait; we try again next call.
    if (!present_ && flock(frameFd_, LOCK_SH | LOCK_NB) == 0) present_ = true;
}

bool FrameClient::Alive() { return LockHeld(lockFd_); }

bool FrameClient::ReadHeader(uint64_t& latest) {
    FileHeader h = {};
    const uint8_t* base = map_;
    auto copy = [&] {
        // The fixed fields never change once the server has written them.
        std::memcpy(&h, base, offsetof(FileHeader, closed));
        h.closed = Counter<uint32_t>(base, offsetof(FileHeader, closed)).load(std::memory_order_acquire);
        std::memcpy(&h.slotBytes, base + offsetof(FileHeader, slotBytes), sizeof h.slotBytes);
        latest = LoadAcquire(base, offsetof(FileHeader, latest));
    };
    return Guarded(copy) && h.magic == kMagic && h.version == kVersion &&
           h.slotCount == static_cast<uint32_t>(kSlotCount) && h.slotBytes == kSlotBytes && h.closed == 0;
}

bool FrameClient::IsValid() {
    uint64_t latest = 0;
    if (!Alive() || !ReadHeader(latest)) return false;
    TakePresence();
    return true;
}

bool FrameClient::HasNewFrame() {
    uint64_t latest = 0;
    if (!Alive() || !ReadHeader(latest)) return false;
    TakePresence();
    return latest != 0 && latest != lastRead_;
}

bool FrameClient::LoadChanges(uint32_t& changes) {
    const uint8_t* base = map_;
    auto load = [&] {
        changes = Counter<uint32_t>(base, offsetof(FileHeader, changes)).load(std::memory_order_acquire);
    };
    return Guarded(load);
}

bool FrameClient::WaitForNewFrame(double seconds) {
    if (!(seconds >= 0 && seconds <= kMaxFrameWaitSeconds)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // The word is read before the frame number: a frame published after
        // the check has moved it, so the sleep below ends at once.
        uint32_t changes = 0;
        uint64_t latest = 0;
        if (!LoadChanges(changes) || !Alive() || !ReadHeader(latest)) return false;
        TakePresence();
        if (latest != 0 && latest != lastRead_) return true;
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // Bounded slices whatever the file holds: a peer that moves the word
        // without publishing costs us wake-ups, never more than our bound.
        FutexWait(map_ + offsetof(FileHeader, changes), changes, std::min(left, kFrameWaitLivenessSeconds));
    }
}

FrameClient::Read FrameClient::ReadNewest(std::vector<uint8_t>& pixels, int& width, int& height) {
    if (!Alive()) return Read::Failed;
    TakePresence();
    const uint8_t* base = map_;
    // A copy overtaken by the writer is retried with the newer frame; the
    // number of tries is bounded so that a peer cannot keep us here.
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint64_t latest = 0;
        if (!ReadHeader(latest)) return Read::Failed;
        if (latest == 0 || latest == lastRead_) return Read::NoNewFrame;
        const uint64_t slot = latest % kSlotCount;
        const uint64_t at = SlotHeaderOffset(slot);
        SlotHeader before = {};
        auto readMeta = [&] {
            before.seq = LoadAcquire(base, at);
            std::memcpy(&before.frame, base + at + sizeof(uint64_t), sizeof before - sizeof(uint64_t));
        };
        if (!Guarded(readMeta)) return Read::Failed;
        if ((before.seq & 1) != 0 || before.frame != latest) continue;
        if (before.width == 0 || before.height == 0 || before.width > kMaxSharedFrameDimension ||
            before.height > kMaxSharedFrameDimension)
            continue;
        const uint64_t bytes = uint64_t(before.width) * before.height * 4;
        // A frame our mapping cannot hold is refused before anything is allocated.
        struct stat st = {};
        const uint64_t end = SlotPixelsOffset(slot) + bytes;
        if (bytes > kMaxSharedFrameBytes || end > mapBytes_ || fstat(frameFd_, &st) != 0 ||
            end > static_cast<uint64_t>(st.st_size))
            return Read::Failed;
        pixels.resize(static_cast<size_t>(bytes)); // outside the guard: nothing to unwind there
        uint8_t* out = pixels.data();
        uint64_t after = 0;
        auto copy = [&] {
            std::memcpy(out, base + SlotPixelsOffset(slot), bytes);
            FenceAfterCopy();
            after = Counter<uint64_t>(base, at).load(std::memory_order_relaxed);
        };
        if (!Guarded(copy)) return Read::Failed;
        if (after != before.seq) continue;
        width = static_cast<int>(before.width);
        height = static_cast<int>(before.height);
        lastRead_ = latest;
        return Read::NewFrame;
    }
    return Read::Failed;
}

} // namespace Platform::os
