#include "tests/camera/FakeV4l2.h"

#include "platform/os/camera/V4l2Camera.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace Platform::test {
namespace {

constexpr uint32_t kBufferCount = 4;
constexpr uint32_t kOffsetStep = 1u << 24;

struct NodeState {
    FakeNodeSpec spec;
    FakeV4l2::Format format;
    uint32_t sizeImage = 0;
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;
    std::deque<FakeDequeue> script;
    bool streaming = false;
};

struct Fake {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NodeState> nodes;
    std::map<int, size_t> fds; // descriptor -> node
    int nextFd = 100;
    std::vector<std::string> opened;
    int mapped = 0;
};
Fake gFake;

int Fail(int error) {
    errno = error;
    return -1;
}

void CopyText(__u8* dst, size_t size, const std::string& text) {
    std::memset(dst, 0, size);
    std::memcpy(dst, text.data(), std::min(size - 1, text.size()));
}

const FakeFormat* FindFormat(const NodeState& n, uint32_t fourcc) {
    for (const FakeFormat& f : n.spec.formats)
        if (f.fourcc == fourcc) return &f;
    return nullptr;
}

void SetFormat(NodeState& n, uint32_t fourcc, int w, int h) {
    int bpl = 0;
    uint64_t image = uint64_t(w) * h * 2;
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV: bpl = w * 2 + n.spec.rowPadding; image = uint64_t(bpl) * h; break;
    case V4L2_PIX_FMT_NV12: bpl = w + n.spec.rowPadding; image = uint64_t(bpl) * h * 3 / 2; break;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24: bpl = w * 3 + n.spec.rowPadding; image = uint64_t(bpl) * h; break;
    default: break; // compressed: no row length
    }
    n.format = {fourcc, w, h, bpl};
    n.sizeImage = uint32_t(std::max<uint64_t>(image, 4096));
}

int Ioctl(NodeState& n, unsigned long request, void* arg) {
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        CopyText(cap->driver, sizeof cap->driver, "fake");
        CopyText(cap->card, sizeof cap->card, n.spec.card);
        CopyText(cap->bus_info, sizeof cap->bus_info, n.spec.bus);
        cap->device_caps = n.spec.caps;
        cap->capabilities = n.spec.caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= n.spec.formats.size()) return Fail(EINVAL);
        d->pixelformat = n.spec.formats[d->index].fourcc;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* fs = static_cast<v4l2_frmsizeenum*>(arg);
        const FakeFormat* f = FindFormat(n, fs->pixel_format);
        if (!f || fs->index >= f->sizes.size()) return Fail(EINVAL);
        fs->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        fs->discrete.width = uint32_t(f->sizes[fs->index].first);
        fs->discrete.height = uint32_t(f->sizes[fs->index].second);
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
        if (request == VIDIOC_S_FMT) {
            if (n.streaming || !n.buffers.empty()) return Fail(EBUSY);
            const FakeFormat* f = FindFormat(n, fmt->fmt.pix.pixelformat);
            const std::pair<int, int> size{int(fmt->fmt.pix.width), int(fmt->fmt.pix.height)};
            if (!f || std::find(f->sizes.begin(), f->sizes.end(), size) == f->sizes.end()) return Fail(EINVAL);
            SetFormat(n, f->fourcc, size.first, size.second);
        }
        fmt->fmt.pix.pixelformat = n.format.fourcc;
        fmt->fmt.pix.width = uint32_t(n.format.width);
        fmt->fmt.pix.height = uint32_t(n.format.height);
        fmt->fmt.pix.bytesperline = uint32_t(n.format.bytesPerLine);
        fmt->fmt.pix.sizeimage = n.sizeImage;
        fmt->fmt.pix.field = V4L2_FIELD_NONE;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        if (req->memory != V4L2_MEMORY_MMAP || n.streaming) return Fail(EINVAL);
        n.buffers.clear();
        n.queued.clear();
        if (req->count == 0) return 0;
        req->count = kBufferCount;
        n.buffers.assign(kBufferCount, std::vector<uint8_t>(n.sizeImage));
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= n.buffers.size()) return Fail(EINVAL);
        b->length = uint32_t(n.buffers[b->index].size());
        b->m.offset = b->index * kOffsetStep;
        if (request == VIDIOC_QBUF) n.queued.push_back(b->index);
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (!n.streaming || n.script.empty()) return Fail(EAGAIN);
        FakeDequeue event = std::move(n.script.front());
        n.script.pop_front();
        if (event.kind == FakeDequeue::Error) return Fail(event.error);
        if (event.kind == FakeDequeue::BadIndex) {
            b->index = kBufferCount + 3;
            b->bytesused = 16;
            return 0;
        }
        if (n.queued.empty()) return Fail(EAGAIN);
        const uint32_t index = n.queued.front();
        n.queued.pop_front();
        std::vector<uint8_t>& buffer = n.buffers[index];
        b->index = index;
        b->flags = 0;
        if (event.kind == FakeDequeue::Oversize) {
            b->bytesused = uint32_t(buffer.size() + 4096);
        } else {
            const size_t count = std::min(buffer.size(), event.bytes.size());
            std::memcpy(buffer.data(), event.bytes.data(), count);
            b->bytesused = uint32_t(count);
        }
        return 0;
    }
    case VIDIOC_STREAMON:
        if (n.spec.streamOnErrno) return Fail(n.spec.streamOnErrno);
        if (n.buffers.empty()) return Fail(EINVAL);
        n.streaming = true;
        return 0;
    case VIDIOC_STREAMOFF:
        n.streaming = false;
        n.queued.clear(); // every buffer back on the application's side
        return 0;
    default: return Fail(ENOTTY);
    }
}

NodeState* NodeOf(int fd) {
    auto it = gFake.fds.find(fd);
    return it == gFake.fds.end() ? nullptr : &gFake.nodes[it->second];
}

const os::V4l2SystemCalls kFakeCalls = {
    [](const char* path, int) {
        std::lock_guard<std::mutex> lock(gFake.mutex);
        gFake.opened.push_back(path);
        for (size_t i = 0; i < gFake.nodes.size(); ++i) {
            if (gFake.nodes[i].spec.path != path) continue;
            if (gFake.nodes[i].spec.openErrno) return Fail(gFake.nodes[i].spec.openErrno);
            gFake.fds[gFake.nextFd] = i;
            return gFake.nextFd++;
        }
        return Fail(ENOENT);
    },
    [](int fd) {
        std::lock_guard<std::mutex> lock(gFake.mutex);
        return gFake.fds.erase(fd) ? 0 : Fail(EBADF);
    },
    [](int fd, unsigned long request, void* arg) {
        std::lock_guard<std::mutex> lock(gFake.mutex);
        NodeState* n = NodeOf(fd);
        return n ? Ioctl(*n, request, arg) : Fail(EBADF);
    },
    [](void*, size_t length, int, int, int fd, off_t offset) -> void* {
        std::lock_guard<std::mutex> lock(gFake.mutex);
        NodeState* n = NodeOf(fd);
        const size_t index = size_t(offset) / kOffsetStep;
        if (!n || index >= n->buffers.size() || length > n->buffers[index].size()) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        ++gFake.mapped;
        return n->buffers[index].data();
    },
    [](void*, size_t) {
        std::lock_guard<std::mutex> lock(gFake.mutex);
        --gFake.mapped;
        return 0;
    },
    [](pollfd* fds, unsigned long, int timeoutMs) {
        std::unique_lock<std::mutex> lock(gFake.mutex);
        auto pending = [&] {
            NodeState* n = NodeOf(fds[0].fd);
            return n && n->streaming && !n->script.empty();
        };
        fds[0].revents = 0;
        if (!gFake.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pending)) return 0;
        fds[0].revents = POLLIN;
        return 1;
    },
    [] {
        std::lock_guard<std::mutex> lock(gFake.mutex);
        std::vector<std::string> paths;
        for (const NodeState& n : gFake.nodes) paths.push_back(n.spec.path);
        return paths;
    },
};

} // namespace

uint32_t CaptureCaps() { return V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING; }

FakeV4l2::FakeV4l2() { os::V4l2SetSystemCalls(&kFakeCalls); }

FakeV4l2::~FakeV4l2() {
    os::V4l2SetSystemCalls(nullptr);
    std::lock_guard<std::mutex> lock(gFake.mutex);
    gFake.nodes.clear();
    gFake.fds.clear();
    gFake.opened.clear();
    gFake.mapped = 0;
}

void FakeV4l2::SetNodes(const std::vector<FakeNodeSpec>& nodes) {
    std::lock_guard<std::mutex> lock(gFake.mutex);
    gFake.nodes.clear();
    for (const FakeNodeSpec& spec : nodes) {
        NodeState n;
        n.spec = spec;
        if (!spec.formats.empty() && !spec.formats[0].sizes.empty())
            SetFormat(n, spec.formats[0].fourcc, spec.formats[0].sizes[0].first, spec.formats[0].sizes[0].second);
        gFake.nodes.push_back(std::move(n));
    }
}

void FakeV4l2::Queue(const std::string& path, FakeDequeue event) {
    std::lock_guard<std::mutex> lock(gFake.mutex);
    for (NodeState& n : gFake.nodes)
        if (n.spec.path == path) n.script.push_back(std::move(event));
    gFake.changed.notify_all();
}

std::vector<std::string> FakeV4l2::Opened() {
    std::lock_guard<std::mutex> lock(gFake.mutex);
    return gFake.opened;
}

int FakeV4l2::OpenDescriptors() {
    std::lock_guard<std::mutex> lock(gFake.mutex);
    return int(gFake.fds.size());
}

int FakeV4l2::MappedBuffers() {
    std::lock_guard<std::mutex> lock(gFake.mutex);
    return gFake.mapped;
}

FakeV4l2::Format FakeV4l2::CurrentFormat(const std::string& path) {
    std::lock_guard<std::mutex> lock(gFake.mutex);
    for (const NodeState& n : gFake.nodes)
        if (n.spec.path == path) return n.format;
    return {};
}

} // namespace Platform::test
