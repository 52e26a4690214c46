// Frame files: a server writes frames into three slots with pwrite, a client
// copies the newest complete one out with pread. Plain file I/O rather than
// shared mappings means a peer that truncates or rewrites the file can at
// worst make a read come up short or fail its checks; it can never fault the
// reading process or steer it outside its own buffers.
#include "platform/os/sharing/FrameFileLayout.h"
#include "platform/os/sharing/FrameSharing.h"
#include "platform/os/sharing/SharingFiles.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Platform::os {

using namespace frame_file;
using namespace sharing_files;

namespace {

bool WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// All `size` bytes or false: a short file is a broken file.
bool ReadAt(int fd, void* data, size_t size, uint64_t offset) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Writes `rows` rows of `rowBytes` each, taken `stride` apart, to consecutive
// file positions; rows are gathered in batches so the kernel copies straight
// from the caller's memory.
bool WriteRows(int fd, const uint8_t* first, std::ptrdiff_t stride, size_t rowBytes, int rows, uint64_t offset) {
    if (stride == static_cast<std::ptrdiff_t>(rowBytes)) return WriteAt(fd, first, rowBytes * rows, offset);
    constexpr int kBatch = 256;
    iovec iov[kBatch];
    for (int y = 0; y < rows;) {
        const int count = std::min(kBatch, rows - y);
        for (int i = 0; i < count; ++i) {
            iov[i].iov_base = const_cast<uint8_t*>(first + (y + i) * stride);
            iov[i].iov_len = rowBytes;
        }
        const size_t want = rowBytes * static_cast<size_t>(count);
        ssize_t n;
        do n = pwritev(fd, iov, count, static_cast<off_t>(offset));
        while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        if (static_cast<size_t>(n) != want) {
            // Finish a short write row by row from where it stopped.
            size_t done = static_cast<size_t>(n);
            for (int i = static_cast<int>(done / rowBytes); i < count; ++i) {
                const size_t skip = done > i * rowBytes ? done - i * rowBytes : 0;
                if (!WriteAt(fd, first + (y + i) * stride + skip, rowBytes - skip, offset + i * rowBytes + skip))
                    return false;
            }
        }
        offset += want;
        y += count;
    }
    return true;
}

bool ReadHeader(int fd, FileHeader& h) {
    return ReadAt(fd, &h, sizeof h, 0) && h.magic == kMagic && h.version == kVersion &&
           h.slotCount == static_cast<uint32_t>(kSlotCount) && h.slotBytes == kSlotBytes;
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
    s->lockFd_ = openat(s->dirFd_, (s->uuid_ + ".lock").c_str(), O_WRONLY | create, 0600);
    if (s->lockFd_ < 0 || flock(s->lockFd_, LOCK_EX | LOCK_NB) != 0) {
        err = std::string("cannot create the server's lock file: ") + std::strerror(errno);
        return nullptr;
    }
    s->frameFd_ = openat(s->dirFd_, (s->uuid_ + ".frames").c_str(), O_RDWR | create, 0600);
    FileHeader h = {kMagic, kVersion, kSlotCount, 0, kSlotBytes, 0};
    if (s->frameFd_ < 0 || !WriteAt(s->frameFd_, &h, sizeof h, 0)) {
        err = std::string("cannot create the server's frame file: ") + std::strerror(errno);
        return nullptr;
    }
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
    if (frameFd_ >= 0) {
        const uint32_t closed = 1;
        WriteAt(frameFd_, &closed, sizeof closed, offsetof(FileHeader, closed));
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
    if (!firstRow || width <= 0 || height <= 0 || width > kMaxSharedFrameDimension ||
        height > kMaxSharedFrameDimension)
        return false;
    const uint64_t rowBytes = static_cast<uint64_t>(width) * 4;
    if (rowBytes * static_cast<uint64_t>(height) > kMaxSharedFrameBytes) return false;
    const uint64_t frame = latest_ + 1;
    const uint64_t slot = frame % kSlotCount;
    // Our own copy of the counter: what is in the file may have been touched.
    uint64_t& seq = seq_[slot];
    seq |= 1; // odd: being written
    SlotHeader sh = {seq, frame, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    bool ok = WriteAt(frameFd_, &sh, sizeof sh, SlotHeaderOffset(slot));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ok = ok && WriteRows(frameFd_, firstRow, rowStride, rowBytes, height, SlotPixelsOffset(slot));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    seq += 1; // even: complete
    ok = ok && WriteAt(frameFd_, &seq, sizeof seq, SlotHeaderOffset(slot));
    if (!ok) return false;
    ok = WriteAt(frameFd_, &frame, sizeof frame, offsetof(FileHeader, latest));
    if (!ok) return false;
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
    if (c->lockFd_ < 0 || c->frameFd_ < 0 || !c->IsValid()) {
        err = "no such server";
        return nullptr;
    }
    return c;
}

FrameClient::~FrameClient() {
    CloseFd(frameFd_);
    CloseFd(lockFd_);
}

void FrameClient::TakePresence() {
    // Non-blocking: the server's probe holds the lock for an instant, and a
    // peer that holds it forever must not make us wait; we try again next call.
    if (!present_ && flock(frameFd_, LOCK_SH | LOCK_NB) == 0) present_ = true;
}

bool FrameClient::Alive() { return LockHeld(lockFd_); }

bool FrameClient::IsValid() {
    if (!Alive()) return false;
    FileHeader h;
    if (!ReadHeader(frameFd_, h) || h.closed != 0) return false;
    TakePresence();
    return true;
}

bool FrameClient::HasNewFrame() {
    FileHeader h;
    if (!Alive() || !ReadHeader(frameFd_, h) || h.closed != 0) return false;
    TakePresence();
    return h.latest != 0 && h.latest != lastRead_;
}

FrameClient::Read FrameClient::ReadNewest(std::vector<uint8_t>& pixels, int& width, int& height) {
    if (!Alive()) return Read::Failed;
    TakePresence();
    // A copy overtaken by the writer is retried with the newer frame; the
    // number of tries is bounded so that a peer cannot keep us here.
    for (int attempt = 0; attempt < 8; ++attempt) {
        FileHeader h;
        if (!ReadHeader(frameFd_, h) || h.closed != 0) return Read::Failed;
        if (h.latest == 0 || h.latest == lastRead_) return Read::NoNewFrame;
        const uint64_t slot = h.latest % kSlotCount;
        SlotHeader before;
        if (!ReadAt(frameFd_, &before, sizeof before, SlotHeaderOffset(slot))) return Read::Failed;
        if ((before.seq & 1) != 0 || before.frame != h.latest) continue;
        if (before.width == 0 || before.height == 0 || before.width > kMaxSharedFrameDimension ||
            before.height > kMaxSharedFrameDimension)
            continue;
        const uint64_t bytes = uint64_t(before.width) * before.height * 4;
        if (bytes > kMaxSharedFrameBytes) continue;
        // A frame the file cannot hold is refused before anything is allocated.
        struct stat st = {};
        if (fstat(frameFd_, &st) != 0 || uint64_t(st.st_size) < SlotPixelsOffset(slot) + bytes) return Read::Failed;
        pixels.resize(static_cast<size_t>(bytes));
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!ReadAt(frameFd_, pixels.data(), static_cast<size_t>(bytes), SlotPixelsOffset(slot))) return Read::Failed;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint64_t after = 0;
        if (!ReadAt(frameFd_, &after, sizeof after, SlotHeaderOffset(slot))) return Read::Failed;
        if (after != before.seq) continue;
        width = static_cast<int>(before.width);
        height = static_cast<int>(before.height);
        lastRead_ = h.latest;
        return Read::NewFrame;
    }
    return Read::Failed;
}

} // namespace Platform::os
