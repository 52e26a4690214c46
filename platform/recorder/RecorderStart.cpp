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

// Rendered pictures (sharp edges, gradients) look clean at about 0.3 bits
// per pixel and frame with the encoder's fast presets. Below 2 Mbit/s a
// small recording falls apart on motion; 80 Mbit/s is beyond what any use of
// a 4K60 recording needs.
constexpr double kH264BitsPerPixel = 0.3;
constexpr double kMinH264BitRate = 2000000.0;
constexpr double kMaxH264BitRate = 80000000.0;

std::int64_t RecorderH264BitRate(int width, int height, int fps) {
    const double rate = static_cast<double>(width) * height * fps * kH264BitsPerPixel;
    return static_cast<std::int64_t>(std::clamp(rate, kMinH264BitRate, kMaxH264BitRate));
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
// A frame rate below 1 asks for the usual rate of rendered video.
constexpr int kDefaultFps = 30;

// Why the request cannot be recorded at all; empty when it can.
std::string RefusalOf(int width, int height, double liveAudioSampleRate) {
    if (width < 2 || height < 2) return "invalid recording size";
    // 0 means no live sound; anything else must be a rate an encoder could
    // take. NaN would otherwise slip past every comparison below.
    if (!std::isfinite(liveAudioSampleRate) || liveAudioSampleRate < 0 ||
        liveAudioSampleRate > kMaxLiveAudioRate)
        return "invalid live audio sample rate";
    return {};
}

// A writer for `path` with its video input, or null with `error` set. An
// existing file is replaced only once the new one is created (by the
// writer's StartWriting), so a refused setup leaves it in place.
std::unique_ptr<os::MovieWriter> CreateWriterWithVideo(const std::string& path,
                                                       const os::MovieVideoSettings& video,
                                                       std::string& error) {
    std::string err;
    auto writer = os::CreateMovieWriter(path, FileTypeFor(path), err);
    if (!writer) {
        error = err.empty() ? "writer failed" : err;
        return nullptr;
    }
    if (!writer->AddVideoInput(video)) {
        error = writer->Error().empty() ? "cannot add writer input" : writer->Error();
        return nullptr;
    }
    return writer;
}

// The sound track a recording got, or why the one asked for is missing.
struct RecordingAudio {
    std::unique_ptr<os::AudioFileReader> file;
    std::unique_ptr<RecorderAudioFormat> format;
    double sampleRate = 44100; // read only when there is a track
    bool input = false;
    std::string problem;
};

RecordingAudio AddFileAudio(os::MovieWriter& writer, const std::string& path) {
    RecordingAudio audio;
    std::string err;
    audio.file = OpenRecordingAudio(path, err);
    if (!audio.file) {
        audio.problem = "no audio track: could not open audio '" + path +
                        "': " + (err.empty() ? "unknown error" : err);
        return audio;
    }
    os::MovieAudioSettings a;
    a.sampleRate = static_cast<int>(audio.file->SampleRate());
    a.channels = audio.file->Channels();
    if (!writer.AddAudioInput(a)) {
        audio.file.reset();
        audio.problem = "no audio track: the audio encoder refused the sound of '" + path + "'";
        return audio;
    }
    audio.input = true;
    audio.sampleRate = audio.file->SampleRate();
    audio.format = std::make_unique<RecorderAudioFormat>(
        RecorderAudioFormat{audio.sampleRate, audio.file->Channels()});
    return audio;
}

RecordingAudio AddLiveAudio(os::MovieWriter& writer, double sampleRate, int channels) {
    RecordingAudio audio;
    os::MovieAudioSettings a;
    a.sampleRate = static_cast<int>(sampleRate);
    a.channels = channels >= 2 ? 2 : 1;
    if (!writer.AddAudioInput(a)) {
        audio.problem = "no audio track: could not add live audio at " +
                        std::to_string(static_cast<int>(sampleRate)) + " Hz";
        return audio;
    }
    audio.input = true;
    audio.sampleRate = sampleRate;
    audio.format =
        std::make_unique<RecorderAudioFormat>(RecorderAudioFormat{sampleRate, a.channels});
    return audio;
}

// A file's sound when one is named, else live sound when a rate is given.
RecordingAudio AddRequestedAudio(os::MovieWriter& writer, const std::string& audioFilePath,
                                 double liveAudioSampleRate, int liveAudioChannels) {
    if (!audioFilePath.empty()) return AddFileAudio(writer, audioFilePath);
    if (liveAudioSampleRate > 0)
        return AddLiveAudio(writer, liveAudioSampleRate, liveAudioChannels);
    return {};
}

std::unique_ptr<RecorderHandle> MakeHandle(std::unique_ptr<os::MovieWriter> writer,
                                           const os::MovieVideoSettings& video,
                                           RecordingAudio audio, bool loopAudio) {
    auto h = std::make_unique<RecorderHandle>();
    h->writer = std::move(writer);
    h->width = video.width;
    h->height = video.height;
    h->fps = video.fps;
    h->proRes = video.proRes;
    h->audioInput = audio.input;
    h->audioFile = std::move(audio.file);
    h->audioFormat = std::move(audio.format);
    h->audioSampleRate = audio.sampleRate;
    h->loopAudio = loopAudio;
    PreallocateFrameBuffers(h.get());
    return h;
}

// The encoder loop runs on the recording's own queue whenever the writer's
// video input turns ready again; it is ready now.
void StartEncoder(RecorderHandle* h) {
    h->encodeQueue = std::make_unique<os::SerialQueue>("com.morvanta.recorder.encode");
    h->writer->SetVideoReadyHandler([h] { h->encodeQueue->Async([h] { RecorderPump(h, true); }); });
    h->encodeQueue->Async([h] { RecorderPump(h, true); });
}

RecorderHandle* StartRecording(const std::string& path, int width, int height, int fps,
                               std::string& error, const std::string& audioFilePath, bool loopAudio,
                               double liveAudioSampleRate, int liveAudioChannels, bool proRes) {
    error = RefusalOf(width, height, liveAudioSampleRate);
    if (!error.empty()) return nullptr;
    os::MovieVideoSettings video;
    video.proRes = proRes;
    video.width = width & ~1;
    video.height = height & ~1;
    video.fps = fps < 1 ? kDefaultFps : fps;
    video.bitRate = proRes ? 0 : RecorderH264BitRate(video.width, video.height, video.fps);
    auto writer = CreateWriterWithVideo(path, video, error);
    if (!writer) return nullptr;
    // A recording asked for with sound but made without it says so: the
    // caller gets the reason in `error` along with the handle.
    RecordingAudio audio =
        AddRequestedAudio(*writer, audioFilePath, liveAudioSampleRate, liveAudioChannels);
    if (!writer->StartWriting()) {
        error = "startWriting failed";
        return nullptr;
    }
    if (!audio.problem.empty()) std::fprintf(stderr, "recorder: %s\n", audio.problem.c_str());
    error = audio.problem;
    auto h = MakeHandle(std::move(writer), video, std::move(audio), loopAudio);
    StartEncoder(h.get());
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
