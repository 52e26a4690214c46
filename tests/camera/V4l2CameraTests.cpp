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
#include <grp.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>

namespace Platform::test {
namespace {

// Checks the V4L2 camera path from a scripted node to the frame a caller reads. Webcam describes a
// node, the fixture's v4l2_ installs it, and the camera calls list, open and stream it. Source is
// the one picture behind it all: Encode turns it into a pixel format's bytes, FrameOf wraps them
// as a scripted dequeue, and the format test compares what Read returns with Source again.
// Failures are scripted the same way, as errno values in the node or in a dequeue. Several tests
// end by asking v4l2_ for open descriptors and mapped buffers, so a leak on the path just taken
// fails them.
constexpr int kSide = 16;

struct Rgb {
    int r, g, b;
};

// Four flat quadrants, so that chroma subsampling keeps every colour whole
// away from the edges between them.
Rgb Source(int x, int y) {
    // Top left, top right, bottom left, bottom right, with y counted down from the top. Neighbours
    // differ both across and down, so a flipped, mirrored or channel-swapped result cannot match.
    static constexpr Rgb kQuadrants[4] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {230, 230, 230}};
    // The comparisons count as 0 or 1: (12, 3) gives 0 * 2 + 1 = 1, the green quadrant.
    return kQuadrants[(y >= kSide / 2) * 2 + (x >= kSide / 2)];
}

uint8_t Clamp(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); }

// As cameras send it: BT.601 unless a camera says BT.709; limited range for
// raw YUV, full range in JPEG.
void ToYuv(Rgb p, bool full, uint8_t& y, uint8_t& u, uint8_t& v, bool bt709 = false) {
    // Only the red and blue weights are stored. Green takes the remainder, 0.587 or 0.7152, so the
    // three add up to 1 and a grey pixel gets zero chroma.
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114;
    const double luma = kr * p.r + (1 - kr - kb) * p.g + kb * p.b;
    // The divisors scale both differences to at most 127.5 either way. For the red quadrant in
    // BT.601, luma is 87.84, cb about -27 and cr 80.
    const double cb = (p.b - luma) / (2 * (1 - kb)), cr = (p.r - luma) / (2 * (1 - kr));
    if (full) {
        y = Clamp(luma);
        u = Clamp(128 + cb);
        v = Clamp(128 + cr);
    } else {
        // Limited range squeezes luma into 16..235 and chroma into 16..240. The red quadrant
        // becomes Y 91, U 104, V 198.
        y = Clamp(16 + luma * 219 / 255);
        u = Clamp(128 + cb * 224 / 255);
        v = Clamp(128 + cr * 224 / 255);
    }
}

std::vector<uint8_t> EncodeJpeg() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = kSide;
    c->height = kSide;
    // The J variant is full-range 4:2:0, which is why the pixels below are made with `full` set to
    // true.
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->time_base = {1, 30};
    // Asks for a fixed quantiser instead of a bit rate. The low value of 2 keeps the coding loss
    // small enough for the tolerance of the MJPEG case.
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 2;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a vector.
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
            // Rows are addressed through linesize, since the encoder's buffers may be wider than
            // the picture. Each chroma sample is written four times, once per pixel of its 2x2
            // block; the quadrant edge at 8 is even, so the four values agree.
            f->data[0][y * f->linesize[0] + x] = Y;
            f->data[1][y / 2 * f->linesize[1] + x / 2] = U;
            f->data[2][y / 2 * f->linesize[2] + x / 2] = V;
        }
    AVPacket* p = av_packet_alloc();
    EXPECT_EQ(avcodec_send_frame(c, f), 0);
    // MJPEG has no frames that depend on later ones, so one frame in gives one packet out without
    // flushing the encoder.
    EXPECT_EQ(avcodec_receive_packet(c, p), 0);
    // Copied out here because the packet owns its bytes and is freed on the next line.
    std::vector<uint8_t> jpeg(p->data, p->data + p->size);
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return jpeg;
}

// The picture as the driver hands it over, rows `padding` bytes longer than
// their pixels (YU12: chroma rows half as much). NM12 comes as NV12: FrameOf
// splits it into its two planes.
std::vector<uint8_t> Encode(uint32_t fourcc, int padding, bool bt709 = false) {
    std::vector<uint8_t> out;
    // The filler is not zero, so a converter that takes padding for pixels produces visibly wrong
    // colours.
    auto pad = [&](int bytes) { out.insert(out.end(), size_t(bytes), 0xEE); };
    auto yuv = [&](int x, int y, uint8_t& Y, uint8_t& u, uint8_t& v) { ToYuv(Source(x, y), false, Y, u, v, bt709); };
    switch (fourcc) {
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        // Padding sits in the loop's increment and so follows every row, the last included. BGR24
        // with 8 bytes of padding has rows of 48 + 8 = 56 bytes, 896 in total.
        for (int y = 0; y < kSide; ++y, pad(padding))
            for (int x = 0; x < kSide; ++x) {
                const Rgb p = Source(x, y);
                if (fourcc == V4L2_PIX_FMT_RGB24) out.insert(out.end(), {uint8_t(p.r), uint8_t(p.g), uint8_t(p.b)});
                else out.insert(out.end(), {uint8_t(p.b), uint8_t(p.g), uint8_t(p.r)});
            }
        return out;
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        for (int y = 0; y < kSide; ++y, pad(padding))
            for (int x = 0; x < kSide; x += 2) {
                uint8_t y0, y1, u, v;
                yuv(x, y, y0, u, v);
                // The second call overwrites u and v with those of the right-hand pixel. That is
                // harmless because a pair starts at an even x and never straddles the edge at 8.
                yuv(x + 1, y, y1, u, v);
                if (fourcc == V4L2_PIX_FMT_YUYV) out.insert(out.end(), {y0, u, y1, v});
                else out.insert(out.end(), {u, y0, v, y1});
            }
        return out;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV12M:
    case V4L2_PIX_FMT_YUV420: {
        // The luma plane comes first for all three formats, at full resolution; only the chroma
        // layout after it differs.
        for (int y = 0; y < kSide; ++y, pad(padding))
            for (int x = 0; x < kSide; ++x) {
                uint8_t Y, u, v;
                yuv(x, y, Y, u, v);
                out.push_back(Y);
            }
        if (fourcc != V4L2_PIX_FMT_YUV420) {
            // Eight rows of eight U, V pairs are as wide in bytes as a luma row, so they take the
            // same padding. With 16 bytes of it, luma is 32 * 16 = 512 bytes and chroma 32 * 8 =
            // 256.
            for (int y = 0; y < kSide; y += 2, pad(padding))
                for (int x = 0; x < kSide; x += 2) {
                    uint8_t Y, u, v;
                    yuv(x, y, Y, u, v);
                    out.insert(out.end(), {u, v});
                }
            return out;
        }
        // All of U, then all of V. With 8 bytes of padding a luma row is 24 bytes and a chroma row
        // 8 + 4 = 12, giving 384 + 96 + 96 = 576 bytes.
        for (int plane = 0; plane < 2; ++plane)
            for (int y = 0; y < kSide; y += 2, pad(padding / 2))
                for (int x = 0; x < kSide; x += 2) {
                    uint8_t Y, u, v;
                    yuv(x, y, Y, u, v);
                    out.push_back(plane == 0 ? u : v);
                }
        return out;
    }
    // Padding and the BT.709 flag have no effect here: a JPEG carries no row stride, and
    // EncodeJpeg uses BT.601.
    case V4L2_PIX_FMT_MJPEG: return EncodeJpeg();
    }
    return out;
}

// A node with ordinary capture capabilities; tests change single fields afterwards to make it fail
// or differ. Bus and card together form the camera's id, while the path does not enter into it.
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

FakeDequeue FrameOf(std::vector<uint8_t> bytes) { return {FakeDequeue::Frame, std::move(bytes), {}, 0}; }

// A frame of a format with luma and chroma in two buffers, the luma plane `lumaBytes` long.
FakeDequeue FrameOf(std::vector<uint8_t> bytes, size_t lumaBytes) {
    // The chroma bytes must be copied before the resize below cuts them off. `lumaBytes` may not
    // exceed the size of `bytes`.
    std::vector<uint8_t> chroma(bytes.begin() + ptrdiff_t(lumaBytes), bytes.end());
    bytes.resize(lumaBytes);
    return {FakeDequeue::Frame, std::move(bytes), std::move(chroma), 0};
}

struct Frame {
    std::vector<uint8_t> pixels;
    int width = 0, height = 0;
    uint64_t sequence = 0;
};

// Returns false while there is no frame to take, so tests poll it through WaitFor: a queued frame
// need not have been converted yet when Queue returns.
bool Read(CameraHandle* h, Frame& f) { return CameraReadFrame(h, f.pixels, f.width, f.height, f.sequence); }

using V4l2Camera = CameraEnvironment;

TEST_F(V4l2Camera, ListsCaptureNodesUnderIdsThatSurviveRenumbering) {
    FakeNodeSpec metadata = Webcam("/dev/video1", "Desk Cam", "usb-0000:00:14.0-1", {});
    // Same card and bus as the desk camera, so it would yield the same id. Only its capabilities,
    // metadata instead of video, keep it off the list.
    metadata.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    FakeNodeSpec locked = Webcam("/dev/video2", "Locked", "usb-3", {{V4L2_PIX_FMT_YUYV, {{640, 480}}}});
    // The format is one that can be converted, so the failing open is the sole reason for this
    // node to be left out.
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
    // Three formats were offered and the grey one is gone; the other two keep the driver's order.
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
    // The list follows the nodes, so the two cameras have changed places and the indices are
    // compared crosswise.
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
        int margin;            // pixels next to a colour edge left out (chroma is shared there)
        bool multiplanar;      // the node takes the multi-planar calls
        uint32_t colorspace;   // what the driver reports
        uint32_t encoding;
        bool bt709;            // the picture is encoded with the BT.709 matrix
    } cases[] = {
        {V4L2_PIX_FMT_RGB24, 0, 0, 0, false, 0, 0, false},
        {V4L2_PIX_FMT_BGR24, 8, 0, 0, false, 0, 0, false},
        {V4L2_PIX_FMT_YUYV, 0, 2, 2, false, 0, 0, false},
        {V4L2_PIX_FMT_YUYV, 12, 2, 2, false, 0, 0, false},
        {V4L2_PIX_FMT_UYVY, 4, 2, 2, false, 0, 0, false},
        {V4L2_PIX_FMT_NV12, 16, 2, 2, false, 0, 0, false},
        {V4L2_PIX_FMT_YUV420, 8, 2, 2, false, 0, 0, false},
        {V4L2_PIX_FMT_MJPEG, 0, 8, 2, false, 0, 0, false},
        {V4L2_PIX_FMT_YUYV, 4, 2, 2, true, 0, 0, false},
        {V4L2_PIX_FMT_NV12M, 16, 2, 2, true, 0, 0, false},
        // Colour matrix as reported: by encoding, or implied by the colour space.
        // (Decoded as BT.601 these would be 14 off in red.)
        {V4L2_PIX_FMT_YUYV, 0, 3, 2, false, V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_709, true},
        {V4L2_PIX_FMT_NV12M, 0, 3, 2, true, V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_DEFAULT, true},
        {V4L2_PIX_FMT_YUV420, 0, 2, 2, false, V4L2_COLORSPACE_SMPTE170M, V4L2_YCBCR_ENC_DEFAULT, false},
    };
    for (const Case& c : cases) {
        // A fourcc holds its first character in the lowest byte, so shifting by 0, 8, 16 and 24
        // spells it out in reading order for the trace.
        const char name[5] = {char(c.fourcc), char(c.fourcc >> 8), char(c.fourcc >> 16), char(c.fourcc >> 24), 0};
        SCOPED_TRACE(std::string(name) + " padding " + std::to_string(c.padding) + (c.multiplanar ? " multi-planar" : "") +
                     (c.bt709 ? " BT.709" : ""));
        FakeNodeSpec node = Webcam("/dev/video0", "Cam", "usb-1", {{c.fourcc, {{kSide, kSide}}}});
        node.rowPadding = c.padding;
        node.colorspace = c.colorspace;
        node.ycbcrEncoding = c.encoding;
        // Only the capabilities change. YUYV behind them still has a single plane, which tests the
        // multi-planar calls apart from the split into two buffers.
        if (c.multiplanar) node.caps = MultiplanarCaps();
        v4l2_.SetNodes({node});
        std::string error;
        CameraHandle* h = CameraOpen("", CameraResolution::Auto, false, error);
        ASSERT_NE(h, nullptr) << error;
        const std::vector<uint8_t> bytes = Encode(c.fourcc, c.padding, c.bt709);
        // The luma plane includes its padding: (16 + 16) * 16 = 512 bytes in the padded case,
        // leaving 256 for chroma.
        v4l2_.Queue("/dev/video0", c.fourcc == V4L2_PIX_FMT_NV12M ? FrameOf(bytes, size_t(kSide + c.padding) * kSide)
                                                                  : FrameOf(bytes));
        Frame f;
        ASSERT_TRUE(WaitFor([&] { return Read(h, f); }));
        CameraClose(h);
        ASSERT_EQ(f.width, kSide);
        ASSERT_EQ(f.height, kSide);
        int worst = 0;
        for (int row = 0; row < kSide; ++row) {
            const int y = kSide - 1 - row; // row 0 is the bottom of the picture
            // Measures from the row's centre to the edge between 7 and 8. A margin of 2 skips rows
            // 6 to 9, while 0 skips nothing because the smallest distance is 0.5.
            if (std::abs(y - kSide / 2 + 0.5) < c.margin) continue;
            for (int x = 0; x < kSide; ++x) {
                if (std::abs(x - kSide / 2 + 0.5) < c.margin) continue;
                const uint8_t* p = &f.pixels[size_t(row * kSide + x) * 4];
                const Rgb want = Source(x, y);
                // The largest error over every channel and compared pixel is kept, so a wrong
                // conversion reports one number instead of hundreds of failures.
                worst = std::max({worst, std::abs(p[0] - want.r), std::abs(p[1] - want.g), std::abs(p[2] - want.b)});
                EXPECT_EQ(p[3], 255);
            }
        }
        EXPECT_LE(worst, c.tolerance);
    }
    // Asked after the whole table, so a descriptor left behind by any one format shows up here.
    EXPECT_EQ(v4l2_.OpenDescriptors(), 0);
    EXPECT_EQ(v4l2_.MappedBuffers(), 0);
}

TEST_F(V4l2Camera, ResolutionChoosesSizeAndFormat) {
    // 1280x720 is offered in both formats, which makes P720 the row that tests the preference
    // between them. The smallest and largest sizes exist in one format each.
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
        // Read while the camera is still open, so this is the format the stream is actually using.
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

TEST_F(V4l2Camera, FrameRateIsTheHighestOfferedUnlessAnotherIsAskedFor) {
    FakeNodeSpec node = Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_YUYV, {{640, 480}}}});
    // Seconds per frame as fractions: 15, 60 and about 29.97 frames a second. The fastest is
    // neither first nor last, so taking either end of the list would fail.
    node.intervals = {{1, 15}, {1, 60}, {1001, 30000}};
    v4l2_.SetNodes({node});
    std::string error;
    CameraHandle* h = CameraOpen("", CameraResolution::P480, false, error);
    ASSERT_NE(h, nullptr) << error;
    EXPECT_EQ(v4l2_.FrameInterval("/dev/video0"), (std::pair<uint32_t, uint32_t>{1, 60}));
    EXPECT_DOUBLE_EQ(CameraFrameRate(h), 60);
    struct Case {
        double asked;
        bool accepted;
        std::pair<uint32_t, uint32_t> interval;
    } cases[] = {
        {30, true, {1001, 30000}}, // the nearest offered below
        {15, true, {1, 15}},
        {5, true, {1, 15}},        // below every offer: the lowest
        {0, true, {1, 60}},        // the highest again
        {-1, false, {1, 60}},
        {std::nan(""), false, {1, 60}},
        {1e9, false, {1, 60}},
    };
    // The rows share one open camera and depend on their order: 0 brings back 1/60, and the
    // refused values after it must leave that interval in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(CameraSetFrameRate(h, c.asked), c.accepted);
        EXPECT_EQ(v4l2_.FrameInterval("/dev/video0"), c.interval);
        // Holds for refused rates as well: a bad request must not stop the stream.
        EXPECT_TRUE(CameraIsRunning(h));
    }
    CameraClose(h);
    EXPECT_FALSE(CameraSetFrameRate(nullptr, 30));
}

TEST_F(V4l2Camera, AQueueThatKeepsFailingEndsTheCaptureWithTheSystemsMessage) {
    v4l2_.SetNodes({Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_RGB24, {{kSide, kSide}}}})});
    struct Case {
        // Three failures in a row have to be ridden out, while 200 must be more than the capture
        // tolerates.
        int errors;   // consecutive failed dequeues before a frame
        bool survives;
    } cases[] = {{3, true}, {200, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors);
        std::string error;
        CameraHandle* h = CameraOpen("", CameraResolution::Auto, false, error);
        ASSERT_NE(h, nullptr) << error;
        // The errors are queued ahead of the good frame, so in the failing row the capture ends
        // before reaching it and Read finds nothing.
        for (int i = 0; i < c.errors; ++i) v4l2_.Queue("/dev/video0", {FakeDequeue::Error, {}, {}, EIO});
        v4l2_.Queue("/dev/video0", FrameOf(Encode(V4L2_PIX_FMT_RGB24, 0)));
        Frame f;
        if (c.survives) {
            EXPECT_TRUE(WaitFor([&] { return Read(h, f); }));
            EXPECT_TRUE(CameraIsRunning(h));
            EXPECT_EQ(CameraStopReason(h), "");
        } else {
            EXPECT_TRUE(WaitFor([&] { return !CameraIsRunning(h); }));
            EXPECT_EQ(CameraStopReason(h), "Input/output error");
            EXPECT_FALSE(Read(h, f));
        }
        CameraClose(h);
        v4l2_.SetNodes({Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_RGB24, {{kSide, kSide}}}})});
    }
    EXPECT_EQ(v4l2_.OpenDescriptors(), 0);
    EXPECT_EQ(v4l2_.MappedBuffers(), 0);
}

TEST_F(V4l2Camera, CamerasThisUserMayNotOpenAreReportedAsDenied) {
    // The process's own group is used and its name looked up, because group names and numbers
    // differ between machines.
    const gid_t videoGroup = getegid();
    const group* entry = getgrgid(videoGroup);
    ASSERT_NE(entry, nullptr);
    const std::string groupName = entry->gr_name;
    FakeNodeSpec locked = Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_YUYV, {{640, 480}}}});
    locked.openErrno = EACCES;
    locked.gid = videoGroup;
    // Copied after the errno and group are set, so the mode is the only difference. 0600 gives the
    // group no access, so the message must not suggest joining it.
    FakeNodeSpec ownerOnly = locked;
    ownerOnly.mode = 0600;
    struct Case {
        FakeNodeSpec node;
        std::string hint; // part of the message
    } cases[] = {
        {locked, "/dev/video0 may be opened only by members of the group '" + groupName + "'"},
        {ownerOnly, "/dev/video0 may not be opened by this user"},
    };
    for (const Case& c : cases) {
        v4l2_.SetNodes({c.node});
        EXPECT_TRUE(CameraListDevices().empty());
        // 1 stands for denied and 0 for authorized, as the checks further down show.
        EXPECT_EQ(CameraAuthorizationStatus(), 1);
        std::string error;
        EXPECT_EQ(CameraOpen("", CameraResolution::Auto, false, error), nullptr);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(error.rfind("Camera access denied. ", 0), 0u) << error;
        EXPECT_NE(error.find(c.hint), std::string::npos) << error;
    }
    // A camera the user can open makes the status authorized again.
    FakeNodeSpec open = Webcam("/dev/video1", "Other", "usb-2", {{V4L2_PIX_FMT_YUYV, {{640, 480}}}});
    // The locked node stays in place: one camera that can be opened is enough, and below a virtual
    // one counts too.
    v4l2_.SetNodes({locked, open});
    EXPECT_EQ(CameraAuthorizationStatus(), 0);
    v4l2_.SetNodes({locked});
    os::VirtualCameraAdd("Virtual");
    EXPECT_EQ(CameraAuthorizationStatus(), 0);
    // Nothing at all is "no camera", not a denial.
    os::VirtualCameraRemoveAll();
    v4l2_.SetNodes({});
    EXPECT_EQ(CameraAuthorizationStatus(), 0);
    EXPECT_EQ(v4l2_.OpenDescriptors(), 0);
}

TEST_F(V4l2Camera, CameraThatDisappearsWhileStreamingStops) {
    v4l2_.SetNodes({Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_RGB24, {{kSide, kSide}}}})});
    std::string error;
    CameraHandle* h = CameraOpen("", CameraResolution::Auto, false, error);
    ASSERT_NE(h, nullptr) << error;
    ASSERT_TRUE(CameraIsRunning(h));
    v4l2_.Queue("/dev/video0", FrameOf(Encode(V4L2_PIX_FMT_RGB24, 0)));
    // One ENODEV is enough to end the capture, unlike EIO, which is tolerated a few times in a
    // row.
    v4l2_.Queue("/dev/video0", {FakeDequeue::Error, {}, {}, ENODEV});
    EXPECT_TRUE(WaitFor([&] { return !CameraIsRunning(h); }));
    EXPECT_EQ(CameraStopReason(h), "No such device");
    Frame f;
    EXPECT_TRUE(WaitFor([&] { return Read(h, f); })); // the frame before the loss still arrives
    // Numbering starts at 1, which leaves the 0 of a fresh Frame to mean that nothing has been
    // read.
    EXPECT_EQ(f.sequence, 1u);
    CameraClose(h);
    EXPECT_EQ(v4l2_.OpenDescriptors(), 0);
    EXPECT_EQ(v4l2_.MappedBuffers(), 0);
}

// Called for each delivered frame with the counter as its context. The counter is atomic because
// the test thread polls it while the queue delivers.
void CountFrame(const uint8_t*, int, int, size_t, void* context) { ++*static_cast<std::atomic<int>*>(context); }

TEST_F(V4l2Camera, BuffersOutsideTheMappingAreDroppedAndCounted) {
    v4l2_.SetNodes({Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_YUYV, {{kSide, kSide}}}})});
    std::string error;
    // Works on the capture session directly, since the counts of refused and delivered frames are
    // read from there. at() throws on an empty list, which fails the test instead of reading past
    // the end.
    os::CaptureSession* s = os::CaptureSessionCreate(os::CaptureListDevices().at(0).uniqueId, error);
    ASSERT_NE(s, nullptr) << error;
    os::SerialQueue queue("test.camera");
    std::atomic<int> frames{0};
    os::CaptureSessionSetDelegate(s, CountFrame, &frames, &queue);
    ASSERT_TRUE(os::CaptureSessionStart(s, error)) << error;

    const std::vector<uint8_t> whole = Encode(V4L2_PIX_FMT_YUYV, 0);
    v4l2_.Queue("/dev/video0", {FakeDequeue::BadIndex, {}, {}, 0});  // an index never mapped
    v4l2_.Queue("/dev/video0", {FakeDequeue::Oversize, {}, {}, 0});  // more bytes than the buffer holds
    // A whole YUYV frame is 16 * 16 * 2 = 512 bytes, so 100 cannot fill the picture.
    v4l2_.Queue("/dev/video0", FrameOf({whole.begin(), whole.begin() + 100})); // shorter than one frame
    v4l2_.Queue("/dev/video0", FrameOf(whole));
    // The good frame is queued last, so once it arrives the three bad ones before it have already
    // been dealt with.
    EXPECT_TRUE(WaitFor([&] { return frames == 1; }));
    EXPECT_TRUE(os::CaptureSessionIsRunning(s));
    const os::CaptureStats stats = os::CaptureSessionStatistics(s);
    EXPECT_EQ(stats.refused, 3u);
    EXPECT_EQ(stats.delivered, 1u);
    // Destroyed explicitly while the queue and the counter it was given still exist; both are
    // locals that go away at the end of the test.
    os::CaptureSessionDestroy(s);
    EXPECT_EQ(v4l2_.OpenDescriptors(), 0);
}

TEST_F(V4l2Camera, DevicesThatCannotCaptureFailWithTheirText) {
    FakeNodeSpec busy = Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_YUYV, {{kSide, kSide}}}});
    // The node opens and offers a usable format, and fails only when streaming is switched on, so
    // everything set up before that has to be undone.
    busy.streamOnErrno = EBUSY;
    FakeNodeSpec readOnly = Webcam("/dev/video0", "Cam", "usb-1", {{V4L2_PIX_FMT_YUYV, {{kSide, kSide}}}});
    // Captures video but lacks the streaming capability that mapped buffers require; it offers
    // only read and write calls.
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
        // Each row has failed to open and returned no handle to close, so the failing call itself
        // must have released everything.
        EXPECT_EQ(v4l2_.OpenDescriptors(), 0) << c.error;
        EXPECT_EQ(v4l2_.MappedBuffers(), 0) << c.error;
    }
}

} // namespace
} // namespace Platform::test
