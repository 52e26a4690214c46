// Camera capture through the virtual camera: listing, permission, opening,
// resolution choice, and the frames the render loop reads.
#include "platform/camera/Camera.h"
#include "platform/os/camera/Capture.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/support/Services.h"

#include <gtest/gtest.h>

#include <array>

namespace Platform::test {
namespace {

using os::CaptureFrameSize;

// Fields stand in the byte order of a pushed pixel, so Bgra{1, 2, 3, 4} is blue 1, green 2, red 3
// and alpha 4.
struct Bgra {
    uint8_t b, g, r, a;
};

// Pushes a frame given as rows of BGRA pixels, top row first, and waits
// until it went through the handle's queue.
void Push(const std::string& id, const std::vector<std::vector<Bgra>>& rows) {
    // Rows are packed without gaps, so the stride is width times 4: a 2x2 frame becomes 16 bytes
    // with a stride of 8. The width comes from the first row, so there must be at least one row
    // and all rows must be equally long.
    std::vector<uint8_t> bytes;
    for (const auto& row : rows)
        for (Bgra p : row) bytes.insert(bytes.end(), {p.b, p.g, p.r, p.a});
    const int w = int(rows[0].size()), h = int(rows.size());
    ASSERT_TRUE(os::VirtualCameraPush(id, bytes.data(), w, h, size_t(w) * 4));
    os::VirtualCameraSync(id);
}

// A single grey pixel looks the same after flipping, mirroring or swapping red and blue, so tests
// about counting and timing don't depend on the pixel conversion.
void PushSolid(const std::string& id, uint8_t value) { Push(id, {{{value, value, value, 255}}}); }

struct Frame {
    std::vector<uint8_t> pixels;
    int width = 0, height = 0;
    uint64_t sequence = 0;
};

bool Read(CameraHandle* h, Frame& f) { return CameraReadFrame(h, f.pixels, f.width, f.height, f.sequence); }

// Handles obtained through Open belong to the fixture, which closes them at the end. A test that
// closes one itself must also clear handles_, or TearDown would close it a second time.
class CameraTest : public CameraEnvironment {
protected:
    CameraHandle* Open(const std::string& id, CameraResolution r = CameraResolution::Auto, bool mirror = false) {
        std::string error;
        CameraHandle* h = CameraOpen(id, r, mirror, error);
        EXPECT_NE(h, nullptr) << error;
        // Stored even when the open failed, since EXPECT_NE does not stop the test; CameraClose
        // ignores null.
        handles_.push_back(h);
        return h;
    }
    void TearDown() override {
        // Sessions end first, while their virtual cameras and the fake driver still exist; the
        // base class then removes the cameras.
        for (CameraHandle* h : handles_) CameraClose(h);
        CameraEnvironment::TearDown();
    }
    std::vector<CameraHandle*> handles_;
};

TEST_F(CameraTest, ListsOnlyEnabledCamerasFirstIsDefault) {
    // The fixture's fake driver has no nodes here, so a real webcam on the test machine can't
    // change the result.
    EXPECT_TRUE(CameraListDevices().empty()); // no camera invented on a machine without one
    const std::string a = os::VirtualCameraAdd("Front");
    const std::string b = os::VirtualCameraAdd("Side");
    const std::vector<CameraDeviceInfo> list = CameraListDevices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].uniqueId, a);
    EXPECT_EQ(list[0].name, "Front");
    EXPECT_TRUE(list[0].isDefault);
    EXPECT_EQ(list[1].uniqueId, b);
    EXPECT_FALSE(list[1].isDefault);
    os::VirtualCameraRemoveAll();
    EXPECT_TRUE(CameraListDevices().empty());
}

TEST_F(CameraTest, EachFrameIsReadOnceAndOnlyTheNewest) {
    const std::string id = os::VirtualCameraAdd("Cam");
    CameraHandle* h = Open(id);
    ASSERT_TRUE(CameraIsRunning(h));
    Frame f;
    EXPECT_FALSE(Read(h, f)); // before the first frame

    PushSolid(id, 10);
    ASSERT_TRUE(Read(h, f));
    EXPECT_EQ(f.sequence, 1u);
    EXPECT_EQ(f.width, 1);
    EXPECT_EQ(f.height, 1);
    EXPECT_EQ(f.pixels, (std::vector<uint8_t>{10, 10, 10, 255}));
    EXPECT_FALSE(Read(h, f)); // nothing newer

    // Each push waits for the queue, so both frames have arrived before the read. The skipped
    // frame still took a number, which is why the sequence goes from 1 to 3.
    PushSolid(id, 20);
    PushSolid(id, 30);
    ASSERT_TRUE(Read(h, f));
    EXPECT_EQ(f.sequence, 3u); // the newest; frame 2 is never returned
    EXPECT_EQ(f.pixels[0], 30);
    EXPECT_FALSE(Read(h, f));
}

TEST_F(CameraTest, TwoByTwoIsFlippedReorderedAndOptionallyMirrored) {
    // Top row P, Q; bottom row S, T; given as B, G, R, A.
    const Bgra P{1, 2, 3, 4}, Q{11, 12, 13, 14}, S{21, 22, 23, 24}, T{31, 32, 33, 34};
    // Builds the expected bytes in output order: P{1, 2, 3, 4} becomes 3, 2, 1, 4. All sixteen
    // input values differ, so a misplaced channel or pixel can't go unnoticed.
    auto rgba = [](std::initializer_list<Bgra> ps) {
        std::vector<uint8_t> v;
        for (Bgra p : ps) v.insert(v.end(), {p.r, p.g, p.b, p.a});
        return v;
    };
    const std::string id = os::VirtualCameraAdd("Cam");
    struct Case {
        bool mirror;
        std::vector<uint8_t> expected;
    };
    // Output starts with the bottom row: P Q over S T reads back as S, T, P, Q. Mirroring also
    // reverses each row, giving T, S, Q, P.
    for (const Case& c : {Case{false, rgba({S, T, P, Q})}, Case{true, rgba({T, S, Q, P})}}) {
        SCOPED_TRACE(c.mirror);
        CameraHandle* h = Open(id, CameraResolution::Auto, c.mirror);
        Push(id, {{P, Q}, {S, T}});
        Frame f;
        ASSERT_TRUE(Read(h, f));
        EXPECT_EQ(f.width, 2);
        EXPECT_EQ(f.height, 2);
        EXPECT_EQ(f.pixels, c.expected);

        // A change of mirroring applies from the next frame on.
        CameraSetMirror(h, !c.mirror);
        Push(id, {{P, Q}, {S, T}});
        ASSERT_TRUE(Read(h, f));
        EXPECT_EQ(f.pixels, c.mirror ? rgba({S, T, P, Q}) : rgba({T, S, Q, P}));
        CameraClose(h);
        handles_.clear();
    }
}

TEST_F(CameraTest, ResolutionPicksPresetThenHighThenPhoto) {
    const std::vector<CaptureFrameSize> all = {{640, 480}, {1280, 720}, {1920, 1080}};
    const std::vector<CaptureFrameSize> small = {{320, 240}, {800, 600}};
    const std::vector<CaptureFrameSize> huge = {{3840, 2160}, {4096, 3072}};
    struct Case {
        std::vector<CaptureFrameSize> sizes;
        // An int, cast at the open, so the table can hold values such as 7 that name no preset.
        int resolution;
        CaptureFrameSize expected;
    } cases[] = {
        {all, 1, {1920, 1080}},  {all, 2, {1280, 720}},   {all, 3, {640, 480}},
        {all, 0, {1920, 1080}},  {all, 7, {1920, 1080}},  // outside 1-3 behaves like Auto
        {small, 2, {800, 600}},                            // no 720p: largest up to 1080p
        {huge, 1, {4096, 3072}},                           // nothing up to 1080p: largest of all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resolution);
        // Cameras from earlier cases stay registered until TearDown, all named Cam, so the open
        // has to go by id to reach the one with this case's sizes.
        const std::string id = os::VirtualCameraAdd("Cam", c.sizes);
        CameraHandle* h = Open(id, CameraResolution(c.resolution));
        EXPECT_EQ(os::VirtualCameraStreamSize(id), c.expected);
        CameraClose(h);
        handles_.clear();
    }

    // A running session changes size; an unsupported preset falls back the same way.
    const std::string id = os::VirtualCameraAdd("Cam", all);
    CameraHandle* h = Open(id, CameraResolution::P480);
    EXPECT_EQ(os::VirtualCameraStreamSize(id), (CaptureFrameSize{640, 480}));
    // The size is checked with no wait in between, so the switch must be complete when
    // CameraSetResolution returns.
    CameraSetResolution(h, CameraResolution::P720);
    EXPECT_EQ(os::VirtualCameraStreamSize(id), (CaptureFrameSize{1280, 720}));
    EXPECT_TRUE(CameraIsRunning(h));
    CameraSetResolution(h, CameraResolution(7));
    EXPECT_EQ(os::VirtualCameraStreamSize(id), (CaptureFrameSize{1920, 1080}));
}

TEST_F(CameraTest, UnknownIdOpensTheDefaultCamera) {
    const std::string first = os::VirtualCameraAdd("First");
    const std::string second = os::VirtualCameraAdd("Second");
    for (const std::string& id : {std::string(), std::string("no-such-camera"), std::string("/dev/video0")}) {
        CameraHandle* h = Open(id);
        // A stream width of 0 stands for a camera with no stream, which shows that the fallback
        // left the second camera alone.
        EXPECT_NE(os::VirtualCameraStreamSize(first).width, 0) << id;
        EXPECT_EQ(os::VirtualCameraStreamSize(second).width, 0) << id;
        CameraClose(h);
        handles_.clear();
    }
    // The counterpart: a known id is honoured even when it isn't the default camera's.
    CameraHandle* h = Open(second);
    EXPECT_NE(os::VirtualCameraStreamSize(second).width, 0);
    (void)h;
}

TEST_F(CameraTest, PermissionAnswers) {
    os::VirtualCameraAdd("Cam");
    const std::string denied =
        "Camera access denied. Enable Camera permission in System Settings -> Privacy & Security.";
    // The unknown status 42 is reported as 3 and handled like it. Only these two ask the user; 1
    // and 2 are refused without a request.
    struct Case {
        int status;
        int reported;
        std::string error;
        int requests; // access requests made by the open
    } cases[] = {{1, 1, denied, 0}, {2, 2, denied, 0}, {3, 3, "Waiting for Camera permission...", 1},
                 {42, 3, "Waiting for Camera permission...", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        os::VirtualCameraSetAuthorization(c.status);
        const int before = os::VirtualCameraAccessRequests();
        std::string error;
        // With status 3 the open asks and still returns null; the caller has to open again once
        // the answer is there, as is done below with status 0.
        EXPECT_EQ(CameraOpen("", CameraResolution::Auto, false, error), nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(os::VirtualCameraAccessRequests() - before, c.requests);
        EXPECT_EQ(CameraAuthorizationStatus(), c.reported); // unchanged until the user answers
        EXPECT_EQ(os::VirtualCameraOpenSessions(), 0);
    }
    os::VirtualCameraSetAuthorization(0); // the user said yes
    EXPECT_EQ(CameraAuthorizationStatus(), 0);
    Open("");
    os::VirtualCameraSetAuthorization(-1);
    EXPECT_EQ(CameraAuthorizationStatus(), 0); // Linux asks nobody
}

TEST_F(CameraTest, FailuresReturnNullWithTheirTextAndLeaveNothingRunning) {
    using F = os::VirtualCameraFailure;
    struct Case {
        F failure;
        std::string error;
    } cases[] = {
        {F::InputWithError, "The virtual camera is in use by another application"},
        {F::InputWithoutError, "Could not open camera device input"},
        {F::AddInput, "Cannot add camera input to session"},
        {F::AddOutput, "Cannot add video data output to session"},
        {F::Start, "the virtual camera refused to start"},
    };
    std::string error;
    EXPECT_EQ(CameraOpen("", CameraResolution::Auto, false, error), nullptr);
    EXPECT_EQ(error, "No camera device found");
    os::VirtualCameraAdd("Cam");
    for (const Case& c : cases) {
        // One armed failure serves one open, so each case arms its own, and the plain Open after
        // the loop must succeed.
        os::VirtualCameraFailNext(c.failure);
        error.clear();
        EXPECT_EQ(CameraOpen("", CameraResolution::Auto, false, error), nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(os::VirtualCameraOpenSessions(), 0) << c.error;
    }
    Open(""); // the camera itself is fine
}

TEST_F(CameraTest, NullHandleIsIgnored) {
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    uint64_t s = 0;
    CameraClose(nullptr);
    CameraSetMirror(nullptr, true);
    CameraSetResolution(nullptr, CameraResolution::P720);
    EXPECT_FALSE(CameraIsRunning(nullptr));
    EXPECT_FALSE(CameraReadFrame(nullptr, pixels, w, h, s));
}

TEST_F(CameraTest, UnusableFramesAreDroppedWithoutCounting) {
    const std::string id = os::VirtualCameraAdd("Cam");
    CameraHandle* h = Open(id);
    // Two BGRA pixels need 8 bytes a row, but the first push states a stride of 4.
    const uint8_t tiny[8] = {};
    EXPECT_FALSE(os::VirtualCameraPush(id, tiny, 2, 1, 4));               // rows shorter than their pixels
    // 400000 is the correct stride for 100000 pixels, so the total size alone causes the refusal.
    EXPECT_FALSE(os::VirtualCameraPush(id, tiny, 100000, 100000, 400000)); // 40 GB: refused, not allocated
    EXPECT_FALSE(os::VirtualCameraPush(id, tiny, 0, 1, 4));
    os::VirtualCameraSync(id);
    Frame f;
    EXPECT_FALSE(Read(h, f));
    // Sequence 1 for this frame proves that the three refused pushes used up no numbers.
    PushSolid(id, 5);
    ASSERT_TRUE(Read(h, f));
    EXPECT_EQ(f.sequence, 1u);
}

TEST_F(CameraTest, CameraThatGoesAwayStopsRunning) {
    const std::string id = os::VirtualCameraAdd("Cam");
    CameraHandle* h = Open(id);
    // Left unread until after the disconnect, so the read there still has a new frame to return.
    PushSolid(id, 1);
    os::VirtualCameraDisconnect(id);
    EXPECT_FALSE(CameraIsRunning(h));
    Frame f;
    EXPECT_TRUE(Read(h, f)); // the last frame stays readable
    EXPECT_FALSE(os::VirtualCameraPush(id, f.pixels.data(), 1, 1, 4));
}

TEST_F(CameraTest, TestPictureMoves) {
    // With the last argument true the camera produces frames by itself; nothing is pushed, so the
    // test waits for them.
    const std::string id = os::VirtualCameraAdd("Pattern", {{64, 48}}, true);
    CameraHandle* h = Open(id);
    Frame a, b;
    ASSERT_TRUE(WaitFor([&] { return Read(h, a); }));
    // Each frame is read once, so this second read can succeed only with a later frame.
    ASSERT_TRUE(WaitFor([&] { return Read(h, b); }));
    EXPECT_EQ(a.width, 64);
    EXPECT_EQ(a.height, 48);
    EXPECT_GT(b.sequence, a.sequence);
    EXPECT_NE(a.pixels, b.pixels);
}

} // namespace
} // namespace Platform::test
