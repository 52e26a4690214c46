// The audio track of recordings: live samples and audio files.
#include "platform/audio/AudioFile.h"
#include "platform/recorder/Recorder.h"
#include "tests/recorder/RecorderTestSupport.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Platform {
namespace {

std::string Out(const std::string& name) { return test::TempRoot() + "/" + name; }

TEST(RecorderAudio, LiveStereoTrackIsSampleExact) {
    const std::string path = Out("live.mp4");
    std::string err;
    RecorderHandle* h = RecorderStart(path, 16, 16, 30, err, {}, false, 48000, 2);
    ASSERT_NE(h, nullptr) << err;
    const int kFrames = 48000 + 777;
    std::vector<float> s(static_cast<size_t>(kFrames) * 2);
    for (int i = 0; i < kFrames; ++i) {
        s[2 * i] = 0.5f * std::sin(i * 0.05f);
        s[2 * i + 1] = -0.5f * std::sin(i * 0.05f);
    }
    for (int off = 0; off < kFrames; off += 1000) {
        ASSERT_TRUE(RecorderAppendAudio(h, s.data() + 2 * off, std::min(1000, kFrames - off)));
        if (off % 3000 == 0) {
            ASSERT_TRUE(RecorderAppend(h, test::PatternFrame(16, 16, off / 1000, true), 1));
        }
    }
    ASSERT_TRUE(RecorderStop(h, err, nullptr, nullptr)) << err;
    SampleBuffer b;
    ASSERT_TRUE(DecodeVideoAudioTrackToBuffer(path, b, err)) << err;
    EXPECT_EQ(b.channels, 2);
    EXPECT_EQ(b.sampleRate, 48000);
    EXPECT_EQ(b.frames, kFrames);
    auto info = test::ProbeStream(path, "a:0", "codec_name,channels,sample_rate");
    EXPECT_EQ(info["codec_name"], "aac");
    EXPECT_EQ(info["channels"], "2");
}

} // namespace
} // namespace Platform
