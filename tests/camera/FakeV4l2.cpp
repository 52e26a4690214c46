/*
 * Answers the camera backend's system calls from memory, with scripted nodes in place of the
 * kernel. The table's lambdas capture nothing, so all state sits in one global behind one mutex.
 * Open ties a descriptor to a node, the ioctl handler negotiates a format and allocates buffers,
 * and mmap hands these out as pointers into the fake's own vectors. Queue adds an event to a
 * node's script and wakes a waiting poll; a dequeue takes the oldest event and copies a frame into
 * the oldest queued buffer. Nodes must be set before they are opened, because descriptors refer to
 * them by position.
 */
#include "tests/camera/FakeV4l2.h"

#include "platform/os/camera/V4l2Camera.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>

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

// Granted for every non-zero VIDIOC_REQBUFS, whatever number was asked for.
constexpr uint32_t kBufferCount = 4;
// An mmap offset is only a code for buffer and plane: (buffer * 2 + plane) * 2^24, so buffer 2,
// plane 1 gets 5 * 2^24. The largest, 7 * 2^24, still fits 32 bits.
constexpr uint32_t kOffsetStep = 1u << 24;
constexpr uint32_t kPlanesPerBuffer = 2; // offsets leave room for two planes a buffer

// What the test described, plus what the backend negotiated on top. planeBytes and planeRowBytes
// have one entry per plane and change together in SetFormat.
struct NodeState {
    FakeNodeSpec described;
    FakeV4l2::Format format;
    std::vector<uint32_t> planeBytes;    // size of each plane
    std::vector<uint32_t> planeRowBytes; // row length of each plane
    std::pair<uint32_t, uint32_t> interval{0, 0};
    // Mapped pointers lead straight into these vectors, so they must not be resized while mapped;
    // VIDIOC_REQBUFS and SetNodes free them.
    std::vector<std::vector<std::vector<uint8_t>>> buffers; // buffer, plane
    std::deque<uint32_t> queued;
    std::deque<FakeDequeue> script;
    bool streaming = false;
};

struct Fake {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NodeState> nodes;
    std::map<int, size_t> fds; // descriptor -> node
    // Not reset between fixtures, so a descriptor left over from an earlier test doesn't come to
    // name a new node.
    int nextFd = 100;
    std::vector<std::string> opened;
    int mapped = 0;
};
Fake gFake;

int Fail(int error) {
    errno = error;
    return -1;
}

// Cuts the text so that a zero byte always remains: a 32-byte field keeps at most 31 characters.
void CopyText(__u8* dst, size_t size, const std::string& text) {
    std::memset(dst, 0, size);
    std::memcpy(dst, text.data(), std::min(size - 1, text.size()));
}

const FakeFormat* FindFormat(const NodeState& n, uint32_t fourcc) {
    for (const FakeFormat& f : n.described.formats)
        if (f.fourcc == fourcc) return &f;
    return nullptr;
}

// A node with both capture bits counts as single-planar. The answer decides the buffer type that
// requests must carry and which member of the V4L2 unions is used.
bool Multiplanar(const NodeState& n) {
    return (n.described.caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) && !(n.described.caps & V4L2_CAP_VIDEO_CAPTURE);
}

uint32_t TypeOf(const NodeState& n) {
    return Multiplanar(n) ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

// Sets the current format and derives its sizes. 640x480 without padding gives YUYV rows of 1280
// bytes and 614400 in all; NV12 has rows of 640 and 460800 in all, and NV12M splits the same data
// into planes of 307200 and 153600.
void SetFormat(NodeState& n, uint32_t fourcc, int w, int h) {
    int bpl = 0;
    // This value stands for compressed formats, which have no row length. The multiplication is
    // 64-bit so that large sizes don't overflow an int.
    uint64_t image = uint64_t(w) * h * 2;
    n.planeRowBytes.clear();
    n.planeBytes.clear();
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: bpl = w * 2 + n.described.rowPadding; image = uint64_t(bpl) * h; break;
    case V4L2_PIX_FMT_NV12: bpl = w + n.described.rowPadding; image = uint64_t(bpl) * h * 3 / 2; break;
    case V4L2_PIX_FMT_NV12M:
        bpl = w + n.described.rowPadding;
        image = uint64_t(bpl) * h;
        n.planeRowBytes = {uint32_t(bpl), uint32_t(bpl)};
        // Planes are at least 4096 bytes: at 2x2 the 4 and 2 bytes needed become 4096 each.
        n.planeBytes = {uint32_t(std::max<uint64_t>(image, 4096)), uint32_t(std::max<uint64_t>(image / 2, 4096))};
        break;
    // The two chroma planes each have h/2 rows of bpl/2 bytes, together h rows of bpl/2.
    case V4L2_PIX_FMT_YUV420: bpl = w + n.described.rowPadding; image = uint64_t(bpl) * h + uint64_t(bpl / 2) * h; break;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24: bpl = w * 3 + n.described.rowPadding; image = uint64_t(bpl) * h; break;
    default: break; // compressed: no row length
    }
    n.format = {fourcc, w, h, bpl};
    if (n.planeBytes.empty()) {
        n.planeRowBytes = {uint32_t(bpl)};
        n.planeBytes = {uint32_t(std::max<uint64_t>(image, 4096))};
    }
}

// Exact matches only: asking for 641x480 when 640x480 is offered fails in VIDIOC_S_FMT instead of
// being adjusted.
bool Offers(const NodeState& n, uint32_t fourcc, int w, int h) {
    const FakeFormat* f = FindFormat(n, fourcc);
    return f && std::find(f->sizes.begin(), f->sizes.end(), std::pair<int, int>{w, h}) != f->sizes.end();
}

// Runs with gFake.mutex held by the caller, so it must neither lock nor wait. An unknown request
// fails with ENOTTY, as from a driver without it.
int Ioctl(NodeState& n, unsigned long request, void* arg) {
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        CopyText(cap->driver, sizeof cap->driver, "fake");
        CopyText(cap->card, sizeof cap->card, n.described.card);
        CopyText(cap->bus_info, sizeof cap->bus_info, n.described.bus);
        cap->device_caps = n.described.caps;
        cap->capabilities = n.described.caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last entry is how V4L2 enumerations end; the sizes and intervals below
        // do the same.
        if (d->type != TypeOf(n) || d->index >= n.described.formats.size()) return Fail(EINVAL);
        d->pixelformat = n.described.formats[d->index].fourcc;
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
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        if (!Offers(n, iv->pixel_format, int(iv->width), int(iv->height)) || iv->index >= n.described.intervals.size())
            return Fail(EINVAL);
        iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        iv->discrete = {n.described.intervals[iv->index].first, n.described.intervals[iv->index].second};
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* parm = static_cast<v4l2_streamparm*>(arg);
        if (parm->type != TypeOf(n)) return Fail(EINVAL);
        if (n.described.intervals.empty()) return Fail(ENOTTY);
        if (request == VIDIOC_S_PARM) {
            if (n.streaming) return Fail(EBUSY);
            // The interval is stored as requested, without matching it to the described list, so
            // FrameInterval shows exactly what the backend asked for.
            n.interval = {parm->parm.capture.timeperframe.numerator, parm->parm.capture.timeperframe.denominator};
        }
        // The reply overwrites the request in the same union, so the request has to be read out
        // before this wipe.
        std::memset(&parm->parm, 0, sizeof parm->parm);
        parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm->parm.capture.timeperframe = {n.interval.first, n.interval.second};
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        if (fmt->type != TypeOf(n)) return Fail(EINVAL);
        const bool planar = Multiplanar(n);
        if (request == VIDIOC_S_FMT) {
            // Buffers were sized for the current format, so it stays fixed until they are freed
            // with a count of 0.
            if (n.streaming || !n.buffers.empty()) return Fail(EBUSY);
            const uint32_t fourcc = planar ? fmt->fmt.pix_mp.pixelformat : fmt->fmt.pix.pixelformat;
            const int w = int(planar ? fmt->fmt.pix_mp.width : fmt->fmt.pix.width);
            const int h = int(planar ? fmt->fmt.pix_mp.height : fmt->fmt.pix.height);
            if (!Offers(n, fourcc, w, h)) return Fail(EINVAL);
            SetFormat(n, fourcc, w, h);
        }
        std::memset(&fmt->fmt, 0, sizeof fmt->fmt);
        if (planar) {
            v4l2_pix_format_mplane& mp = fmt->fmt.pix_mp;
            mp.pixelformat = n.format.fourcc;
            mp.width = uint32_t(n.format.width);
            mp.height = uint32_t(n.format.height);
            mp.field = V4L2_FIELD_NONE;
            mp.num_planes = uint8_t(n.planeBytes.size());
            for (size_t i = 0; i < n.planeBytes.size(); ++i) {
                mp.plane_fmt[i].bytesperline = n.planeRowBytes[i];
                mp.plane_fmt[i].sizeimage = n.planeBytes[i];
            }
            mp.colorspace = n.described.colorspace;
            mp.ycbcr_enc = uint8_t(n.described.ycbcrEncoding);
            mp.quantization = uint8_t(n.described.quantization);
        } else {
            v4l2_pix_format& pix = fmt->fmt.pix;
            pix.pixelformat = n.format.fourcc;
            pix.width = uint32_t(n.format.width);
            pix.height = uint32_t(n.format.height);
            pix.bytesperline = uint32_t(n.format.bytesPerLine);
            pix.sizeimage = n.planeBytes[0];
            pix.field = V4L2_FIELD_NONE;
            pix.colorspace = n.described.colorspace;
            // Marks the extended fields, here ycbcr_enc and quantization, as valid.
            pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
            pix.ycbcr_enc = n.described.ycbcrEncoding;
            pix.quantization = n.described.quantization;
        }
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        if (req->type != TypeOf(n) || req->memory != V4L2_MEMORY_MMAP || n.streaming) return Fail(EINVAL);
        // An accepted request drops the old buffers first; a count of 0 stops there and so just
        // frees them.
        n.buffers.clear();
        n.queued.clear();
        if (req->count == 0) return 0;
        req->count = kBufferCount;
        n.buffers.assign(kBufferCount, {});
        for (auto& b : n.buffers)
            for (uint32_t bytes : n.planeBytes) b.emplace_back(bytes);
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->type != TypeOf(n) || b->index >= n.buffers.size()) return Fail(EINVAL);
        const auto& planes = n.buffers[b->index];
        if (Multiplanar(n)) {
            if (!b->m.planes || b->length < planes.size()) return Fail(EINVAL);
            for (size_t p = 0; p < planes.size(); ++p) {
                b->m.planes[p].length = uint32_t(planes[p].size());
                b->m.planes[p].m.mem_offset = uint32_t((b->index * kPlanesPerBuffer + p) * kOffsetStep);
            }
            b->length = uint32_t(planes.size());
        } else {
            b->length = uint32_t(planes[0].size());
            b->m.offset = b->index * kPlanesPerBuffer * kOffsetStep;
        }
        // Both requests report length and offset; only VIDIOC_QBUF gives the buffer to the driver.
        if (request == VIDIOC_QBUF) n.queued.push_back(b->index);
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->type != TypeOf(n)) return Fail(EINVAL);
        if (!n.streaming || n.script.empty()) return Fail(EAGAIN);
        // The event is used up whatever follows: an error or bad index leaves the queued buffers
        // alone, and a frame with no buffer queued is gone and answered with EAGAIN.
        FakeDequeue event = std::move(n.script.front());
        n.script.pop_front();
        if (event.kind == FakeDequeue::Error) return Fail(event.error);
        const bool planar = Multiplanar(n);
        if (planar && (!b->m.planes || b->length < n.planeBytes.size())) return Fail(EINVAL);
        if (event.kind == FakeDequeue::BadIndex) {
            // 4 + 3 = 7, beyond the valid indices 0 to 3.
            b->index = kBufferCount + 3;
            if (planar) b->m.planes[0].bytesused = 16;
            else b->bytesused = 16;
            return 0;
        }
        if (n.queued.empty()) return Fail(EAGAIN);
        const uint32_t index = n.queued.front();
        n.queued.pop_front();
        auto& planes = n.buffers[index];
        b->index = index;
        b->flags = 0;
        const std::vector<uint8_t>* contents[2] = {&event.bytes, &event.second};
        for (size_t p = 0; p < planes.size(); ++p) {
            uint32_t used;
            if (event.kind == FakeDequeue::Oversize) {
                // Claims 4096 bytes more than the plane holds and writes nothing: a plane of
                // 614400 is reported as 618496.
                used = uint32_t(planes[p].size() + 4096);
            } else {
                const std::vector<uint8_t>& bytes = *contents[std::min<size_t>(p, 1)];
                // Longer contents are cut to the plane; shorter ones leave old bytes behind them,
                // and bytesused covers only what was copied.
                const size_t count = std::min(planes[p].size(), bytes.size());
                std::memcpy(planes[p].data(), bytes.data(), count);
                used = uint32_t(count);
            }
            if (planar) {
                b->m.planes[p].bytesused = used;
                b->m.planes[p].data_offset = 0;
                b->m.planes[p].length = uint32_t(planes[p].size());
            } else {
                b->bytesused = used;
            }
        }
        if (planar) b->length = uint32_t(planes.size());
        return 0;
    }
    case VIDIOC_STREAMON:
        if (n.described.streamOnErrno) return Fail(n.described.streamOnErrno);
        if (n.buffers.empty()) return Fail(EINVAL);
        n.streaming = true;
        return 0;
    case VIDIOC_STREAMOFF:
        // Script and buffers stay, so events not yet dequeued can still be delivered after the
        // next start.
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
        // Recorded before the lookup, so failed opens appear in Opened as well.
        gFake.opened.push_back(path);
        for (size_t i = 0; i < gFake.nodes.size(); ++i) {
            if (gFake.nodes[i].described.path != path) continue;
            if (gFake.nodes[i].described.openErrno) return Fail(gFake.nodes[i].described.openErrno);
            gFake.fds[gFake.nextFd] = i;
            return gFake.nextFd++;
        }
        return Fail(ENOENT);
    },
    [](int fd) {
        std::lock_guard<std::mutex> lock(gFake.mutex);
        // Closing drops only the descriptor; the node keeps its format, buffers and streaming
        // state.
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
        // Undoes the offset code from VIDIOC_QUERYBUF: 5 * 2^24 gives 5, then 5 / 2 = buffer 2 and
        // 5 % 2 = plane 1.
        const size_t index = size_t(offset) / kOffsetStep / kPlanesPerBuffer;
        const size_t plane = size_t(offset) / kOffsetStep % kPlanesPerBuffer;
        if (!n || index >= n->buffers.size() || plane >= n->buffers[index].size() ||
            length > n->buffers[index][plane].size()) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        ++gFake.mapped;
        return n->buffers[index][plane].data();
    },
    [](void*, size_t) {
        std::lock_guard<std::mutex> lock(gFake.mutex);
        // Counts calls without looking at the address; with two planes a buffer, four buffers make
        // eight mappings.
        --gFake.mapped;
        return 0;
    },
    [](pollfd* fds, unsigned long, int timeoutMs) {
        std::unique_lock<std::mutex> lock(gFake.mutex);
        // Looks the node up at each wake-up, since the descriptor may have been closed during the
        // wait. Error events count too; the dequeue reports them.
        auto pending = [&] {
            NodeState* n = NodeOf(fds[0].fd);
            return n && n->streaming && !n->script.empty();
        };
        fds[0].revents = 0;
        // Waiting releases the mutex, which lets Queue add an event. The condition is tested
        // first, so events scripted before streaming began are noticed without a new signal.
        if (!gFake.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pending)) return 0;
        fds[0].revents = POLLIN;
        return 1;
    },
    [] {
        std::lock_guard<std::mutex> lock(gFake.mutex);
        std::vector<std::string> paths;
        for (const NodeState& n : gFake.nodes) paths.push_back(n.described.path);
        return paths;
    },
    [](const char* path, struct stat* info) {
        std::lock_guard<std::mutex> lock(gFake.mutex);
        for (const NodeState& n : gFake.nodes) {
            if (n.described.path != path) continue;
            *info = {};
            info->st_mode = S_IFCHR | n.described.mode;
            info->st_gid = n.described.gid;
            return 0;
        }
        return Fail(ENOENT);
    },
};

} // namespace

uint32_t CaptureCaps() { return V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING; }

uint32_t MultiplanarCaps() { return V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING; }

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
    // Also discards the formats, scripts and buffers of the previous nodes, while open descriptors
    // stay in the map; call it with no node open.
    gFake.nodes.clear();
    for (const FakeNodeSpec& wanted : nodes) {
        NodeState n;
        n.described = wanted;
        // A driver has a current format before any VIDIOC_S_FMT; here it is the first size of the
        // first format.
        if (!wanted.formats.empty() && !wanted.formats[0].sizes.empty())
            SetFormat(n, wanted.formats[0].fourcc, wanted.formats[0].sizes[0].first, wanted.formats[0].sizes[0].second);
        gFake.nodes.push_back(std::move(n));
    }
}

void FakeV4l2::Queue(const std::string& path, FakeDequeue event) {
    std::lock_guard<std::mutex> lock(gFake.mutex);
    for (NodeState& n : gFake.nodes)
        if (n.described.path == path) n.script.push_back(std::move(event));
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

std::pair<uint32_t, uint32_t> FakeV4l2::FrameInterval(const std::string& path) {
    std::lock_guard<std::mutex> lock(gFake.mutex);
    for (const NodeState& n : gFake.nodes)
        if (n.described.path == path) return n.interval;
    return {};
}

// Holds the first described size before any VIDIOC_S_FMT; an unknown path gives all zeros.
FakeV4l2::Format FakeV4l2::CurrentFormat(const std::string& path) {
    std::lock_guard<std::mutex> lock(gFake.mutex);
    for (const NodeState& n : gFake.nodes)
        if (n.described.path == path) return n.format;
    return {};
}

} // namespace Platform::test
