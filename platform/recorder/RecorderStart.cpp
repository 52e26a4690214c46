// Setting up a recording: the writer, its video and audio inputs, the handle.
#include "platform/recorder/RecorderInternal.h"

#include <cmath>
#include <algorithm>
#include <cctype>
#include <cstdio>

namespace Platform {
namespace {

bool EndsWith(const std::string& s, const char* suffix) {
    const std::string tail(suffix);
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

os::MovieFileType FileTypeFor(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return EndsWith(lower, ".mp4") || EndsWith(lower, ".m4v") ? os::MovieFileType::Mpeg4
                                                              : os::MovieFileType::QuickTime;
}

} // namespace

// H.264 average bit rate: 0.3 bits per pixel and frame, within [2, 80] Mbit/s.
std::int64_t RecorderH264BitRate(int width, int height, int fps) {
    const double rate = static_cast<double>(width) * height * fps * 0.3;
    return static_cast<std::int64_t>(std::clamp(rate, 2000000.0, 80000000.0));
}

RecorderHandle::~RecorderHandle() {
    // A waiting encoder loop must wake up to let the queue end.
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopRequested = true;
    }
    queueCv.notify_all();
    // The writer's thread submits to encodeQueue from its ready handler:
    // it ends before the queue does.
    if (writer) {
        if (writer->Status() == os::MovieWriterStatus::Writing) writer->CancelWriting();
        writer->Close();
    }
    encodeQueue.reset();
}

namespace {

// The sound of `path` at a rate the audio encoder takes: a file at another
// rate (192 kHz, say) is resampled rather than left out. Null with `why` set
// when the file has no sound we can use.
std::unique_ptr<os::AudioFileReader> OpenRecordingAudio(const std::string& path, std::string& why) {
    // The track has at most two channels; a file with more is mixed down.
    auto file = os::OpenAudioFile(path, os::AudioFileKind::AudioFile, 2, why);
    if (!file) return nullptr;
    const int rate = static_cast<int>(file->SampleRate());
    const int usable = os::MovieAudioRateFor(rate);
    if (usable == rate) return file;
    return os::OpenAudioFile(path, os::AudioFileKind::AudioFile, 2, why, usable);
}

// Far above any audio interface's rate; a larger number is a mistake.
constexpr double kMaxLiveAudioRate = 768000;

RecorderHandle* StartRecording(const std::string& path, int width, int height, int fps,
                               std::string& error, const std::string& audioFilePath, bool loopAudio,
                               double liveAudioSampleRate, int liveAudioChannels, bool proRes) {
    error.clear();
    if (width < 2 || height < 2) {
        error = "invalid recording size";
        return nullptr;
    }
    // 0 means no live sound; anything else must be a rate an encoder could
    // take. NaN would otherwise slip past every comparison below.
    if (!std::isfinite(liveAudioSampleRate) || liveAudioSampleRate < 0 || liveAudioSampleRate > kMaxLiveAudioRate) {
        error = "invalid live audio sample rate";
        return nullptr;
    }
    // An existing file is replaced only once the new one is created (by the
    // writer's StartWriting), so a refused setup leaves it in place.
    std::string err;
    auto writer = os::CreateMovieWriter(path, FileTypeFor(path), err);
    if (!writer) {
        error = err.empty() ? "writer failed" : err;
        return nullptr;
    }
    width &= ~1;
    height &= ~1;
    if (fps < 1) fps = 30;

    os::MovieVideoSettings video;
    video.proRes = proRes;
    video.width = width;
    video.height = height;
    video.fps = fps;
    video.bitRate = proRes ? 0 : RecorderH264BitRate(width, height, fps);
    if (!writer->AddVideoInput(video)) {
        error = writer->Error().empty() ? "cannot add writer input" : writer->Error();
        return nullptr;
    }

    std::unique_ptr<os::AudioFileReader> audioFile;
    std::unique_ptr<RecorderAudioFormat> audioFormat;
    double audioSampleRate = 44100;
    bool audioInput = false;
    // A recording asked for with sound but made without it says so: the
    // caller gets the reason in `error` along with the handle.
    std::string audioProblem;
    if (!audioFilePath.empty()) {
        audioFile = OpenRecordingAudio(audioFilePath, err);
        if (!audioFile) {
            audioProblem = "no audio track: could not open audio '" + audioFilePath +
                           "': " + (err.empty() ? "unknown error" : err);
        } else {
            os::MovieAudioSettings a;
            a.sampleRate = static_cast<int>(audioFile->SampleRate());
            a.channels = audioFile->Channels();
            if (writer->AddAudioInput(a)) {
                audioInput = true;
                audioFormat = std::make_unique<RecorderAudioFormat>(
                    RecorderAudioFormat{audioFile->SampleRate(), audioFile->Channels()});
                audioSampleRate = audioFile->SampleRate();
            } else {
                audioFile.reset();
                audioProblem = "no audio track: the audio encoder refused the sound of '" +
                               audioFilePath + "'";
            }
        }
    } else if (liveAudioSampleRate > 0) {
        os::MovieAudioSettings a;
        a.sampleRate = static_cast<int>(liveAudioSampleRate);
        a.channels = liveAudioChannels >= 2 ? 2 : 1;
        if (writer->AddAudioInput(a)) {
            audioInput = true;
            audioFormat = std::make_unique<RecorderAudioFormat>(
                RecorderAudioFormat{liveAudioSampleRate, a.channels});
            audioSampleRate = liveAudioSampleRate;
        } else {
            audioProblem = "no audio track: could not add live audio at " +
                           std::to_string(static_cast<int>(liveAudioSampleRate)) + " Hz";
        }
    }

    if (!writer->StartWriting()) {
        error = "startWriting failed";
        return nullptr;
    }
    if (!audioProblem.empty()) std::fprintf(stderr, "recorder: %s\n", audioProblem.c_str());

    auto h = std::make_unique<RecorderHandle>();
    h->writer = std::move(writer);
    h->width = width;
    h->height = height;
    h->fps = fps;
    h->proRes = proRes;
    h->audioInput = audioInput;
    h->audioFile = std::move(audioFile);
    h->audioFormat = std::move(audioFormat);
    h->audioSampleRate = audioSampleRate;
    h->loopAudio = loopAudio;
    PreallocateFrameBuffers(h.get());
    h->encodeQueue = std::make_unique<os::SerialQueue>("com.morvanta.recorder.encode");
    RecorderHandle* raw = h.get();
    // The video input asks for data on the encode queue whenever it turns
    // ready again; it is ready now.
    raw->writer->SetVideoReadyHandler(
        [raw] { raw->encodeQueue->Async([raw] { RecorderPump(raw, true); }); });
    raw->encodeQueue->Async([raw] { RecorderPump(raw, true); });
    error = audioProblem;
    return h.release();
}

} // namespace

RecorderHandle* RecorderStart(const std::string& path, int width, int height, int fps,
                              std::string& error, const std::string& audioFilePath, bool loopAudio,
                              double liveAudioSampleRate, int liveAudioChannels, bool proRes) {
    try {
        return StartRecording(path, width, height, fps, error, audioFilePath, loopAudio,
                              liveAudioSampleRate, liveAudioChannels, proRes);
    } catch (const std::bad_alloc&) {
        error = "out of memory for a " + std::to_string(width) + "x" + std::to_string(height) +
                " recording";
        return nullptr;
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

} // namespace Platform
