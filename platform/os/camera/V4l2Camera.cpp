// Cameras through V4L2 with memory-mapped streaming, on single-planar and
// multi-planar capture nodes. YUYV, UYVY, NV12 (one buffer or two), YU12,
// RGB24 and BGR24 frames are converted with libswscale in the colour matrix
// and range the driver reports; MJPEG frames are decoded and converted
// through the layer's FFmpeg seam (its decoder's messages go to our trace).
// Every system call goes through V4l2SystemCalls.
#include "platform/os/camera/V4l2Camera.h"
#include "platform/os/camera/CaptureDriver.h"
#include "platform/os/ffmpeg/Ffmpeg.h"
#include "platform/os/queue/Thread.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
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

// How a format lies in memory.
enum class Layout {
    Packed,     // one plane of `bytes` bytes per pixel
    SemiPlanar, // 4:2:0 luma, then interleaved chroma at the same row length
    Planar,     // 4:2:0 luma, then U and V at half the row length
    Compressed, // MJPEG
};

struct PixelFormat {
    uint32_t fourcc;
    const char* name;
    AVPixelFormat av; // AV_PIX_FMT_NONE: compressed
    Layout layout;
    int bytes;        // bytes per pixel of the first plane
    int buffers;      // memory planes the driver hands over (NV12M: luma and chroma apart)
    bool yuv;
};

// In order of preference among uncompressed formats.
constexpr PixelFormat kFormats[] = {
    {V4L2_PIX_FMT_YUYV, "YUYV", AV_PIX_FMT_YUYV422, Layout::Packed, 2, 1, true},
    {V4L2_PIX_FMT_UYVY, "UYVY", AV_PIX_FMT_UYVY422, Layout::Packed, 2, 1, true},
    {V4L2_PIX_FMT_NV12, "NV12", AV_PIX_FMT_NV12, Layout::SemiPlanar, 1, 1, true},
    {V4L2_PIX_FMT_NV12M, "NM12", AV_PIX_FMT_NV12, Layout::SemiPlanar, 1, 2, true},
    {V4L2_PIX_FMT_YUV420, "YU12", AV_PIX_FMT_YUV420P, Layout::Planar, 1, 1, true},
    {V4L2_PIX_FMT_RGB24, "RGB3", AV_PIX_FMT_RGB24, Layout::Packed, 3, 1, false},
    {V4L2_PIX_FMT_BGR24, "BGR3", AV_PIX_FMT_BGR24, Layout::Packed, 3, 1, false},
    {V4L2_PIX_FMT_MJPEG, "MJPG", AV_PIX_FMT_NONE, Layout::Compressed, 0, 1, true},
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
    uint32_t bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE; // or ..._MPLANE
    std::vector<NodeFormat> formats;
};

bool Multiplanar(uint32_t bufferType) { return bufferType == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

std::vector<CaptureFrameSize> FrameSizes(const V4l2SystemCalls& sys, int fd, uint32_t bufferType, uint32_t fourcc) {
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
        fmt.type = bufferType;
        if (Ioctl(sys, fd, VIDIOC_G_FMT, &fmt) == 0) {
            if (Multiplanar(bufferType) && fmt.fmt.pix_mp.pixelformat == fourcc)
                add(fmt.fmt.pix_mp.width, fmt.fmt.pix_mp.height);
            else if (!Multiplanar(bufferType) && fmt.fmt.pix.pixelformat == fourcc)
                add(fmt.fmt.pix.width, fmt.fmt.pix.height);
        }
    }
    return sizes;
}

// Reads a node's identity and formats; false for nodes that are not video
// capture devices (metadata nodes, output devices, codecs).
bool Describe(const V4l2SystemCalls& sys, int fd, Node& node) {
    v4l2_capability cap{};
    if (Ioctl(sys, fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
    node.caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    // Multi-planar nodes (common on boards whose camera sits behind an image
    // processor) take the same formats through the planar calls.
    if (node.caps & V4L2_CAP_VIDEO_CAPTURE) node.bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    else if (node.caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) node.bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    else return false;
    node.name = Text(cap.card);
    // Bus and card name, not the node number: a camera keeps its id when it
    // is plugged in again or other devices come and go.
    const std::string bus = Text(cap.bus_info);
    node.identity = "v4l2:" + (bus.empty() ? Text(cap.driver) : bus) + ":" + node.name;
    node.id = node.identity;
    node.formats.clear();
    v4l2_fmtdesc desc{};
    desc.type = node.bufferType;
    for (desc.index = 0; desc.index < 64 && Ioctl(sys, fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
        const PixelFormat* known = FindFormat(desc.pixelformat);
        // Formats in separate buffers exist only on multi-planar nodes.
        if (!known || (known->buffers > 1 && !Multiplanar(node.bufferType))) continue;
        NodeFormat f{desc.pixelformat, FrameSizes(sys, fd, node.bufferType, desc.pixelformat)};
        if (!f.sizes.empty()) node.formats.push_back(std::move(f));
    }
    return true;
}

// `denied` receives the nodes this user may not open.
std::vector<Node> Enumerate(const V4l2SystemCalls& sys, std::vector<std::string>* denied = nullptr) {
    std::vector<Node> nodes;
    std::map<std::string, int> seen;
    for (const std::string& path : sys.nodes()) {
        const int fd = sys.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if ((errno == EACCES || errno == EPERM) && denied) denied->push_back(path);
            continue;
        }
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

// Consecutive failed dequeues after which the capture ends: a driver that
// flags a fatal queue error fails every dequeue from then on, while a
// transient fault clears within a few.
constexpr int kMaxDequeueFailures = 50;

// The colour matrix of the driver's YUV frames, as libswscale names it.
int ColourMatrix(uint32_t colorspace, uint32_t encoding) {
    switch (encoding) {
    case V4L2_YCBCR_ENC_709:
    case V4L2_YCBCR_ENC_XV709: return SWS_CS_ITU709;
    case V4L2_YCBCR_ENC_BT2020:
    case V4L2_YCBCR_ENC_BT2020_CONST_LUM: return SWS_CS_BT2020;
    case V4L2_YCBCR_ENC_SMPTE240M: return SWS_CS_SMPTE240M;
    case V4L2_YCBCR_ENC_DEFAULT: break;
    default: return SWS_CS_ITU601;
    }
    // No encoding given: the colour space implies one.
    switch (colorspace) {
    case V4L2_COLORSPACE_REC709:
    case V4L2_COLORSPACE_DCI_P3: return SWS_CS_ITU709;
    case V4L2_COLORSPACE_BT2020: return SWS_CS_BT2020;
    case V4L2_COLORSPACE_SMPTE240M: return SWS_CS_SMPTE240M;
    default: return SWS_CS_ITU601;
    }
}

// 1 when the driver's YUV frames use the full 0-255 range.
int FullRange(uint32_t colorspace, uint32_t quantization) {
    if (quantization == V4L2_QUANTIZATION_FULL_RANGE) return 1;
    if (quantization == V4L2_QUANTIZATION_LIM_RANGE) return 0;
    return colorspace == V4L2_COLORSPACE_JPEG ? 1 : 0;
}

// The device's colour matrix as the tag a decoded picture would carry.
AVColorSpace DeviceColorspace(int swsMatrix) {
    switch (swsMatrix) {
    case SWS_CS_ITU709: return AVCOL_SPC_BT709;
    case SWS_CS_BT2020: return AVCOL_SPC_BT2020_NCL;
    case SWS_CS_SMPTE240M: return AVCOL_SPC_SMPTE240M;
    default: return AVCOL_SPC_SMPTE170M;
    }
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

    void SetFrameRate(double framesPerSecond) override { wantedRate_ = framesPerSecond; }

    double FrameRate() override { return rate_; }

    bool Start(CaptureFrameSize size, CaptureSink& sink, std::string& error) override {
        Stop();
        if (!Configure(size, error) || !MapBuffers(error) || !StreamOn(error)) {
            Release();
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(reasonMutex_);
            reason_.clear();
        }
        sink_ = &sink;
        stop_ = false;
        running_ = true;
        thread_ = Thread("mv-v4l2-capture", [this] { Capture(); });
        return true;
    }

    void Stop() override {
        stop_ = true;
        if (thread_.Joinable()) thread_.Join();
        running_ = false;
        Release();
    }

    bool Running() override { return running_; }

    std::string StopReason() override {
        std::lock_guard<std::mutex> lock(reasonMutex_);
        return reason_;
    }

private:
    static constexpr int kMaxPlanes = 2;

    struct Mapping {
        void* address = nullptr;
        size_t length = 0;
    };
    struct Buffer {
        Mapping planes[kMaxPlanes];
        int count = 0;
    };

    bool Planar() const { return Multiplanar(node_.bufferType); }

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
        fmt.type = node_.bufferType;
        uint32_t fourcc, width, height, colorspace, encoding, quantization, planes;
        uint32_t rowBytes[kMaxPlanes] = {0, 0};
        if (Planar()) {
            v4l2_pix_format_mplane& mp = fmt.fmt.pix_mp;
            mp.width = uint32_t(size.width);
            mp.height = uint32_t(size.height);
            mp.pixelformat = wanted->fourcc;
            mp.field = V4L2_FIELD_ANY;
            mp.num_planes = uint8_t(wanted->buffers);
        } else {
            fmt.fmt.pix.width = uint32_t(size.width);
            fmt.fmt.pix.height = uint32_t(size.height);
            fmt.fmt.pix.pixelformat = wanted->fourcc;
            fmt.fmt.pix.field = V4L2_FIELD_ANY;
        }
        if (Ioctl(sys_, fd_, VIDIOC_S_FMT, &fmt) < 0) {
            error = SystemError(errno);
            return false;
        }
        // The driver may adjust the request; take what it reports.
        if (Planar()) {
            const v4l2_pix_format_mplane& mp = fmt.fmt.pix_mp;
            fourcc = mp.pixelformat;
            width = mp.width;
            height = mp.height;
            colorspace = mp.colorspace;
            encoding = mp.ycbcr_enc;
            quantization = mp.quantization;
            planes = mp.num_planes;
            for (uint32_t i = 0; i < kMaxPlanes && i < planes; ++i) rowBytes[i] = mp.plane_fmt[i].bytesperline;
        } else {
            const v4l2_pix_format& pix = fmt.fmt.pix;
            fourcc = pix.pixelformat;
            width = pix.width;
            height = pix.height;
            // The extended fields are valid only with the priv marker set.
            const bool extended = pix.priv == V4L2_PIX_FMT_PRIV_MAGIC;
            colorspace = pix.colorspace;
            encoding = extended ? pix.ycbcr_enc : uint32_t(V4L2_YCBCR_ENC_DEFAULT);
            quantization = extended ? pix.quantization : uint32_t(V4L2_QUANTIZATION_DEFAULT);
            planes = 1;
            rowBytes[0] = pix.bytesperline;
        }
        format_ = FindFormat(fourcc);
        if (!format_ || !Plausible(width, height) || (Planar() ? planes != uint32_t(format_->buffers) : format_->buffers != 1)) {
            error = "the camera chose a format that cannot be converted";
            return false;
        }
        width_ = int(width);
        height_ = int(height);
        matrix_ = ColourMatrix(colorspace, encoding);
        fullRange_ = format_->yuv ? FullRange(colorspace, quantization) : 1;
        ChooseFrameRate();
        if (format_->layout == Layout::Compressed) return OpenDecoder(error);
        if (!Lay(rowBytes)) {
            error = "the camera chose a format that cannot be converted";
            return false;
        }
        scaler_ = sws_getContext(width_, height_, format_->av, width_, height_, AV_PIX_FMT_BGRA,
                                 SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (!scaler_) {
            error = "no converter for the camera's format";
            return false;
        }
        if (format_->yuv) {
            sws_setColorspaceDetails(scaler_, sws_getCoefficients(matrix_), fullRange_, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                     0, 1 << 16, 1 << 16);
        }
        return true;
    }

    // Where each plane of a frame starts and how many bytes each buffer must
    // hold, from the row lengths the driver reported. False for row lengths
    // no real frame has.
    bool Lay(const uint32_t (&rowBytes)[kMaxPlanes]) {
        const uint64_t w = uint64_t(width_), h = uint64_t(height_), chromaRows = (h + 1) / 2;
        const uint64_t limit = uint64_t(kCaptureMaxDimension) * 8;
        const uint64_t luma = std::max<uint64_t>(rowBytes[0], w * uint64_t(format_->bytes));
        if (luma > limit) return false;
        layout_ = {};
        layout_.strides[0] = int(luma);
        switch (format_->layout) {
        case Layout::Packed: layout_.need[0] = luma * h; break;
        case Layout::SemiPlanar:
            if (format_->buffers == 2) {
                const uint64_t chroma = std::max<uint64_t>(rowBytes[1], (w + 1) / 2 * 2);
                if (chroma > limit) return false;
                layout_.strides[1] = int(chroma);
                layout_.need[0] = luma * h;
                layout_.need[1] = chroma * chromaRows;
                layout_.planeBuffer[1] = 1;
            } else {
                layout_.strides[1] = int(luma);
                layout_.offsets[1] = luma * h;
                layout_.need[0] = luma * h + luma * chromaRows;
            }
            break;
        case Layout::Planar: {
            // The chroma rows are half the luma row length.
            const uint64_t chroma = std::max<uint64_t>(luma / 2, (w + 1) / 2);
            layout_.strides[1] = layout_.strides[2] = int(chroma);
            layout_.offsets[1] = luma * h;
            layout_.offsets[2] = luma * h + chroma * chromaRows;
            layout_.need[0] = luma * h + 2 * chroma * chromaRows;
            break;
        }
        case Layout::Compressed: return false;
        }
        return true;
    }

    // The highest rate the camera offers at the streamed size and format, or
    // the highest not above the rate asked for (the lowest offered when all
    // are above it). Cameras that cannot set a rate keep their own.
    void ChooseFrameRate() {
        rate_ = 0;
        struct Interval {
            uint32_t numerator, denominator;
            double Rate() const { return double(denominator) / double(numerator); }
        };
        std::vector<Interval> offered;
        v4l2_frmivalenum iv{};
        iv.pixel_format = format_->fourcc;
        iv.width = uint32_t(width_);
        iv.height = uint32_t(height_);
        for (iv.index = 0; iv.index < 64 && Ioctl(sys_, fd_, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; ++iv.index) {
            if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                if (iv.discrete.numerator && iv.discrete.denominator)
                    offered.push_back({iv.discrete.numerator, iv.discrete.denominator});
                continue;
            }
            // A range: its ends, and the rate asked for when it lies inside.
            const v4l2_fract lo = iv.stepwise.min, hi = iv.stepwise.max;
            if (lo.numerator && lo.denominator) offered.push_back({lo.numerator, lo.denominator});
            if (hi.numerator && hi.denominator) offered.push_back({hi.numerator, hi.denominator});
            if (wantedRate_ > 0 && lo.numerator && lo.denominator && hi.numerator && hi.denominator) {
                const Interval want{1000, uint32_t(std::lround(wantedRate_ * 1000))};
                if (want.Rate() <= Interval{lo.numerator, lo.denominator}.Rate() &&
                    want.Rate() >= Interval{hi.numerator, hi.denominator}.Rate())
                    offered.push_back(want);
            }
            break;
        }
        if (offered.empty()) return;
        // The highest rate, or the highest not above the one asked for.
        const Interval* best = nullptr;
        for (const Interval& i : offered)
            if ((wantedRate_ <= 0 || i.Rate() <= wantedRate_ * 1.0001) && (!best || i.Rate() > best->Rate())) best = &i;
        if (!best) // every rate is above the one asked for: the lowest
            for (const Interval& i : offered)
                if (!best || i.Rate() < best->Rate()) best = &i;
        v4l2_streamparm parm{};
        parm.type = node_.bufferType;
        if (Ioctl(sys_, fd_, VIDIOC_G_PARM, &parm) < 0 || !(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) return;
        parm.parm.capture.timeperframe = {best->numerator, best->denominator};
        if (Ioctl(sys_, fd_, VIDIOC_S_PARM, &parm) < 0) return;
        // The driver answers with the interval it took.
        const v4l2_fract took = parm.parm.capture.timeperframe;
        if (took.numerator && took.denominator) rate_ = double(took.denominator) / double(took.numerator);
    }

    bool OpenDecoder(std::string& error) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        decoder_ = codec ? ffmpeg::NewCodecContext(codec) : nullptr;
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!decoder_ || !packet_ || !frame_ || avcodec_open2(decoder_.get(), codec, nullptr) < 0) {
            error = "no MJPEG decoder";
            return false;
        }
        return true;
    }

    // Fills a buffer record for the calls that take one; `planes` receives
    // the plane records of a multi-planar node.
    void Prepare(v4l2_buffer& b, v4l2_plane (&planes)[VIDEO_MAX_PLANES]) const {
        b = {};
        b.type = node_.bufferType;
        b.memory = V4L2_MEMORY_MMAP;
        if (Planar()) {
            std::memset(planes, 0, sizeof planes);
            b.m.planes = planes;
            b.length = VIDEO_MAX_PLANES;
        }
    }

    bool MapBuffers(std::string& error) {
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = node_.bufferType;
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
            v4l2_buffer b;
            v4l2_plane planes[VIDEO_MAX_PLANES];
            Prepare(b, planes);
            b.index = i;
            if (Ioctl(sys_, fd_, VIDIOC_QUERYBUF, &b) < 0) {
                error = SystemError(errno);
                return false;
            }
            const int count = Planar() ? int(b.length) : 1;
            if (count != format_->buffers) {
                error = "the camera's buffers do not match its format";
                return false;
            }
            Buffer buffer;
            for (int p = 0; p < count; ++p) {
                const size_t length = Planar() ? planes[p].length : b.length;
                const off_t offset = off_t(Planar() ? planes[p].m.mem_offset : b.m.offset);
                void* address = sys_.mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
                if (address == MAP_FAILED || length == 0) {
                    error = SystemError(address == MAP_FAILED ? errno : EINVAL);
                    if (address != MAP_FAILED) sys_.munmap(address, length);
                    Unmap(buffer);
                    return false;
                }
                buffer.planes[buffer.count++] = {address, length};
            }
            buffers_.push_back(buffer);
            if (Ioctl(sys_, fd_, VIDIOC_QBUF, &b) < 0) {
                error = SystemError(errno);
                return false;
            }
        }
        return true;
    }

    void Unmap(Buffer& buffer) {
        for (int p = 0; p < buffer.count; ++p) sys_.munmap(buffer.planes[p].address, buffer.planes[p].length);
        buffer.count = 0;
    }

    bool StreamOn(std::string& error) {
        int type = int(node_.bufferType);
        if (Ioctl(sys_, fd_, VIDIOC_STREAMON, &type) < 0) {
            error = SystemError(errno);
            return false;
        }
        streaming_ = true;
        return true;
    }

    void Release() {
        if (streaming_) {
            int type = int(node_.bufferType);
            Ioctl(sys_, fd_, VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
        for (Buffer& b : buffers_) Unmap(b);
        buffers_.clear();
        if (requested_) {
            v4l2_requestbuffers req{};
            req.type = node_.bufferType;
            req.memory = V4L2_MEMORY_MMAP;
            Ioctl(sys_, fd_, VIDIOC_REQBUFS, &req);
            requested_ = false;
        }
        sws_freeContext(scaler_);
        scaler_ = nullptr;
        scalerKey_ = -1;
        decoder_.reset();
        packet_.reset();
        frame_.reset();
        sink_ = nullptr;
    }

    void End(int error) {
        std::lock_guard<std::mutex> lock(reasonMutex_);
        reason_ = SystemError(error);
    }

    // The capture thread: waits for filled buffers, converts them, gives
    // them back. A device that goes away, or whose queue keeps failing,
    // ends the loop with the system's reason.
    void Capture() {
        int failures = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = sys_.poll(&p, 1, 25); // short: Stop waits for it
            if (ready < 0 && errno != EINTR) {
                End(errno);
                break;
            }
            if (ready <= 0) continue;
            v4l2_buffer b;
            v4l2_plane planes[VIDEO_MAX_PLANES];
            Prepare(b, planes);
            if (Ioctl(sys_, fd_, VIDIOC_DQBUF, &b) < 0) {
                const int code = errno;
                if (code == EAGAIN && !(p.revents & (POLLERR | POLLHUP))) continue; // nothing yet
                if (code != EAGAIN && code != EIO) { // ENODEV and the like: the camera is gone
                    End(code);
                    break;
                }
                // A fault: transient ones clear, a queue in error fails every time.
                if (++failures >= kMaxDequeueFailures) {
                    End(code == EAGAIN ? EIO : code);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // do not spin on an error flag
                continue;
            }
            failures = 0;
            if (b.index >= buffers_.size()) {
                // Not a buffer we mapped; nothing to read and nothing to give back.
                sink_->Refused();
                continue;
            }
            const Buffer& buffer = buffers_[b.index];
            const uint8_t* data[kMaxPlanes] = {nullptr, nullptr};
            size_t used[kMaxPlanes] = {0, 0};
            bool sound = !(b.flags & V4L2_BUF_FLAG_ERROR);
            if (Planar()) {
                sound = sound && int(b.length) == buffer.count;
                for (int i = 0; sound && i < buffer.count; ++i) {
                    const Mapping& m = buffer.planes[i];
                    const size_t total = planes[i].bytesused ? planes[i].bytesused : m.length;
                    const size_t skip = planes[i].data_offset;
                    sound = total <= m.length && skip <= total;
                    data[i] = static_cast<const uint8_t*>(m.address) + skip;
                    used[i] = total - skip;
                }
            } else {
                const Mapping& m = buffer.planes[0];
                used[0] = b.bytesused ? b.bytesused : m.length;
                data[0] = static_cast<const uint8_t*>(m.address);
                sound = sound && used[0] <= m.length;
            }
            if (sound) Convert(data, used);
            else sink_->Refused();
            if (Ioctl(sys_, fd_, VIDIOC_QBUF, &b) < 0 && errno == ENODEV) {
                End(ENODEV);
                break;
            }
        }
        running_ = false;
    }

    void Convert(const uint8_t* const (&data)[kMaxPlanes], const size_t (&used)[kMaxPlanes]) {
        if (format_->layout == Layout::Compressed) {
            Decode(data[0], used[0]);
            return;
        }
        for (int i = 0; i < format_->buffers; ++i)
            if (used[i] < layout_.need[i]) {
                sink_->Refused(); // a short frame would be read past its end
                return;
            }
        CaptureBuffer* out = sink_->Acquire(width_, height_);
        if (!out) return;
        const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
        for (int i = 0; i < 3; ++i)
            if (layout_.strides[i]) planes[i] = data[layout_.planeBuffer[i]] + layout_.offsets[i];
        uint8_t* dst[4] = {out->bgra.data(), nullptr, nullptr, nullptr};
        const int dstStrides[4] = {width_ * 4, 0, 0, 0};
        sws_scale(scaler_, planes, layout_.strides, 0, height_, dst, dstStrides);
        sink_->Publish(out);
    }

    void Decode(const uint8_t* data, size_t used) {
        // The decoder reads a little past the end of its input.
        compressed_.resize(used + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(compressed_.data(), data, used);
        std::memset(compressed_.data() + used, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet_->data = compressed_.data();
        packet_->size = int(used);
        if (avcodec_send_packet(decoder_.get(), packet_.get()) < 0 || avcodec_receive_frame(decoder_.get(), frame_.get()) < 0) {
            sink_->Refused();
            return;
        }
        const int w = frame_->width, h = frame_->height;
        // The stream's own colour matrix first, else the one the device reports.
        mjpeg_.fallbackColorspace = DeviceColorspace(matrix_);
        CaptureBuffer* out = sink_->Acquire(w, h);
        if (!out) {
            av_frame_unref(frame_.get());
            return;
        }
        const bool converted = mjpeg_.Convert(frame_.get(), out->bgra.data(), std::ptrdiff_t(w) * 4, w, h);
        av_frame_unref(frame_.get());
        if (!converted) {
            sink_->Discard(out);
            sink_->Refused();
            return;
        }
        sink_->Publish(out);
    }

    struct PlaneLayout {
        int strides[4] = {0, 0, 0, 0};
        uint64_t offsets[4] = {0, 0, 0, 0}; // from the start of the plane's buffer
        int planeBuffer[4] = {0, 0, 0, 0};   // which memory plane holds each plane
        uint64_t need[kMaxPlanes] = {0, 0};   // bytes each memory plane must hold
    };

    V4l2SystemCalls sys_;
    int fd_;
    Node node_;
    std::vector<Buffer> buffers_;
    bool requested_ = false;
    bool streaming_ = false;
    const PixelFormat* format_ = nullptr;
    int width_ = 0, height_ = 0;
    PlaneLayout layout_;
    int matrix_ = SWS_CS_ITU601;
    int fullRange_ = 0;
    double wantedRate_ = 0; // 0: the highest the camera offers
    double rate_ = 0;       // what the camera took, 0 when unknown
    SwsContext* scaler_ = nullptr;
    int64_t scalerKey_ = -1; // decoded size, format, matrix and range the scaler was set up for
    ffmpeg::CodecContext decoder_;
    ffmpeg::Packet packet_;
    ffmpeg::Frame frame_;
    ffmpeg::PackedConverter mjpeg_{AV_PIX_FMT_BGRA};
    std::vector<uint8_t> compressed_;
    CaptureSink* sink_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::mutex reasonMutex_;
    std::string reason_; // why the capture ended by itself
    Thread thread_;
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

    std::string AccessDenied() override {
        const V4l2SystemCalls& sys = Calls();
        std::vector<std::string> denied;
        if (!Enumerate(sys, &denied).empty() || denied.empty()) return {};
        // Video nodes usually belong to a group whose members may open them.
        const std::string& path = denied.front();
        std::string owner;
        struct stat info{};
        if (sys.stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
            owner = std::to_string(info.st_gid);
            std::vector<char> buffer(16384);
            struct group entry{};
            struct group* found = nullptr;
            if (getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name)
                owner = found->gr_name;
        }
        if (owner.empty()) return path + " may not be opened by this user.";
        return path + " may be opened only by members of the group '" + owner +
               "': add this user to it (sudo usermod -aG " + owner + " $USER) and log in again.";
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
        [](const char* path, struct stat* info) { return ::stat(path, info); },
    };
    return sReal;
}

void V4l2SetSystemCalls(const V4l2SystemCalls* calls) { gCalls.store(calls); }

std::unique_ptr<CaptureBackend> MakeV4l2Backend() { return std::make_unique<V4l2Backend>(); }

} // namespace Platform::os
