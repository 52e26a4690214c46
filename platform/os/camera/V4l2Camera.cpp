// Cameras through V4L2 with memory-mapped streaming. YUYV, NV12, RGB24 and
// BGR24 frames are converted with libswscale, MJPEG frames decoded with
// libavcodec first. Every system call goes through V4l2SystemCalls.
#include "platform/os/camera/V4l2Camera.h"
#include "platform/os/camera/CaptureDriver.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

namespace Platform::os {
namespace {

std::atomic<const V4l2SystemCalls*> gCalls{nullptr};

const V4l2SystemCalls& Calls() {
    const V4l2SystemCalls* c = gCalls.load();
    return c ? *c : V4l2RealSystemCalls();
}

std::string SystemError(int code) {
    char buf[256];
    return strerror_r(code, buf, sizeof buf);
}

int Ioctl(const V4l2SystemCalls& sys, int fd, unsigned long request, void* arg) {
    int rc;
    do rc = sys.ioctl(fd, request, arg);
    while (rc < 0 && errno == EINTR);
    return rc;
}

struct PixelFormat {
    uint32_t fourcc;
    const char* name;
    AVPixelFormat av;   // AV_PIX_FMT_NONE: compressed
    int lumaBytes;      // bytes per pixel of the first plane
};

// In order of preference among uncompressed formats.
constexpr PixelFormat kFormats[] = {
    {V4L2_PIX_FMT_YUYV, "YUYV", AV_PIX_FMT_YUYV422, 2}, {V4L2_PIX_FMT_NV12, "NV12", AV_PIX_FMT_NV12, 1},
    {V4L2_PIX_FMT_RGB24, "RGB3", AV_PIX_FMT_RGB24, 3},  {V4L2_PIX_FMT_BGR24, "BGR3", AV_PIX_FMT_BGR24, 3},
    {V4L2_PIX_FMT_MJPEG, "MJPG", AV_PIX_FMT_NONE, 0},
};

const PixelFormat* FindFormat(uint32_t fourcc) {
    for (const PixelFormat& f : kFormats)
        if (f.fourcc == fourcc) return &f;
    return nullptr;
}

template <size_t N> std::string Text(const __u8 (&bytes)[N]) {
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), N));
}

bool Plausible(uint32_t width, uint32_t height) {
    return width > 0 && height > 0 && width <= kCaptureMaxDimension && height <= kCaptureMaxDimension;
}

struct NodeFormat {
    uint32_t fourcc = 0;
    std::vector<CaptureFrameSize> sizes;
};

struct Node {
    std::string path;
    std::string identity; // bus and card
    std::string id;       // identity, numbered when two nodes share it
    std::string name;
    uint32_t caps = 0;
    std::vector<NodeFormat> formats;
};

std::vector<CaptureFrameSize> FrameSizes(const V4l2SystemCalls& sys, int fd, uint32_t fourcc) {
    std::vector<CaptureFrameSize> sizes;
    auto add = [&](uint32_t w, uint32_t h) {
        CaptureFrameSize s{int(w), int(h)};
        if (Plausible(w, h) && std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
    };
    v4l2_frmsizeenum fs{};
    fs.pixel_format = fourcc;
    for (fs.index = 0; fs.index < 256 && Ioctl(sys, fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
        if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            add(fs.discrete.width, fs.discrete.height);
            continue;
        }
        // A range: the usual sizes inside it, and its largest.
        const v4l2_frmsize_stepwise& r = fs.stepwise;
        const uint32_t stepW = std::max<uint32_t>(1, r.step_width), stepH = std::max<uint32_t>(1, r.step_height);
        for (auto [w, h] : {std::pair<uint32_t, uint32_t>{640, 480}, {1280, 720}, {1920, 1080}})
            if (w >= r.min_width && w <= r.max_width && h >= r.min_height && h <= r.max_height &&
                (w - r.min_width) % stepW == 0 && (h - r.min_height) % stepH == 0)
                add(w, h);
        add(r.max_width, r.max_height);
        break;
    }
    if (sizes.empty()) {
        // Drivers that do not enumerate sizes still report the current one.
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Ioctl(sys, fd, VIDIOC_G_FMT, &fmt) == 0 && fmt.fmt.pix.pixelformat == fourcc)
            add(fmt.fmt.pix.width, fmt.fmt.pix.height);
    }
    return sizes;
}

// Reads a node's identity and formats; false for nodes that are not video
// capture devices (metadata nodes, output devices, codecs).
bool Describe(const V4l2SystemCalls& sys, int fd, Node& node) {
    v4l2_capability cap{};
    if (Ioctl(sys, fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
    node.caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(node.caps & V4L2_CAP_VIDEO_CAPTURE)) return false;
    node.name = Text(cap.card);
    // Bus and card name, not the node number: a camera keeps its id when it
    // is plugged in again or other devices come and go.
    const std::string bus = Text(cap.bus_info);
    node.identity = "v4l2:" + (bus.empty() ? Text(cap.driver) : bus) + ":" + node.name;
    node.id = node.identity;
    node.formats.clear();
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (desc.index = 0; desc.index < 64 && Ioctl(sys, fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
        if (!FindFormat(desc.pixelformat)) continue;
        NodeFormat f{desc.pixelformat, FrameSizes(sys, fd, desc.pixelformat)};
        if (!f.sizes.empty()) node.formats.push_back(std::move(f));
    }
    return true;
}

std::vector<Node> Enumerate(const V4l2SystemCalls& sys) {
    std::vector<Node> nodes;
    std::map<std::string, int> seen;
    for (const std::string& path : sys.nodes()) {
        const int fd = sys.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        Node node;
        node.path = path;
        const bool capture = Describe(sys, fd, node);
        sys.close(fd);
        if (!capture) continue;
        // Two identical capture nodes of one device stay apart.
        if (const int n = ++seen[node.identity]; n > 1) node.id += "#" + std::to_string(n);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

class V4l2Device final : public CaptureDevice {
public:
    V4l2Device(const V4l2SystemCalls& sys, int fd, Node node) : sys_(sys), fd_(fd), node_(std::move(node)) {}

    ~V4l2Device() override {
        Stop();
        sys_.close(fd_);
    }

    std::vector<CaptureFrameSize> Sizes() override {
        std::vector<CaptureFrameSize> all;
        for (const NodeFormat& f : node_.formats)
            for (CaptureFrameSize s : f.sizes)
                if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
        return all;
    }

    bool CanStream() override { return (node_.caps & V4L2_CAP_STREAMING) != 0; }

    bool Start(CaptureFrameSize size, CaptureSink& sink, std::string& error) override {
        Stop();
        if (!Configure(size, error) || !MapBuffers(error) || !StreamOn(error)) {
            Release();
            return false;
        }
        sink_ = &sink;
        stop_ = false;
        running_ = true;
        thread_ = std::thread([this] { Capture(); });
        return true;
    }

    void Stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        running_ = false;
        Release();
    }

    bool Running() override { return running_; }

private:
    struct Mapping {
        void* address = nullptr;
        size_t length = 0;
    };

    // Picks the format for `size`: MJPEG above 640 x 480 when offered (USB
    // cameras send large uncompressed frames at a few per second only),
    // else uncompressed formats first.
    const PixelFormat* Choose(CaptureFrameSize size) const {
        std::vector<const PixelFormat*> offered;
        for (const NodeFormat& f : node_.formats)
            if (std::find(f.sizes.begin(), f.sizes.end(), size) != f.sizes.end()) offered.push_back(FindFormat(f.fourcc));
        if (offered.empty()) return nullptr;
        const bool large = int64_t(size.width) * size.height > 640 * 480;
        auto rank = [&](const PixelFormat* f) {
            const int index = int(f - kFormats);
            return f->av == AV_PIX_FMT_NONE ? (large ? -1 : 100) : index;
        };
        return *std::min_element(offered.begin(), offered.end(),
                                 [&](const PixelFormat* a, const PixelFormat* b) { return rank(a) < rank(b); });
    }

    bool Configure(CaptureFrameSize size, std::string& error) {
        const PixelFormat* wanted = Choose(size);
        if (!wanted) {
            error = "the camera does not offer " + std::to_string(size.width) + "x" + std::to_string(size.height);
            return false;
        }
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = uint32_t(size.width);
        fmt.fmt.pix.height = uint32_t(size.height);
        fmt.fmt.pix.pixelformat = wanted->fourcc;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        if (Ioctl(sys_, fd_, VIDIOC_S_FMT, &fmt) < 0) {
            error = SystemError(errno);
            return false;
        }
        // The driver may adjust the request; take what it reports.
        format_ = FindFormat(fmt.fmt.pix.pixelformat);
        if (!format_ || !Plausible(fmt.fmt.pix.width, fmt.fmt.pix.height)) {
            error = "the camera chose a format that cannot be converted";
            return false;
        }
        width_ = int(fmt.fmt.pix.width);
        height_ = int(fmt.fmt.pix.height);
        if (format_->av == AV_PIX_FMT_NONE) return OpenDecoder(error);
        stride_ = std::max<uint64_t>(fmt.fmt.pix.bytesperline, uint64_t(width_) * format_->lumaBytes);
        frameBytes_ = stride_ * uint64_t(height_);
        if (format_->av == AV_PIX_FMT_NV12) frameBytes_ += stride_ * uint64_t((height_ + 1) / 2);
        scaler_ = sws_getContext(width_, height_, format_->av, width_, height_, AV_PIX_FMT_BGRA,
                                 SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (!scaler_) {
            error = "no converter for the camera's format";
            return false;
        }
        return true;
    }

    bool OpenDecoder(std::string& error) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        decoder_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!decoder_ || !packet_ || !frame_ || avcodec_open2(decoder_, codec, nullptr) < 0) {
            error = "no MJPEG decoder";
            return false;
        }
        return true;
    }

    bool MapBuffers(std::string& error) {
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (Ioctl(sys_, fd_, VIDIOC_REQBUFS, &req) < 0) {
            error = SystemError(errno);
            return false;
        }
        requested_ = true;
        if (req.count < 2 || req.count > 32) {
            error = "the camera offered " + std::to_string(req.count) + " buffers";
            return false;
        }
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (Ioctl(sys_, fd_, VIDIOC_QUERYBUF, &b) < 0) {
                error = SystemError(errno);
                return false;
            }
            void* address = sys_.mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
            if (address == MAP_FAILED || b.length == 0) {
                error = SystemError(address == MAP_FAILED ? errno : EINVAL);
                return false;
            }
            mappings_.push_back({address, b.length});
            if (Ioctl(sys_, fd_, VIDIOC_QBUF, &b) < 0) {
                error = SystemError(errno);
                return false;
            }
        }
        return true;
    }

    bool StreamOn(std::string& error) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Ioctl(sys_, fd_, VIDIOC_STREAMON, &type) < 0) {
            error = SystemError(errno);
            return false;
        }
        streaming_ = true;
        return true;
    }

    void Release() {
        if (streaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            Ioctl(sys_, fd_, VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
        for (const Mapping& m : mappings_) sys_.munmap(m.address, m.length);
        mappings_.clear();
        if (requested_) {
            v4l2_requestbuffers req{};
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            Ioctl(sys_, fd_, VIDIOC_REQBUFS, &req);
            requested_ = false;
        }
        sws_freeContext(scaler_);
        scaler_ = nullptr;
        scalerKey_ = -1;
        avcodec_free_context(&decoder_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        sink_ = nullptr;
    }

    // The capture thread: waits for filled buffers, converts them, gives
    // them back. A device that goes away ends the loop.
    void Capture() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = sys_.poll(&p, 1, 25); // short: Stop waits for it
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (Ioctl(sys_, fd_, VIDIOC_DQBUF, &b) < 0) {
                if (errno == EAGAIN || errno == EIO) {
                    // Nothing yet, or a transient fault; do not spin on an error flag.
                    if (p.revents & (POLLERR | POLLHUP)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                break; // ENODEV and the like: the camera is gone
            }
            if (b.index >= mappings_.size()) {
                // Not a buffer we mapped; nothing to read and nothing to give back.
                sink_->Refused();
                continue;
            }
            const Mapping& m = mappings_[b.index];
            const size_t used = b.bytesused ? b.bytesused : m.length;
            if ((b.flags & V4L2_BUF_FLAG_ERROR) || used > m.length)
                sink_->Refused();
            else
                Convert(static_cast<const uint8_t*>(m.address), used);
            if (Ioctl(sys_, fd_, VIDIOC_QBUF, &b) < 0 && errno == ENODEV) break;
        }
        running_ = false;
    }

    void Convert(const uint8_t* data, size_t used) {
        if (format_->av == AV_PIX_FMT_NONE) {
            Decode(data, used);
            return;
        }
        if (used < frameBytes_) {
            sink_->Refused(); // a short frame would be read past its end
            return;
        }
        CaptureBuffer* out = sink_->Acquire(width_, height_);
        if (!out) return;
        const uint8_t* planes[4] = {data, data + stride_ * uint64_t(height_), nullptr, nullptr};
        const int strides[4] = {int(stride_), int(stride_), 0, 0};
        uint8_t* dst[4] = {out->bgra.data(), nullptr, nullptr, nullptr};
        const int dstStrides[4] = {width_ * 4, 0, 0, 0};
        sws_scale(scaler_, planes, strides, 0, height_, dst, dstStrides);
        sink_->Publish(out);
    }

    void Decode(const uint8_t* data, size_t used) {
        // The decoder reads a little past the end of its input.
        compressed_.resize(used + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(compressed_.data(), data, used);
        std::memset(compressed_.data() + used, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet_->data = compressed_.data();
        packet_->size = int(used);
        if (avcodec_send_packet(decoder_, packet_) < 0 || avcodec_receive_frame(decoder_, frame_) < 0) {
            sink_->Refused();
            return;
        }
        const int w = frame_->width, h = frame_->height;
        AVPixelFormat source = AVPixelFormat(frame_->format);
        int fullRange = frame_->color_range == AVCOL_RANGE_JPEG;
        switch (source) { // the JPEG formats are their YUV twins at full range
        case AV_PIX_FMT_YUVJ420P: source = AV_PIX_FMT_YUV420P; fullRange = 1; break;
        case AV_PIX_FMT_YUVJ422P: source = AV_PIX_FMT_YUV422P; fullRange = 1; break;
        case AV_PIX_FMT_YUVJ444P: source = AV_PIX_FMT_YUV444P; fullRange = 1; break;
        case AV_PIX_FMT_YUVJ440P: source = AV_PIX_FMT_YUV440P; fullRange = 1; break;
        default: break;
        }
        scaler_ = sws_getCachedContext(scaler_, w, h, source, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR | SWS_ACCURATE_RND,
                                       nullptr, nullptr, nullptr);
        CaptureBuffer* out = scaler_ ? sink_->Acquire(w, h) : nullptr;
        if (!out) {
            if (!scaler_) sink_->Refused();
            av_frame_unref(frame_);
            return;
        }
        // The range is set again whenever the context may have been rebuilt.
        const int64_t key = (int64_t(w) << 40) | (int64_t(h) << 16) | (int64_t(source) << 1) | fullRange;
        if (key != scalerKey_) {
            const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
            sws_setColorspaceDetails(scaler_, coefficients, fullRange, coefficients, 1, 0, 1 << 16, 1 << 16);
            scalerKey_ = key;
        }
        uint8_t* dst[4] = {out->bgra.data(), nullptr, nullptr, nullptr};
        const int dstStrides[4] = {w * 4, 0, 0, 0};
        sws_scale(scaler_, frame_->data, frame_->linesize, 0, h, dst, dstStrides);
        av_frame_unref(frame_);
        sink_->Publish(out);
    }

    V4l2SystemCalls sys_;
    int fd_;
    Node node_;
    std::vector<Mapping> mappings_;
    bool requested_ = false;
    bool streaming_ = false;
    const PixelFormat* format_ = nullptr;
    int width_ = 0, height_ = 0;
    uint64_t stride_ = 0, frameBytes_ = 0;
    SwsContext* scaler_ = nullptr;
    int64_t scalerKey_ = -1; // decoded size, format and range the scaler was set up for
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<uint8_t> compressed_;
    CaptureSink* sink_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class V4l2Backend final : public CaptureBackend {
public:
    std::vector<CaptureDeviceInfo> Devices() override {
        std::vector<CaptureDeviceInfo> list;
        for (const Node& node : Enumerate(Calls())) {
            CaptureDeviceInfo info;
            info.uniqueId = node.id;
            info.name = node.name;
            for (const NodeFormat& f : node.formats) info.formats.push_back({FindFormat(f.fourcc)->name, f.sizes});
            list.push_back(std::move(info));
        }
        return list;
    }

    std::unique_ptr<CaptureDevice> Open(const std::string& uniqueId, std::string& error) override {
        const V4l2SystemCalls& sys = Calls();
        for (Node& node : Enumerate(sys)) {
            if (node.id != uniqueId) continue;
            const int fd = sys.open(node.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                error = SystemError(errno);
                return nullptr;
            }
            // The node may have changed hands since it was listed.
            Node now;
            now.path = node.path;
            if (!Describe(sys, fd, now) || now.identity != node.identity) {
                sys.close(fd);
                error = "The camera was disconnected";
                return nullptr;
            }
            now.id = node.id;
            return std::make_unique<V4l2Device>(sys, fd, std::move(now));
        }
        error = "No camera device found";
        return nullptr;
    }
};

std::vector<std::string> DeviceNodes() {
    std::vector<std::pair<long, std::string>> found;
    if (DIR* dir = opendir("/dev")) {
        while (dirent* e = readdir(dir)) {
            const char* name = e->d_name;
            if (std::strncmp(name, "video", 5) != 0 || !name[5]) continue;
            char* end = nullptr;
            const long n = std::strtol(name + 5, &end, 10);
            if (*end == '\0' && n >= 0) found.emplace_back(n, std::string("/dev/") + name);
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [n, path] : found) paths.push_back(std::move(path));
    return paths;
}

} // namespace

const V4l2SystemCalls& V4l2RealSystemCalls() {
    static const V4l2SystemCalls sReal = {
        [](const char* path, int flags) { return ::open(path, flags); },
        [](int fd) { return ::close(fd); },
        [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
        [](void* address, size_t length, int protection, int flags, int fd, off_t offset) {
            return ::mmap(address, length, protection, flags, fd, offset);
        },
        [](void* address, size_t length) { return ::munmap(address, length); },
        [](pollfd* fds, unsigned long count, int timeoutMs) { return ::poll(fds, nfds_t(count), timeoutMs); },
        DeviceNodes,
    };
    return sReal;
}

void V4l2SetSystemCalls(const V4l2SystemCalls* calls) { gCalls.store(calls); }

std::unique_ptr<CaptureBackend> MakeV4l2Backend() { return std::make_unique<V4l2Backend>(); }

} // namespace Platform::os
