// Setting up a recording: the writer, its video and audio inputs, the handle.
#include "platform/recorder/RecorderInternal.h"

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

RecorderHandle* RecorderStart(const std::string& path, int width, int height, int fps,
                              std::string& error, const std::string& audioFilePath, bool loopAudio,
                              double liveAudioSampleRate, int liveAudioChannels, bool proRes) {
    if (width < 2 || height < 2) {
        error = "invalid recording size";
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
        error = "cannot add writer input";
        return nullptr;
    }

    std::unique_ptr<os::AudioFileReader> audioFile;
    std::unique_ptr<RecorderAudioFormat> audioFormat;
    double audioSampleRate = 44100;
    bool audioInput = false;
    if (!audioFilePath.empty()) {
        // The track has at most two channels; a file with more is mixed down.
        audioFile = os::OpenAudioFile(audioFilePath, os::AudioFileKind::AudioFile, 2, err);
        if (!audioFile) {
            std::fprintf(stderr, "recorder: could not open audio '%s': %s\n", audioFilePath.c_str(),
                         err.empty() ? "unknown error" : err.c_str());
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
                std::fprintf(stderr,
                             "recorder: could not add audio track, continuing video-only\n");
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
            std::fprintf(stderr,
                         "recorder: could not add live audio track, continuing video-only\n");
        }
    }

    if (!writer->StartWriting()) {
        error = "startWriting failed";
        return nullptr;
    }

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
    h->encodeQueue = std::make_unique<os::SerialQueue>("com.morvanta.recorder.encode");
    RecorderHandle* raw = h.get();
    // The video input asks for data on the encode queue whenever it turns
    // ready again; it is ready now.
    raw->writer->SetVideoReadyHandler(
        [raw] { raw->encodeQueue->Async([raw] { RecorderPump(raw, true); }); });
    raw->encodeQueue->Async([raw] { RecorderPump(raw, true); });
    return h.release();
}

} // namespace Platform
