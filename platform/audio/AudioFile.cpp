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

enum class DecodeResult { Ok, ReadFailed, TooLarge };

DecodeResult DecodeAll(os::AudioFileReader& reader, std::vector<std::vector<float>>& channels,
                       size_t& frames, std::string& readError) {
    const size_t count = static_cast<size_t>(reader.Channels());
    frames = 0;
    try {
        channels.assign(count, {});
        std::vector<float*> dst(count);
        for (;;) {
            for (size_t c = 0; c < count; ++c) {
                channels[c].resize(frames + kChunkFrames);
                dst[c] = channels[c].data() + frames;
            }
            const int got = reader.Read(dst.data(), kChunkFrames, readError);
            if (got < 0) return DecodeResult::ReadFailed;
            frames += static_cast<size_t>(got);
            if (got == 0) break;
            // The record counts frames in an int, and channels * frames must
            // be addressable.
            if (frames > static_cast<size_t>(INT_MAX) || frames > SIZE_MAX / sizeof(float) / count)
                return DecodeResult::TooLarge;
        }
        for (auto& ch : channels)
            ch.resize(frames);
    } catch (const std::bad_alloc&) {
        return DecodeResult::TooLarge;
    }
    return DecodeResult::Ok;
}

// Moves the per-channel sequences into the record. Every element is written,
// so a reused record keeps nothing of its earlier clip.
bool Store(std::vector<std::vector<float>>& channels, size_t frames, double rate, SampleBuffer& out,
           std::string& error) {
    const size_t count = channels.size();
    try {
        out.samples.resize(count * frames);
    } catch (const std::bad_alloc&) {
        error = "could not allocate decode buffer";
        return false;
    }
    for (size_t c = 0; c < count; ++c) {
        float* block = out.samples.data() + c * frames;
        const size_t have = std::min(frames, channels[c].size());
        if (have) std::memcpy(block, channels[c].data(), have * sizeof(float));
        std::fill(block + have, block + frames, 0.0f);
        std::vector<float>().swap(channels[c]);
    }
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
    std::vector<std::vector<float>> channels;
    size_t frames = 0;
    switch (DecodeAll(*reader, channels, frames, err)) {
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
    if (channels.empty()) {
        error = "decoded buffer had no float channel data";
        return false;
    }
    return Store(channels, frames, reader->SampleRate(), out, error);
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
    std::vector<std::vector<float>> channels;
    size_t frames = 0;
    switch (DecodeAll(*reader, channels, frames, err)) {
    case DecodeResult::ReadFailed:
        // What was decoded before a damaged stretch is kept, as far as it goes.
        if (frames == 0) {
            error = "failed to decode audio track";
            return false;
        }
        for (auto& ch : channels)
            ch.resize(frames);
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
    return Store(channels, frames, reader->SampleRate(), out, error);
}

} // namespace Platform
