// The audio track of recordings: live samples and audio files.
#include "platform/audio/AudioFile.h"
#include "platform/recorder/Recorder.h"
#include "tests/recorder/RecorderTestSupport.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace Platform {
namespace {

std::string Out(const std::string& name) {
    return test::TempRoot() + "/" + name;
}

// Covers the exact length of a live track: 48777 frames go in as 48 chunks of 1000 and one of 777,
// and the same number must come back after AAC coding, with no padding left at either end. The 17
// video frames last only about 0.57 s, so live sound is also shown not to be cut to the length of
// the picture.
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
        // Samples are interleaved stereo, so frame `off` starts at float 2 * off, while the count
        // passed is in frames. std::min shortens the last chunk to 777 and keeps the read inside
        // `s`.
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

TEST(RecorderAudio, LiveChannelCountsGiveMonoOrStereoTracks) {
    // The requested count maps to one or two channels: 6 gives a stereo track and 0 a mono one. A
    // rate of 0 means no audio track, whatever the channel count.
    const struct {
        double rate;
        int channels;
        const char* expected; // ffprobe's channel count, or null: no audio track
    } cases[] = {
        {48000, 6, "2"}, {44100, 2, "2"}, {48000, 1, "1"}, {48000, 0, "1"}, {0, 2, nullptr}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const std::string path = Out("ch" + std::to_string(n++) + ".mov");
        std::string err;
        RecorderHandle* h = RecorderStart(path, 16, 16, 30, err, {}, false, c.rate, c.channels);
        ASSERT_NE(h, nullptr) << err;
        // Left a sine, right a constant: a mono track keeps only the left.
        std::vector<float> s(2 * 4800);
        for (size_t i = 0; i < 4800; ++i) {
            s[2 * i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f);
            s[2 * i + 1] = 0.9f;
        }
        // Without a track the append returns false, but the recording itself goes on and must
        // still stop successfully.
        EXPECT_EQ(RecorderAppendAudio(h, s.data(), 4800), c.expected != nullptr);
        ASSERT_TRUE(RecorderAppend(h, test::PatternFrame(16, 16, 0, true), 3));
        ASSERT_TRUE(RecorderStop(h, err, nullptr, nullptr)) << err;
        auto info = test::ProbeStream(path, "a", "channels");
        if (!c.expected) {
            EXPECT_TRUE(info.empty());
            continue;
        }
        EXPECT_EQ(info["channels"], c.expected);
        SampleBuffer b;
        ASSERT_TRUE(DecodeVideoAudioTrackToBuffer(path, b, err)) << err;
        EXPECT_EQ(b.frames, 4800);
        double mean = 0;
        // Decoded samples are planar, so the first b.frames values are the left channel. The first
        // 1000 and last 800 are skipped to stay clear of the codec's edges. Were a mono track the
        // average of both sides, the mean would be near 0.45 instead of 0.
        for (int i = 1000; i < 4000; ++i)
            mean += b.samples[static_cast<size_t>(i)];
        EXPECT_NEAR(mean / 3000, 0.0, 0.05); // the sine alone averages to zero
        if (b.channels == 2) {
            // The right channel starts at index b.frames; this is its frame 2000, well inside the
            // constant 0.9.
            EXPECT_NEAR(b.samples[static_cast<size_t>(b.frames) + 2000], 0.9, 0.05);
        }
    }
}

TEST(RecorderAudio, BacklogKeepsTheNewestThirtySecondsAndFinishingEndsLiveAudio) {
    std::string err;
    RecorderHandle* h = RecorderStart(Out("backlog.mp4"), 16, 16, 30, err, {}, false, 48000, 2);
    ASSERT_NE(h, nullptr) << err;
    // At 48000 Hz thirty seconds are 1440000 frames, so one append of 2000000 must drop 560000.
    // The call still returns true, and the loss shows only in the message on stderr.
    std::vector<float> s(2 * 2000000, 0.25f);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(RecorderAppendAudio(h, s.data(), 2000000));
    // Fetched before any ASSERT can leave the test, since stderr stays redirected until this call.
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("recorder: audio encoder backlog overflowed, dropped 560000 frames\n"),
              std::string::npos)
        << messages;
    // The kept frames have all reached the writer by the time the append returns, leaving no
    // backlog.
    EXPECT_NE(RecorderDebugState(h).find("audioBacklog=0 audioWritten=1440000"), std::string::npos)
        << RecorderDebugState(h);
    RecorderFinishAudioInput(h);
    EXPECT_FALSE(RecorderAppendAudio(h, s.data(), 10));
    // Ending the audio input does not end the video. One frame is needed here, because a recording
    // without frames fails to stop.
    ASSERT_TRUE(RecorderAppend(h, test::PatternFrame(16, 16, 0, true), 1));
    ASSERT_TRUE(RecorderStop(h, err, nullptr, nullptr)) << err;
}

// Audio files follow the video: 90 frames at 30 fps are 3 s of audio.
TEST(RecorderAudio, FileAudioLoopsOrStopsWithTheVideo) {
    const std::string stereo = Out("tone.wav"), surround = Out("surround.wav");
    ASSERT_EQ(test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                "sine=frequency=300:sample_rate=48000:duration=1", "-ac", "2",
                                "-c:a", "pcm_f32le", stereo})
                  .code,
              0);
    // The pan filter copies the one generated channel into all six of a 5.1 layout, giving a file
    // with more channels than the track may have.
    ASSERT_EQ(test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                "sine=frequency=300:sample_rate=48000:duration=1", "-af",
                                "pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0", "-c:a", "pcm_f32le",
                                surround})
                  .code,
              0);
    // Expected lengths at 48000 Hz: the one-second file looped over 3 s of video gives 3 * 48000 =
    // 144000 frames; unlooped, it ends after its own 48000 and is not padded to the video's end.
    const struct {
        std::string file;
        bool loop;
        int frames;
    } cases[] = {{stereo, true, 144000}, {surround, true, 144000}, {stereo, false, 48000}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + (c.loop ? " looped" : ""));
        const std::string path = Out("file" + std::to_string(n++) + ".mp4");
        std::string err;
        RecorderHandle* h = RecorderStart(path, 16, 16, 30, err, c.file, c.loop);
        ASSERT_NE(h, nullptr) << err;
        float s[2] = {0, 0};
        EXPECT_FALSE(RecorderAppendAudio(h, s, 1)); // the file feeds the track
        for (int i = 0; i < 90; ++i) {
            ASSERT_TRUE(RecorderAppend(h, test::PatternFrame(16, 16, i, true), 1));
            // Extra kicks while the file is feeding the track must neither repeat nor lose sound;
            // the exact frame count below would show either.
            if (i % 10 == 0) RecorderKickEncoder(h);
        }
        int written = 0;
        ASSERT_TRUE(RecorderStop(h, err, &written, nullptr)) << err;
        EXPECT_EQ(written, 90);
        EXPECT_EQ(test::ProbeStream(path, "a:0", "channels")["channels"], "2");
        SampleBuffer b;
        ASSERT_TRUE(DecodeVideoAudioTrackToBuffer(path, b, err)) << err;
        EXPECT_EQ(b.frames, c.frames);
        EXPECT_EQ(b.sampleRate, 48000);
        // Every pass of the file is heard: a second in, the tone again.
        if (c.loop) {
            // 300 Hz fits a whole number of cycles into the one-second file, so the second pass
            // has the same phase as the first. Frame 1000 is 6.25 cycles in, a crest of the sine,
            // where silence or a shift at the seam stands out.
            EXPECT_NEAR(b.samples[48000 + 1000], b.samples[1000], 0.05);
        }
    }
}

// Sound the encoder cannot take as it is gets resampled; sound that is not
// there is reported along with the video-only recording, never silently.
TEST(RecorderAudio, MissingSoundIsReportedAndHighRatesAreResampled) {
    const std::string high = Out("high.wav"), silent = Out("silent.mp4");
    ASSERT_EQ(test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                "sine=frequency=300:sample_rate=192000:duration=2", "-ac", "2",
                                "-c:a", "pcm_s16le", high})
                  .code,
              0);
    // A valid movie with a video stream only: the file opens, but there is no sound in it to
    // record.
    ASSERT_EQ(test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                "color=c=gray:s=32x32:r=10", "-t", "0.5", "-c:v", "libx264",
                                "-pix_fmt", "yuv420p", silent})
                  .code,
              0);
    // A file that does not exist and one without sound must give the same kind of message. The
    // 192000 Hz file is brought down to 96000, the highest rate AAC has.
    const struct {
        std::string audio;
        const char* problem; // null: the sound is recorded
        int rate;
    } cases[] = {
        {Out("missing.wav"), "no audio track: could not open audio '", 0},
        {silent, "no audio track: could not open audio '", 0},
        {high, nullptr, 96000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audio);
        const std::string path = Out("sound" + std::to_string(n++) + ".mp4");
        std::string err;
        testing::internal::CaptureStderr();
        // A missing sound source does not fail the start: the handle is valid and `err` holds the
        // problem as a warning. Callers must therefore judge success by the handle, not by an
        // empty `err`.
        RecorderHandle* h = RecorderStart(path, 16, 16, 30, err, c.audio, false);
        const std::string messages = testing::internal::GetCapturedStderr();
        ASSERT_NE(h, nullptr) << err;
        for (int i = 0; i < 30; ++i)
            ASSERT_TRUE(RecorderAppend(h, test::PatternFrame(16, 16, i, true), 1));
        // A separate string, so that the message from the start is still in `err` for the checks
        // below.
        std::string stopErr;
        ASSERT_TRUE(RecorderStop(h, stopErr, nullptr, nullptr)) << stopErr;
        if (c.problem) {
            // rfind from position 0 tests for a prefix; the rest of the message is left open. The
            // same full text must also have gone to stderr.
            EXPECT_EQ(err.rfind(c.problem, 0), 0u) << err;
            EXPECT_NE(messages.find(err), std::string::npos) << messages;
            EXPECT_TRUE(test::ProbeStream(path, "a", "channels").empty());
        } else {
            EXPECT_EQ(err, "");
            SampleBuffer b;
            ASSERT_TRUE(DecodeVideoAudioTrackToBuffer(path, b, err)) << err;
            EXPECT_EQ(b.sampleRate, c.rate);
            // The source lasts two seconds, so this also shows that file audio is cut at the
            // video's end.
            EXPECT_EQ(b.frames, c.rate); // one second: 30 frames at 30 fps
            // The tone survives the resampling.
            float peak = 0;
            for (int i = 0; i < b.frames; ++i)
                peak = std::max(peak, std::fabs(b.samples[static_cast<size_t>(i)]));
            // The length alone would also be right for a silent track.
            EXPECT_GT(peak, 0.05f);
        }
    }
}

// Frames faster than real time at a low frame rate: the file audio must
// still reach the video's end (4 s here), not stop where the audio input
// last had room.
TEST(RecorderAudio, FileAudioReachesTheEndOfFastLowRateVideo) {
    const std::string tone = Out("ten.wav");
    ASSERT_EQ(test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000:duration=10", "-ac", "2",
                                "-c:a", "pcm_s16le", tone})
                  .code,
              0);
    const std::string path = Out("fast.mp4");
    std::string err;
    RecorderHandle* h = RecorderStart(path, 160, 120, 2, err, tone, false);
    ASSERT_NE(h, nullptr) << err;
    for (int i = 0; i < 8; ++i) {
        // An append to a full queue drops the frame instead of waiting, and a dropped frame would
        // shorten the video. Only this thread appends, so room once seen stays there for the next
        // call.
        while (!RecorderQueueHasRoom(h, 160 * 120 * 4))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(RecorderAppend(h, test::PatternFrame(160, 120, i, true), 1));
    }
    int written = 0;
    ASSERT_TRUE(RecorderStop(h, err, &written, nullptr)) << err;
    EXPECT_EQ(written, 8);
    SampleBuffer b;
    ASSERT_TRUE(DecodeVideoAudioTrackToBuffer(path, b, err)) << err;
    // 8 frames at 2 fps last 4 s, so 192000 frames are taken from the ten-second file.
    EXPECT_EQ(b.frames, 4 * 48000);
}

// A render thread, an audio thread and a control thread at once; run under
// ThreadSanitizer this checks the lock order of the queue, pool and audio.
TEST(RecorderAudio, RenderAudioAndControlThreadsTogether) {
    const std::string path = Out("threads.mp4");
    std::string err;
    RecorderHandle* h = RecorderStart(path, 32, 32, 60, err, {}, false, 48000, 2);
    ASSERT_NE(h, nullptr) << err;
    // From here to the joins only EXPECT may be used: a failing ASSERT would return with the
    // threads still joinable, which terminates the program.
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> s(2 * 800, 0.1f);
        while (!done) {
            RecorderAppendAudio(h, s.data(), 800);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread control([&] {
        while (!done) {
            (void)RecorderDebugState(h);
            RecorderFlushPendingAudio(h);
            RecorderKickEncoder(h);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    int accepted = 0;
    for (int i = 0; i < 120; ++i) {
        // Acquiring brings the buffer pool into play on this thread; the assignment then replaces
        // that buffer with the pattern's own storage.
        auto frame = RecorderAcquireFrameBuffer(h);
        frame = test::PatternFrame(32, 32, i, true);
        // Repeats alternate between 1 and 2 and are counted as such, because the written count
        // includes repeated frames: 180 if all 120 appends are accepted.
        if (RecorderAppend(h, std::move(frame), 1 + i % 2)) accepted += 1 + i % 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both threads use `h`, so they must have ended before RecorderStop is given it.
    done = true;
    audio.join();
    control.join();
    int written = 0, dropped = 0;
    ASSERT_TRUE(RecorderStop(h, err, &written, &dropped)) << err;
    EXPECT_EQ(written, accepted);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(test::ProbeStream(path, "v:0", "nb_frames")["nb_frames"], std::to_string(accepted));
}

// The front end: the full usage for --help, and a recording that was to have
// sound but has none ends with a failing status and says so.
TEST(RecordCommand, HelpAndMissingSound) {
    const std::string tool = test::BinDir() + "/morvanta-platform";
    const auto help = test::RunProgram({tool, "record", "--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* option : {"--seconds", "--size", "--fps", "--codec", "--audio", "--loop", "--unpaced"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
    const std::string path = Out("cli.mp4");
    // Half a second at 10 fps keeps the run short, and the audio path names a file that is never
    // created.
    const auto r = test::RunProgram({tool, "record", path, "--size", "32x32", "--fps", "10", "--seconds",
                                     "0.5", "--unpaced", "--audio", Out("missing.wav")});
    // The status reports the missing sound although the video-only movie is kept, as the last
    // check shows.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("without audio"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("no audio track"), std::string::npos) << r.err;
    EXPECT_TRUE(test::Exists(path));
}

} // namespace
} // namespace Platform
