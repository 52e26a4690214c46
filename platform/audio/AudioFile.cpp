// Whole-clip decoding. The clip is decoded step by step into one sequence
// per channel (a header's length is never trusted for an allocation), then
// copied into the caller's planar record, so the clip is in memory twice at
// the peak and the record is only touched once everything has succeeded.
#include "platform/audio/AudioFile.h"

#include "platform/os/audiofile/AudioFileReader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace Platform {
namespace {

constexpr int kChunkFrames = 16384;
constexpr int kMaxMovieChannels = 8;

// Samples allocated up front from the container's stated length: a hint that
// a damaged or hostile header cannot inflate beyond this.
constexpr size_t kMaxHintedSamples = size_t{1} << 26; // 256 MiB of float

enum class DecodeResult { Ok, ReadFailed, TooLarge };

// Decodes the whole track into one planar buffer of `stride` frames per
// channel, decoding straight into place; the stride starts from the stated
// length and doubles when the track runs longer. On return the channels are
// contiguous (`frames` each) also when decoding stopped early.
DecodeResult DecodeAll(os::AudioFileReader& reader, std::vector<float>& planar, size_t& frames,
                       std::string& readError) {
    const size_t count = static_cast<size_t>(reader.Channels());
    frames = 0;
    if (count == 0) return DecodeResult::Ok;
    const int64_t hint = reader.LengthHint();
    size_t stride = kChunkFrames;
    if (hint > 0 && static_cast<uint64_t>(hint) < kMaxHintedSamples / count)
        stride = std::max(stride, static_cast<size_t>(hint) + kChunkFrames);
    DecodeResult result = DecodeResult::Ok;
    try {
        planar.clear();
        planar.reserve(count * stride);
        os::AdviseHugePages(planar.data(), count * stride * sizeof(float));
        planar.resize(count * stride);
        std::vector<float*> dst(count);
        for (;;) {
            if (stride - frames < static_cast<size_t>(kChunkFrames)) {
                // The record counts frames in an int, and channels * frames
                // must be addressable.
                const size_t bigger = stride * 2;
                if (bigger > static_cast<size_t>(INT_MAX) || bigger > SIZE_MAX / sizeof(float) / count) {
                    result = DecodeResult::TooLarge;
                    break;
                }
                std::vector<float> next;
                next.reserve(count * bigger);
                os::AdviseHugePages(next.data(), count * bigger * sizeof(float));
                next.resize(count * bigger);
                for (size_t c = 0; c < count; ++c)
                    std::memcpy(next.data() + c * bigger, planar.data() + c * stride, frames * sizeof(float));
                planar.swap(next);
                stride = bigger;
            }
            for (size_t c = 0; c < count; ++c) dst[c] = planar.data() + c * stride + frames;
            const int got = reader.Read(dst.data(), kChunkFrames, readError);
            if (got < 0) {
                result = DecodeResult::ReadFailed;
                break;
            }
            if (got == 0) break;
            frames += static_cast<size_t>(got);
        }
    } catch (const std::bad_alloc&) {
        planar.clear();
        frames = 0;
        return DecodeResult::TooLarge;
    }
    for (size_t c = 1; c < count; ++c)
        std::memmove(planar.data() + c * frames, planar.data() + c * stride, frames * sizeof(float));
    planar.resize(count * frames);
    // A stated length far beyond the track's own leaves no idle memory behind.
    if (planar.capacity() > 2 * planar.size() + static_cast<size_t>(kChunkFrames) * count) planar.shrink_to_fit();
    return result;
}

// Moves the decoded clip into the record; nothing of an earlier clip stays.
bool Store(std::vector<float>& planar, size_t count, size_t frames, double rate, SampleBuffer& out,
           std::string& error) {
    out.samples.swap(planar);
    std::vector<float>().swap(planar);
    out.channels = static_cast<int>(count);
    out.frames = static_cast<int>(frames);
    out.sampleRate = rate;
    error.clear();
    return true;
}

} // namespace

bool DecodeAudioFileToBuffer(const std::string& path, SampleBuffer& out, std::string& error) {
    std::string err;
    auto reader = os::OpenAudioFile(path, os::AudioFileKind::AudioFile, 0, err);
    if (!reader) {
        error = err.empty() ? "could not open audio file" : err;
        return false;
    }
    if (reader->Channels() <= 0) {
        error = "decoded buffer had no float channel data";
        return false;
    }
    std::vector<float> planar;
    size_t frames = 0;
    switch (DecodeAll(*reader, planar, frames, err)) {
    case DecodeResult::ReadFailed:
        error = err.empty() ? "failed to decode audio file" : err;
        return false;
    case DecodeResult::TooLarge:
        error = "could not allocate decode buffer";
        return false;
    case DecodeResult::Ok:
        break;
    }
    if (frames == 0) {
        error = "empty audio file";
        return false;
    }
    return Store(planar, static_cast<size_t>(reader->Channels()), frames, reader->SampleRate(), out, error);
}

bool DecodeVideoAudioTrackToBuffer(const std::string& path, SampleBuffer& out, std::string& error) {
    std::string err;
    auto reader = os::OpenAudioFile(path, os::AudioFileKind::MovieTrack, 0, err);
    if (!reader) {
        error = err.empty() ? "reader failed" : err;
        return false;
    }
    if (reader->Channels() < 1 || reader->Channels() > kMaxMovieChannels) {
        error = "failed to decode audio track";
        return false;
    }
    std::vector<float> planar;
    size_t frames = 0;
    switch (DecodeAll(*reader, planar, frames, err)) {
    case DecodeResult::ReadFailed:
        // What was decoded before a damaged stretch is kept, as far as it goes.
        if (frames == 0) {
            error = "failed to decode audio track";
            return false;
        }
        break;
    case DecodeResult::TooLarge:
        error = "could not allocate decode buffer";
        return false;
    case DecodeResult::Ok:
        break;
    }
    if (frames == 0) {
        error = "failed to decode audio track";
        return false;
    }
    return Store(planar, static_cast<size_t>(reader->Channels()), frames, reader->SampleRate(), out, error);
}

} // namespace Platform
