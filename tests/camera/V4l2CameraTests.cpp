// The V4L2 backend against the scripted driver: which nodes become cameras
// and under which ids, each pixel format converted to the layer's frames,
// and drivers that misbehave or disappear.
#include "platform/camera/Camera.h"
#include "platform/os/camera/Capture.h"
#include "platform/os/queue/SerialQueue.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/support/Services.h"

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>

namespace Platform::test {
namespace {

constexpr int kSide = 16;

struct Rgb {
    int r, g, b;
};

// Four flat quadrants, so that chroma subsampling keeps every colour whole
// away from the edges between them.
Rgb Source(int x, int y) {
    static constexpr Rgb kQuadrants[4] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {230, 230, 230}};
    return kQuadrants[(y >= kSide / 2) * 2 + (x >= kSide / 2)];
}

uint8_t Clamp(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); }

// BT.601 as cameras send it: limited range for raw YUV, full range in JPEG.
void ToYuv(Rgb p, bool full, uint8_t& y, uint8_t& u, uint8_t& v) {
    if (full) {
        y = Clamp(0.299 * p.r + 0.587 * p.g + 0.114 * p.b);
        u = Clamp(128 - 0.168736 * p.r - 0.331264 * p.g + 0.5 * p.b);
        v = Clamp(128 + 0.5 * p.r - 0.418688 * p.g - 0.081312 * p.b);
    } else {
        y = Clamp(16 + (65.481 * p.r + 128.553 * p.g + 24.966 * p.b) / 255);
        u = Clamp(128 + (-37.797 * p.r - 74.203 * p.g + 112.0 * p.b) / 255);
        v = Clamp(128 + (112.0 * p.r - 93.786 * p.g - 18.214 * p.b) / 255);
    }
}

std::vector<uint8_t> EncodeJpeg() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = kSide;
    c->height = kSide;
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->time_base = {1, 30};
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 2;
    EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVFrame* f = av_frame_alloc();
    f->width = kSide;
    f->height = kSide;
    f->format = c->pix_fmt;
    f->quality = c->global_quality;
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            uint8_t Y, U, V;
            ToYuv(Source(x, y), true, Y, U, V);
            f->data[0][y * f->linesize[0] + x] = Y;
            f->data[1][y / 2 * f->linesize[1] + x / 2] = U;
            f->data[2][y / 2 * f->linesize[2] + x / 2] = V;
        }
    AVPacket* p = av_packet_alloc();
    EXPECT_EQ(avcodec_send_frame(c, f), 0);
    EXPECT_EQ(avcodec_receive_packet(c, p), 0);
    std::vector<uint8_t> jpeg(p->data, p->data + p->size);
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return jpeg;
}

// The picture as the driver hands it over, rows `padding` bytes longer than their pixels.
std::vector<uint8_t> Encode(uint32_t fourcc, int padding) {
    std::vector<uint8_t> out;
    auto pad = [&] { out.insert(out.end(), size_t(padding), 0xEE); };
    switch (fourcc) {
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        for (int y = 0; y < kSide; ++y, pad())
            for (int x = 0; x < kSide; ++x) {
                const Rgb p = Source(x, y);
                if (fourcc == V4L2_PIX_FMT_RGB24) out.insert(out.end(), {uint8_t(p.r), uint8_t(p.g), uint8_t(p.b)});
                else out.insert(out.end(), {uint8_t(p.b), uint8_t(p.g), uint8_t(p.r)});
            }
        return out;
    case V4L2_PIX_FMT_YUYV:
        for (int y = 0; y < kSide; ++y, pad())
            for (int x = 0; x < kSide; x += 2) {
                uint8_t y0, y1, u, v;
                ToYuv(Source(x, y), false, y0, u, v);
                ToYuv(Source(x + 1, y), false, y1, u, v);
                out.insert(out.end(), {y0, u, y1, v});
            }
        return out;
    case V4L2_PIX_FMT_NV12:
        for (int y = 0; y < kSide; ++y, pad())
            for (int x = 0; x < kSide; ++x) {
                uint8_t Y, u, v;
                ToYuv(Source(x, y), false, Y, u, v);
                out.push_back(Y);
            }
        for (int y = 0; y < kSide; y += 2, pad())
            for (int x = 0; x < kSide; x += 2) {
                uint8_t Y, u, v;
                ToYuv(Source(x, y), false, Y, u, v);
                out.insert(out.end(), {u, v});
            }
        return out;
    case V4L2_PIX_FMT_MJPEG: return EncodeJpeg();
    }
    return out;
}

FakeNodeSpec Webcam(const std::string& path, const std::string& card, const std::string& bus,
                    std::vector<FakeFormat> formats) {
    FakeNodeSpec n;
    n.path = path;
    n.card = card;
    n.bus = bus;
    n.caps = CaptureCaps();
    n.formats = std::move(formats);
    return n;
}

FakeDequeue FrameOf(std::vector<uint8_t> bytes) { return {FakeDequeue::Frame, std::move(bytes), 0}; }

struct Frame {
    std::vector<uint8_t> pixels;
    int width = 0, height = 0;
    uint64_t sequence = 0;
};

bool Read(CameraHandle* h, Frame& f) { return CameraReadFrame(h, f.pixels, f.width, f.height, f.sequence); }

using V4l2Camera = CameraEnvironment;

TEST_F(V4l2Camera, ListsCaptureNodesUnderIdsThatSurviveRenumbering) {
    FakeNodeSpec metadata = Webcam("/dev/video1", "Desk Cam", "usb-0000:00:14.0-1", {});
    metadata.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    FakeNodeSpec locked = Webcam("/dev/video2", "Locked", "usb-3", {{V4L2_PIX_FMT_YUYV, {{640, 480}}}});
    locked.openErrno = EACCES;
    FakeNodeSpec encoder = Webcam("/dev/video4", "Encoder", "platform:codec", {});
    encoder.caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    const FakeNodeSpec desk = Webcam("/dev/video0", "Desk Cam", "usb-0000:00:14.0-1",
                                     {{V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}},
                                      {v4l2_fourcc('G', 'R', 'E', 'Y'), {{640, 480}}}, // not converted: not listed
                                      {V4L2_PIX_FMT_MJPEG, {{1920, 1080}, {1280, 720}}}});
    const FakeNodeSpec side = Webcam("/dev/video3", "Side Cam", "usb-0000:00:14.0-2", {{V4L2_PIX_FMT_NV12, {{320, 240}}}});
    v4l2_.SetNodes({desk, metadata, locked, side, encoder});

    const std::vector<os::CaptureDeviceInfo> list = os::CaptureListDevices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].uniqueId, "v4l2:usb-0000:00:14.0-1:Desk Cam");
    EXPECT_EQ(list[0].name, "Desk Cam");
    EXPECT_TRUE(list[0].isDefault);
    EXPECT_EQ(list[0].backend, "v4l2");
    ASSERT_EQ(list[0].formats.size(), 2u);
    EXPECT_EQ(list[0].formats[0].pixelFormat, "YUYV");
    EXPECT_EQ(list[0].formats[0].sizes, (std::vector<os::CaptureFrameSize>{{640, 480}, {1280, 720}}));
    EXPECT_EQ(list[0].formats[1].pixelFormat, "MJPG");
    EXPECT_EQ(list[1].uniqueId, "v4l2:usb-0000:00:14.0-2:Side Cam");
    EXPECT_FALSE(list[1].isDefault);

    // Plugged in again the other way round: same ids, new nodes.
    FakeNodeSpec deskLater = desk, sideLater = side;
    deskLater.path = "/dev/video6";
    sideLater.path = "/dev/video0";
    v4l2_.SetNodes({sideLater, deskLater});
    const std::vector<CameraDeviceInfo> again = CameraListDevices();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].uniqueId, list[1].uniqueId);
    EXPECT_EQ(again[1].uniqueId, list[0].uniqueId);

    // An id is looked up among the cameras, never opened as a path: a path
    // that is no camera's id opens the default camera.
    std::string error;
    CameraHandle* h = CameraOpen("/dev/video9", CameraResolution::Auto, false, error);
    ASSERT_NE(h, nullptr) << error;
    EXPECT_TRUE(CameraIsRunning(h));
    CameraClose(h);
    const std::vector<std::string> opened = v4l2_.Opened();
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "/dev/video9"), 0);
    EXPECT_EQ(v4l2_.OpenDescriptors(), 0);
}

TEST_F(V4l2Camera, EveryFormatArrivesAsBottomUpRgba) {
    struct Case {
        uint32_t fourcc;
        int padding;
        int tolerance;
        int margin; // pixels next to a colour edge left out (chroma is shared there)
    } cases[] = {
        {V4L2_PIX_FMT_RGB24, 0, 0, 0}, {V4L2_PIX_FMT_BGR24, 8, 0, 0}, {V4L2_PIX_FMT_YUYV, 0, 2, 2},
        {V4L2_PIX_FMT_YUYV, 12, 2, 2}, {V4L2_PIX_FMT_NV12, 16, 2, 2}, {V4L2_PIX_FMT_MJPEG, 0, 8, 2},
    };
    for (const Case& c : cases) {
        const char name[5] = {char(c.fourcc), char(c.fourcc >> 8), char(c.fourcc >> 16), char(c.fourcc >> 24), 0};
        SCOPED_TRACE(std::string(name) + " padding " + std::to_string(c.padding));
        FakeNodeSpec node = Webcam("/dev/video0", "Cam", "usb-1", {{c.fourcc, {{kSide, kSide}}}});
        node.rowPadding = c.padding;
        v4l2_.SetNodes({node});
        std::string error;
        CameraHandle* h = CameraOpen("", CameraResolution::Auto, false, error);
        ASSERT_NE(h, nullptr) << error;
        v4l2_.Queue("/dev/video0", FrameOf(Encode(c.fourcc, c.padding)));
        Frame f;
        ASSERT_TRUE(WaitFor([&] { return Read(h, f); }));
        CameraClose(h);
        ASSERT_EQ(f.width, kSide);
        ASSERT_EQ(f.height, kSide);
        int worst = 0;
        for (int row = 0; row < kSide; ++row) {
            const int y = kSide - 1 - row; // row 0 is the bottom of the picture
            if (std::abs(y - kSide / 2 + 0.5) < c.margin) continue;
            for (int x = 0; x < kSide; ++x) {
                if (std::abs(x - kSide / 2 + 0.5) < c.margin) continue;
                const uint8_t* p = &f.pixels[size_t(row * kSide + x) * 4];
                const Rgb want = Source(x, y);
                worst = std::max({worst, std::abs(p[0] - want.r), std::abs(p[1] - want.g), std::abs(p[2] - want.b)});
                EXPECT_EQ(p[3], 255);
            }
        }
        EXPECT_LE(worst, c.tolerance);
    }
    EXPECT_EQ(v4l2_.OpenDescriptors(), 0);
    EXPECT_EQ(v4l2_.MappedBuffers(), 0);
}

TEST_F(V4l2Camera, ResolutionChoosesSizeAndFormat) {
    v4l2_.SetNodes({Webcam("/dev/video0", "Cam", "usb-1",
                           {{V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}}, {V4L2_PIX_FMT_MJPEG, {{1280, 720}, {1920, 1080}}}})});
    struct Case {
        CameraResolution resolution;
        uint32_t fourcc;
        int width, height;
    } cases[] = {
        {CameraResolution::P480, V4L2_PIX_FMT_YUYV, 640, 480},     // small: uncompressed
        {CameraResolution::P720, V4L2_PIX_FMT_MJPEG, 1280, 720},   // large: compressed when offered
        {CameraResolution::P1080, V4L2_PIX_FMT_MJPEG, 1920, 1080},
        {CameraResolution::Auto, V4L2_PIX_FMT_MJPEG, 1920, 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.resolution));
        std::string error;
        CameraHandle* h = CameraOpen("", c.resolution, false, error);
        ASSERT_NE(h, nullptr) << error;
        const FakeV4l2::Format now = v4l2_.CurrentFormat("/dev/video0");
        EXPECT_EQ(now.fourcc, c.fourcc);
        EXPECT_EQ(now.width, c.width);
        EXPECT_EQ(now.height, c.height);
        CameraClose(h);
    }
    // Changed while streaming: the stream restarts at the new size.
    std::string error;
    CameraHandle* h = CameraOpen("", CameraResolution::P480, false, error);
    ASSERT_NE(h, nullptr) << error;
    CameraSetResolution(h, CameraResolution::P720);
    EXPECT_EQ(v4l2_.CurrentFormat("/dev/video0").width, 1280);
    EXPECT_TRUE(CameraIsRunning(h));
    CameraClose(h);
}

TEST_F(V4l2Camera, CameraThatDisappearsWhileStreamingStops) {
    v4l2_.SetNodes({Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_RGB24, {{kSide, kSide}}}})});
    std::string error;
    CameraHandle* h = CameraOpen("", CameraResolution::Auto, false, error);
    ASSERT_NE(h, nullptr) << error;
    ASSERT_TRUE(CameraIsRunning(h));
    v4l2_.Queue("/dev/video0", FrameOf(Encode(V4L2_PIX_FMT_RGB24, 0)));
    v4l2_.Queue("/dev/video0", {FakeDequeue::Error, {}, ENODEV});
    EXPECT_TRUE(WaitFor([&] { return !CameraIsRunning(h); }));
    Frame f;
    EXPECT_TRUE(WaitFor([&] { return Read(h, f); })); // the frame before the loss still arrives
    EXPECT_EQ(f.sequence, 1u);
    CameraClose(h);
    EXPECT_EQ(v4l2_.OpenDescriptors(), 0);
    EXPECT_EQ(v4l2_.MappedBuffers(), 0);
}

void CountFrame(const uint8_t*, int, int, size_t, void* context) { ++*static_cast<std::atomic<int>*>(context); }

TEST_F(V4l2Camera, BuffersOutsideTheMappingAreDroppedAndCounted) {
    v4l2_.SetNodes({Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_YUYV, {{kSide, kSide}}}})});
    std::string error;
    os::CaptureSession* s = os::CaptureSessionCreate(os::CaptureListDevices().at(0).uniqueId, error);
    ASSERT_NE(s, nullptr) << error;
    os::SerialQueue queue("test.camera");
    std::atomic<int> frames{0};
    os::CaptureSessionSetDelegate(s, CountFrame, &frames, &queue);
    ASSERT_TRUE(os::CaptureSessionStart(s, error)) << error;

    const std::vector<uint8_t> whole = Encode(V4L2_PIX_FMT_YUYV, 0);
    v4l2_.Queue("/dev/video0", {FakeDequeue::BadIndex, {}, 0});  // an index never mapped
    v4l2_.Queue("/dev/video0", {FakeDequeue::Oversize, {}, 0});  // more bytes than the buffer holds
    v4l2_.Queue("/dev/video0", FrameOf({whole.begin(), whole.begin() + 100})); // shorter than one frame
    v4l2_.Queue("/dev/video0", FrameOf(whole));
    EXPECT_TRUE(WaitFor([&] { return frames == 1; }));
    EXPECT_TRUE(os::CaptureSessionIsRunning(s));
    const os::CaptureStats stats = os::CaptureSessionStatistics(s);
    EXPECT_EQ(stats.refused, 3u);
    EXPECT_EQ(stats.delivered, 1u);
    os::CaptureSessionDestroy(s);
    EXPECT_EQ(v4l2_.OpenDescriptors(), 0);
}

TEST_F(V4l2Camera, DevicesThatCannotCaptureFailWithTheirText) {
    FakeNodeSpec busy = Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_YUYV, {{kSide, kSide}}}});
    busy.streamOnErrno = EBUSY;
    FakeNodeSpec readOnly = Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_YUYV, {{kSide, kSide}}}});
    readOnly.caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
    FakeNodeSpec unknownFormat = Webcam("/dev/video0", "Cam", "usb-1", {{v4l2_fourcc('G', 'R', 'E', 'Y'), {{kSide, kSide}}}});
    struct Case {
        FakeNodeSpec node;
        std::string error;
    } cases[] = {
        {busy, "Device or resource busy"},
        {readOnly, "Cannot add video data output to session"},
        {unknownFormat, "Cannot add camera input to session"},
    };
    for (const Case& c : cases) {
        v4l2_.SetNodes({c.node});
        std::string error;
        EXPECT_EQ(CameraOpen("", CameraResolution::Auto, false, error), nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(v4l2_.OpenDescriptors(), 0) << c.error;
        EXPECT_EQ(v4l2_.MappedBuffers(), 0) << c.error;
    }
}

} // namespace
} // namespace Platform::test
