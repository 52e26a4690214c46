// Whole-clip decoding of real files made by the ffmpeg command.
#include "platform/audio/AudioFile.h"
#include "platform/os/audiofile/AudioFileReader.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sys/stat.h>

namespace Platform {
namespace {

// Decodes fixture files through three entry points: whole audio clips, the audio track of a movie,
// and a reader that is pulled in steps. Whole-clip results are planar, with all of channel 0 first
// and then all of channel 1, and ExpectRamp checks that layout against a known ramp. The failure
// tests check the error text and that the caller's record is not changed by a failed decode.
// Records and error strings are often filled with old values first, so that a missing reset or a
// stray write shows up.
std::string Fixture(const std::string& name) {
    return std::string(MORVANTA_AUDIOFILE_FIXTURES) + "/" + name;
}

// Channel 0 holds n / 1000 and channel 1 -n / 1000 for sample n.
void ExpectRamp(const SampleBuffer& b, double tolerance) {
    // The shape is asserted before the loop, because the indexes below rely on 2000 samples being
    // there.
    ASSERT_EQ(b.channels, 2);
    ASSERT_EQ(b.frames, 1000);
    ASSERT_EQ(b.samples.size(), 2000u);
    EXPECT_EQ(b.sampleRate, 48000);
    // Steps of 37 land on the last sample too, since 27 * 37 = 999; for channel 1 that is index
    // 1999.
    for (int n = 0; n < 1000; n += 37) {
        EXPECT_NEAR(b.samples[n], n / 1000.0, tolerance) << n;
        EXPECT_NEAR(b.samples[1000 + n], -n / 1000.0, tolerance) << n;
    }
}

TEST(AudioFileDecode, StereoRampsAreSplitIntoPlanarBlocks) {
    struct Case {
        const char* file;
        // The 16-bit files can be off by one quantization step, 1/32768, while the float file
        // should match almost exactly.
        double tolerance;
    } cases[] = {{"float.wav", 1e-6}, {"int16.wav", 1.0 / 32768}, {"ramp.flac", 1.0 / 32768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SampleBuffer b;
        std::string err = "stale";
        ASSERT_TRUE(DecodeAudioFileToBuffer(Fixture(c.file), b, err)) << err;
        EXPECT_TRUE(err.empty());
        ExpectRamp(b, c.tolerance);
    }
}

TEST(AudioFileDecode, SixteenChannelsThenAReusedRecordHoldsOnlyTheNewClip) {
    SampleBuffer b;
    std::string err;
    ASSERT_TRUE(DecodeAudioFileToBuffer(Fixture("ch16.wav"), b, err)) << err;
    ASSERT_EQ(b.channels, 16);
    ASSERT_EQ(b.frames, 500);
    EXPECT_EQ(b.sampleRate, 44100);
    // Each channel holds a constant level of c / 16, so the first and last sample of its block
    // show both the channel order and the block borders. Channel 15 is 0.9375 at indexes 7500 and
    // 7999.
    for (int c = 0; c < 16; ++c) {
        EXPECT_NEAR(b.samples[static_cast<size_t>(c) * 500], c / 16.0, 1e-6) << c;
        EXPECT_NEAR(b.samples[static_cast<size_t>(c) * 500 + 499], c / 16.0, 1e-6) << c;
    }
    // The record still holds 16 * 500 = 8000 samples here. ExpectRamp wants exactly 2000, so a
    // decode that appended or kept the old tail would fail.
    ASSERT_TRUE(DecodeAudioFileToBuffer(Fixture("float.wav"), b, err)) << err;
    ExpectRamp(b, 1e-6);
}

TEST(AudioFileDecode, AacPrimingAndPaddingDoNotLengthenTheClip) {
    SampleBuffer b;
    std::string err;
    ASSERT_TRUE(DecodeAudioFileToBuffer(Fixture("sine.m4a"), b, err)) << err;
    EXPECT_EQ(b.channels, 1);
    // AAC codes blocks of 1024 samples, and 48000 is not a multiple of that (46.875 blocks), so
    // the exact count shows that the padding was cut away.
    EXPECT_EQ(b.frames, 48000);
    EXPECT_EQ(b.sampleRate, 48000);
    float peak = 0;
    for (float s : b.samples)
        peak = std::max(peak, std::fabs(s));
    // A clip of the right length could still be silent; the peak rules that out.
    EXPECT_GT(peak, 0.1f);
}

TEST(AudioFileDecode, FailuresLeaveTheRecordUntouched) {
    // A real file whose name looks like a URL or a protocol list is still a file.
    const std::string colon = test::TempRoot() + "/a:b.wav";
    std::filesystem::copy_file(Fixture("float.wav"), colon);
    // In ffmpeg's URL syntax this string joins two files that do exist. Taken as a plain path it
    // names nothing, so the decode has to fail.
    const std::string concat = "concat:" + Fixture("float.wav") + "|" + Fixture("float.wav");
    struct Case {
        std::string path;
        const char* message; // null: any message
    } cases[] = {
        {Fixture("empty.wav"), "empty audio file"}, {Fixture("junk.wav"), nullptr},
        {Fixture("missing.wav"), nullptr},          {concat, nullptr},
        {"http://127.0.0.1:9/x.wav", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SampleBuffer b;
        // A small but consistent record, 3 channels of 1 frame, whose values none of the fixtures
        // would produce.
        b.samples = {1, 2, 3};
        b.channels = 3;
        b.frames = 1;
        b.sampleRate = 7;
        std::string err;
        EXPECT_FALSE(DecodeAudioFileToBuffer(c.path, b, err));
        EXPECT_FALSE(err.empty());
        if (c.message) {
            EXPECT_EQ(err, c.message);
        }
        EXPECT_EQ(b.samples, (std::vector<float>{1, 2, 3}));
        EXPECT_EQ(b.channels, 3);
        EXPECT_EQ(b.frames, 1);
        EXPECT_EQ(b.sampleRate, 7);
    }
    SampleBuffer b;
    std::string err;
    ASSERT_TRUE(DecodeAudioFileToBuffer(colon, b, err)) << err;
    ExpectRamp(b, 1e-6);
}

// Only regular files are decoded: a FIFO is refused at once instead of
// waiting for a writer forever, and a concatenation list, which would read
// the files it names, is no sound file.
TEST(AudioFileDecode, OnlyRegularSoundFilesAreOpened) {
    const std::string fifo = test::TempRoot() + "/pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = test::TempRoot() + "/folder.wav";
    std::filesystem::create_directory(folder);
    const std::string list = test::TempRoot() + "/list.wav";
    // ffmpeg recognises a concatenation list by this header and not by the file extension, so the
    // .wav name does not hide what it is.
    test::WriteFile(list, "ffconcat version 1.0\nfile '" + Fixture("float.wav") + "'\nfile '" +
                              Fixture("float.wav") + "'\n");
    for (const std::string& path : {fifo, folder, list}) {
        SCOPED_TRACE(path);
        SampleBuffer b;
        std::string err;
        EXPECT_FALSE(DecodeAudioFileToBuffer(path, b, err));
        EXPECT_FALSE(err.empty());
        EXPECT_FALSE(DecodeVideoAudioTrackToBuffer(path, b, err));
        EXPECT_EQ(err, "could not open file");
        // The step-by-step reader must refuse the same three paths, since it can be opened without
        // going through the decode functions.
        EXPECT_EQ(os::OpenAudioFile(path, os::AudioFileKind::AudioFile, 2, err), nullptr);
    }
}

TEST(MovieAudioDecode, FirstAudioTrackOfAMovie) {
    SampleBuffer b;
    std::string err = "stale";
    ASSERT_TRUE(DecodeVideoAudioTrackToBuffer(Fixture("movie.mp4"), b, err)) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(b.channels, 2);
    EXPECT_EQ(b.sampleRate, 44100);
    // One second at 44100 Hz, so the second channel's block starts at index 44100 and its middle
    // sample is at 66150.
    EXPECT_EQ(b.frames, 44100);
    EXPECT_EQ(b.samples.size(), 2u * static_cast<size_t>(b.frames));
    // The same sine on both channels.
    const size_t mid = static_cast<size_t>(b.frames) / 2;
    EXPECT_NEAR(b.samples[mid], b.samples[static_cast<size_t>(b.frames) + mid], 1e-3);
    // A plain audio file is an asset with an audio track too.
    ASSERT_TRUE(DecodeVideoAudioTrackToBuffer(Fixture("float.wav"), b, err)) << err;
    ExpectRamp(b, 1e-6);
}

TEST(MovieAudioDecode, Failures) {
    // Messages are compared exactly: a file that cannot be opened, one without audio and one whose
    // track cannot be decoded are told apart. ch16.wav is refused here although
    // DecodeAudioFileToBuffer accepts all its 16 channels.
    struct Case {
        std::string path;
        const char* message;
    } cases[] = {
        {Fixture("silent.mp4"), "no audio track in this file"},
        {Fixture("ch12.mov"), "failed to decode audio track"},
        {Fixture("ch16.wav"), "failed to decode audio track"},
        {Fixture("junk.wav"), "could not open file"},
        {Fixture("missing.mp4"), "could not open file"},
        {"concat:" + Fixture("movie.mp4") + "|" + Fixture("movie.mp4"), "could not open file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SampleBuffer b;
        std::string err;
        EXPECT_FALSE(DecodeVideoAudioTrackToBuffer(c.path, b, err));
        EXPECT_EQ(err, c.message);
        EXPECT_TRUE(b.samples.empty());
        EXPECT_EQ(b.frames, 0);
    }
}

// The step-by-step reader the recorder pulls file audio from.
TEST(AudioFileReader, UnreadRewindAndMixDown) {
    std::string err;
    auto r = os::OpenAudioFile(Fixture("float.wav"), os::AudioFileKind::AudioFile, 2, err);
    ASSERT_NE(r, nullptr) << err;
    ASSERT_EQ(r->Channels(), 2);
    std::vector<float> l(600), rr(600);
    // Every Read below writes from the start of these two buffers, so 600 frames is the most that
    // may be asked for at once.
    float* planes[2] = {l.data(), rr.data()};
    ASSERT_EQ(r->Read(planes, 300, err), 300);
    // A chunk given back is delivered again, and the position follows.
    r->Unread(planes, 300);
    EXPECT_EQ(r->Position(), 0);
    ASSERT_EQ(r->Read(planes, 600, err), 600);
    // Sample 299 is the last one that was given back and sample 599 comes fresh from the file, so
    // this one read crosses the border between the two without a gap or a repeat.
    EXPECT_NEAR(l[299], 0.299, 1e-6);
    EXPECT_NEAR(rr[599], -0.599, 1e-6);
    // Of 1000 frames 600 are consumed, so a request for 600 returns the remaining 400. After that
    // a read gives 0.
    ASSERT_EQ(r->Read(planes, 600, err), 400);
    EXPECT_TRUE(r->AtEnd());
    EXPECT_EQ(r->Read(planes, 600, err), 0);
    ASSERT_TRUE(r->Rewind(err)) << err;
    EXPECT_FALSE(r->AtEnd());
    ASSERT_EQ(r->Read(planes, 10, err), 10);
    EXPECT_NEAR(l[5], 0.005, 1e-6);

    // Sixteen channels are mixed down to the two asked for; fewer stay as they are.
    auto many = os::OpenAudioFile(Fixture("ch16.wav"), os::AudioFileKind::AudioFile, 2, err);
    ASSERT_NE(many, nullptr) << err;
    EXPECT_EQ(many->TrackChannels(), 16);
    EXPECT_EQ(many->Channels(), 2);
    ASSERT_EQ(many->Read(planes, 600, err), 500) << err;
    // The exact mixing gains are left open; this only checks that the mix is not silent.
    EXPECT_GT(l[100], 0.1f);
    auto mono = os::OpenAudioFile(Fixture("sine.m4a"), os::AudioFileKind::AudioFile, 2, err);
    ASSERT_NE(mono, nullptr) << err;
    EXPECT_EQ(mono->Channels(), 1);
}

} // namespace
} // namespace Platform
