// Movie files through libavformat and libavcodec (libx264, prores_aw, AAC)
// with libswscale for the BGRA to YUV conversion.
#include "platform/os/moviewriter/MovieWriter.h"
#include "platform/os/queue/SerialQueue.h"
#include "platform/os/ffmpeg/Ffmpeg.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <vector>

namespace Platform::os {
namespace {

// Writer threads still running (a test watches an abandoned one end):
// counted when the writer starts, uncounted as the thread exits.
std::atomic<int> sLiveWriterThreads{0};

struct WriterThreadCount {
    ~WriterThreadCount() { sLiveWriterThreads.fetch_sub(1); }
};

// The writer's first task: the thread's exit, whenever it comes, uncounts it.
void UncountAtThreadExit() {
    thread_local WriterThreadCount count;
}

// Chosen by measurement on two cores: at 1080p "superfast" costs about
// 45-55 ms of CPU per frame (keeping up with 36-44 fps, enough for 30 with
// live audio beside it), "ultrafast" about 32 ms (63 fps), "veryfast" 64-78
// ms. Up to the pixel rate of 1080p30 the better compression is affordable;
// above it only the fastest preset comes near real time.
constexpr double kSuperfastMaxPixelsPerSecond = 1920.0 * 1080.0 * 30.0;

const char* X264PresetFor(int width, int height, int fps) {
    return static_cast<double>(width) * height * fps <= kSuperfastMaxPixelsPerSecond ? "superfast"
                                                                                     : "ultrafast";
}
// Muxing waits at most this long (microseconds of media time) for the other
// track before it writes what it has, which bounds the memory a lagging
// audio track costs.
constexpr int64_t kMaxInterleaveDelta = 2000000;

// A write that has not returned this long after a cancel is abandoned: the
// writer's thread is left to end on its own, and the caller goes on.
constexpr auto kStuckWriteGrace = std::chrono::seconds(2);

using ffmpeg::ErrorText;

// The encoding stall tests ask for (StallMovieEncodingForTesting).
std::mutex sEncodingStallMutex;
std::condition_variable sEncodingStallCv;
bool sEncodingStalled = false;

void WaitWhileEncodingStalled() {
    std::unique_lock<std::mutex> lock(sEncodingStallMutex);
    sEncodingStallCv.wait(lock, [] { return !sEncodingStalled; });
}

struct PoolBuffer {
    MoviePixelBuffer view;
    std::vector<uint8_t> bytes;
};

struct Track {
    ffmpeg::CodecContext owned;
    AVCodecContext* enc = nullptr; // owned.get()
    AVStream* st = nullptr;
    bool ended = false; // no more data accepted (the caller marked it finished)
    bool flushed = false;
};

struct Job {
    enum Kind { Video, RepeatVideo, Audio, EndVideo, EndAudio, Finish } kind;
    explicit Job(Kind k) : kind(k) {}
    PoolBuffer* buffer = nullptr;
    int64_t pts = 0;
    int64_t repeats = 0; // RepeatVideo: pictures from pts on
    std::vector<float> samples; // planar, frames per channel
    int frames = 0;
};

// The writer's state and its serial queue. Every job queued holds the state,
// so that a thread stuck in a write the system never finishes can be left
// behind without pulling the state away from under it.
class WriterCore final : public std::enable_shared_from_this<WriterCore> {
  public:
    WriterCore(std::string path, MovieFileType type) : path_(std::move(path)), type_(type) {}

    ~WriterCore() {
        queue_.reset(); // ended or left behind by now: no job of it holds the state
        out_.Discard();
        av_frame_free(&yuv_);
        av_frame_free(&aframe_);
        av_packet_free(&pkt_);
        if (fifo_) av_audio_fifo_free(fifo_);
    }

    bool Init(std::string& err) {
        output_ = ffmpeg::NewOutput(type_ == MovieFileType::Mpeg4 ? "mp4" : "mov", err);
        fmt_ = output_.get();
        pkt_ = av_packet_alloc();
        if (!fmt_ || !pkt_) {
            if (err.empty()) err = "writer failed";
            return false;
        }
        fmt_->max_interleave_delta = kMaxInterleaveDelta;
        return true;
    }

    bool AddVideoInput(const MovieVideoSettings& s) {
        if (status_ != 0 || video_.enc || s.width < 2 || s.height < 2 || s.fps < 1) return false;
        const AVCodecID id = s.proRes ? AV_CODEC_ID_PRORES : AV_CODEC_ID_H264;
        if (avformat_query_codec(fmt_->oformat, id, FF_COMPLIANCE_NORMAL) != 1) return false;
        const AVCodec* codec = avcodec_find_encoder_by_name(s.proRes ? "prores_aw" : "libx264");
        if (!codec) return false;
        ffmpeg::CodecContext owned = ffmpeg::NewCodecContext(codec);
        AVCodecContext* c = owned.get();
        if (!c) return false;
        c->width = s.width;
        c->height = s.height;
        c->time_base = AVRational{1, s.fps};
        c->framerate = AVRational{s.fps, 1};
        c->sample_aspect_ratio = AVRational{1, 1};
        c->pix_fmt = s.proRes ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUV420P;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->colorspace = AVCOL_SPC_BT709;
        c->color_range = AVCOL_RANGE_MPEG;
        c->thread_count = 0; // as many as x264 finds useful: measured no worse than two
        if (s.proRes) {
            c->profile = FF_PROFILE_PRORES_4444;
        } else {
            c->bit_rate = s.bitRate;
            c->profile = FF_PROFILE_H264_HIGH;
            av_opt_set(c->priv_data, "preset", X264PresetFor(s.width, s.height, s.fps), 0);
        }
        if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVStream* st = nullptr;
        if (avcodec_open2(c, codec, nullptr) < 0) {
            // An encoder refuses a size it cannot allocate for.
            SetError("the video encoder refused " + std::to_string(s.width) + "x" + std::to_string(s.height));
            return false;
        }
        if (!(st = avformat_new_stream(fmt_, nullptr)) || avcodec_parameters_from_context(st->codecpar, c) < 0)
            return false;
        st->time_base = c->time_base;
        st->avg_frame_rate = c->framerate;

        // One converter per input order, so that a swizzle costs nothing extra.
        ffmpeg::Scaler sws[2];
        for (int rgba = 0; rgba < 2; ++rgba) {
            sws[rgba] = ffmpeg::OwnScaler(sws_getContext(
                s.width, s.height, rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA, s.width, s.height,
                c->pix_fmt,
                s.proRes ? SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT : SWS_BILINEAR,
                nullptr, nullptr, nullptr));
            if (!sws[rgba]) break;
            const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
            sws_setColorspaceDetails(sws[rgba].get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        }
        yuv_ = av_frame_alloc();
        if (!sws[0] || !sws[1] || !yuv_) {
            SetError("out of memory for the picture converter");
            return false;
        }
        yuv_->format = c->pix_fmt;
        yuv_->width = s.width;
        yuv_->height = s.height;
        if (av_frame_get_buffer(yuv_, 0) < 0) {
            SetError("out of memory for a " + std::to_string(s.width) + "x" + std::to_string(s.height) + " picture");
            return false;
        }
        // The pool's size follows the caller's picture size: a size the
        // machine cannot hold fails here, with a message, not mid-recording.
        try {
            std::vector<PoolBuffer> pool(kMovieWriterPoolSize);
            for (PoolBuffer& b : pool) {
                b.bytes.assign(static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * 4, 0);
                b.view = MoviePixelBuffer{b.bytes.data(), s.width * 4, s.width, s.height};
            }
            free_.reserve(pool.size());
            pool_ = std::move(pool);
        } catch (const std::bad_alloc&) {
            SetError("out of memory for " + std::to_string(kMovieWriterPoolSize) + " pictures of " +
                     std::to_string(s.width) + "x" + std::to_string(s.height));
            return false;
        }
        for (PoolBuffer& b : pool_)
            free_.push_back(&b);
        sws_[0] = std::move(sws[0]);
        sws_[1] = std::move(sws[1]);
        video_.owned = std::move(owned);
        video_.enc = c;
        video_.st = st;
        return true;
    }

    bool AddAudioInput(const MovieAudioSettings& s) {
        if (status_ != 0 || audio_.enc || s.channels < 1 || s.channels > 2 || s.sampleRate <= 0)
            return false;
        if (avformat_query_codec(fmt_->oformat, AV_CODEC_ID_AAC, FF_COMPLIANCE_NORMAL) != 1)
            return false;
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return false;
        ffmpeg::CodecContext owned = ffmpeg::NewCodecContext(codec);
        AVCodecContext* c = owned.get();
        if (!c) return false;
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = s.sampleRate;
        av_channel_layout_default(&c->ch_layout, s.channels);
        c->bit_rate = s.bitRate;
        c->time_base = AVRational{1, s.sampleRate};
        if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVStream* st = nullptr;
        if (avcodec_open2(c, codec, nullptr) < 0 || c->frame_size <= 0 ||
            !(st = avformat_new_stream(fmt_, nullptr)) ||
            avcodec_parameters_from_context(st->codecpar, c) < 0) {
            return false;
        }
        st->time_base = c->time_base;
        fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s.channels, c->frame_size * 4);
        aframe_ = av_frame_alloc();
        if (!fifo_ || !aframe_) return false;
        audio_.owned = std::move(owned);
        audio_.enc = c;
        audio_.st = st;
        audioLimit_ = s.sampleRate; // one second waiting for the encoder
        return true;
    }

    bool StartWriting() {
        if (status_ != 0 || !video_.enc) {
            SetError("startWriting failed");
            return false;
        }
        // The movie is written under a temporary name beside the target and
        // renamed over it once complete: an existing file stays until then.
        std::string err;
        if (!out_.Open(fmt_, path_, err)) {
            Fail(err);
            return false;
        }
        AVDictionary* opts = nullptr;
        // The movie's own clock must count both frames and samples, or the
        // edit lists round the track lengths (a 1000 Hz clock cuts up to a
        // millisecond of audio).
        const int fps = video_.enc->time_base.den;
        int64_t timescale = fps;
        if (audio_.enc)
            timescale = static_cast<int64_t>(fps) / std::gcd(fps, audio_.enc->sample_rate) *
                        audio_.enc->sample_rate;
        if (timescale > INT32_MAX) timescale = audio_.enc->sample_rate;
        av_dict_set_int(&opts, "movie_timescale", timescale, 0);
        int rc = avformat_write_header(fmt_, &opts);
        av_dict_free(&opts);
        if (rc < 0) {
            Fail(ErrorText(rc));
            out_.Discard();
            return false;
        }
        try {
            queue_ = std::make_unique<SerialQueue>("movie-writer");
        } catch (const std::bad_alloc&) {
        }
        sLiveWriterThreads.fetch_add(1);
        if (!queue_ || !queue_->TryAsync(&UncountAtThreadExit)) {
            sLiveWriterThreads.fetch_sub(1);
            queue_.reset();
            Fail("could not start the writer's thread");
            out_.Discard();
            return false;
        }
        status_ = static_cast<int>(MovieWriterStatus::Writing);
        return true;
    }

    MovieWriterStatus Status() const {
        return static_cast<MovieWriterStatus>(status_.load());
    }
    std::string Error() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

    bool VideoReady() {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool ready = IsWritingLocked() && !video_.ended && !free_.empty();
        if (!ready) armed_ = true;
        return ready;
    }
    bool AudioReady() {
        std::lock_guard<std::mutex> lock(mutex_);
        return audio_.enc && IsWritingLocked() && !audio_.ended && queuedAudio_ < audioLimit_;
    }
    void SetVideoReadyHandler(std::function<void()> handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        readyHandler_ = std::move(handler);
    }

    MoviePixelBuffer* ObtainPixelBuffer() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty() || !IsWritingLocked()) return nullptr;
        PoolBuffer* b = free_.back();
        free_.pop_back();
        b->view.bottomUp = b->view.rgba = false;
        return &b->view;
    }
    void ReleasePixelBuffer(MoviePixelBuffer* buffer) {
        if (PoolBuffer* b = FromView(buffer)) GiveBack(b);
    }

    bool AdoptPixels(MoviePixelBuffer* buffer, std::vector<uint8_t>& pixels) {
        PoolBuffer* pooled = FromView(buffer);
        if (!pooled || pixels.size() != pooled->bytes.size()) return false;
        // The picture is the caller's until it is appended: no lock needed.
        pooled->bytes.swap(pixels);
        pooled->view.data = pooled->bytes.data();
        return true;
    }

    bool AppendVideo(MoviePixelBuffer* buffer, int64_t frameIndex) {
        PoolBuffer* pooled = FromView(buffer);
        if (!pooled) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (IsWritingLocked() && !video_.ended && frameIndex > lastVideoPts_) {
                Job job{Job::Video};
                job.buffer = pooled;
                job.pts = frameIndex;
                if (PostLocked(std::move(job))) {
                    lastVideoPts_ = frameIndex;
                    return true;
                }
            }
        }
        GiveBack(pooled);
        return false;
    }

    bool RepeatVideo(int64_t firstFrameIndex, int64_t count) {
        if (count <= 0) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!IsWritingLocked() || video_.ended || lastVideoPts_ < 0 ||
            firstFrameIndex <= lastVideoPts_ || count > INT64_MAX - firstFrameIndex)
            return false;
        Job job{Job::RepeatVideo};
        job.pts = firstFrameIndex;
        job.repeats = count;
        if (!PostLocked(std::move(job))) return false;
        lastVideoPts_ = firstFrameIndex + count - 1;
        return true;
    }

    bool AppendAudio(const float* const* channels, int frames, int64_t startSample) {
        if (!channels || frames <= 0 || !audio_.enc) return false;
        const int count = audio_.enc->ch_layout.nb_channels;
        Job job{Job::Audio};
        job.frames = frames;
        job.pts = startSample;
        try {
            job.samples.resize(static_cast<size_t>(frames) * static_cast<size_t>(count));
        } catch (const std::bad_alloc&) {
            return false; // the caller keeps its samples and may try again
        }
        for (int c = 0; c < count; ++c)
            std::memcpy(job.samples.data() + static_cast<size_t>(c) * frames, channels[c],
                        sizeof(float) * frames);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!IsWritingLocked() || audio_.ended || !PostLocked(std::move(job))) return false;
        queuedAudio_ += frames; // the job, which takes it off again, waits for mutex_
        return true;
    }

    void MarkVideoFinished() { End(video_, Job::EndVideo); }
    void MarkAudioFinished() { End(audio_, Job::EndAudio); }
    bool HasAudioInput() const { return audio_.enc != nullptr; }

    void FinishWriting(std::function<void()> done) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_ && !cancelled_ && !finishing_) {
                finishDone_ = std::move(done);
                if (PostLocked(Job{Job::Finish})) {
                    finishing_ = true;
                    video_.ended = true;
                    if (audio_.enc) audio_.ended = true;
                    return;
                }
                // No memory to queue the end: the movie cannot be finished.
                done = std::move(finishDone_);
                if (error_.empty()) error_ = "out of memory for finishing the movie";
                status_ = static_cast<int>(MovieWriterStatus::Failed);
            }
        }
        if (done) done();
    }

    // Stops the thread and deletes whatever was written; both bounded.
    void CancelWriting() {
        if (StopWorker(MovieWriterStatus::Cancelled)) out_.Discard();
    }

  private:
    PoolBuffer* FromView(MoviePixelBuffer* view) {
        for (PoolBuffer& b : pool_)
            if (&b.view == view) return &b;
        return nullptr;
    }

    // Queues a job for the writer's thread; false when there is no memory
    // for it (or the queue was stopped). Caller holds mutex_.
    bool PostLocked(Job&& job) {
        try {
            return queue_->TryAsync(
                [self = shared_from_this(), job = std::move(job)]() mutable { self->Do(job); });
        } catch (const std::bad_alloc&) {
            return false; // no memory for the task itself
        }
    }

    bool IsWritingLocked() const {
        return status_ == static_cast<int>(MovieWriterStatus::Writing) && !finishing_;
    }

    // Ready handlers and the finish callback run only while the writer is
    // not abandoned, and an abandon waits for one that is running.
    void RunCallback(const std::function<void()>& f) {
        if (!f) return;
        std::lock_guard<std::mutex> lock(callbackMutex_);
        if (!abandoned_) f();
    }

    void SetError(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_.empty()) error_ = message;
    }

    // The writer stops writing; whoever waits for the video input to turn
    // ready hears of it.
    void Fail(const std::string& message) {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (error_.empty()) error_ = message;
            status_ = static_cast<int>(MovieWriterStatus::Failed);
            if (armed_) {
                armed_ = false;
                handler = readyHandler_;
            }
        }
        RunCallback(handler);
    }

    void GiveBack(PoolBuffer* b) {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(b);
            if (armed_) {
                armed_ = false;
                handler = readyHandler_;
            }
        }
        RunCallback(handler);
    }

    // Without memory to queue the end, the track stays open: finishing the
    // movie ends it anyway.
    void End(Track& t, Job::Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!t.enc || t.ended || !IsWritingLocked()) return;
        if (PostLocked(Job{kind})) t.ended = true;
    }

    // Ends the thread. True when it ended; false when it was stuck (in a
    // write that does not return) and has been abandoned: it then runs no
    // callback, its file is deleted, and it frees the state when it ends.
    bool StopWorker(MovieWriterStatus status) {
        if (abandoned_) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
            const int s = status_;
            if (s == static_cast<int>(MovieWriterStatus::Writing) || s == 0)
                status_ = static_cast<int>(status);
        }
        // The jobs still queued run through quickly: a cancel skips their work.
        if (!queue_ || queue_->StopWithin(kStuckWriteGrace)) return true;
        {
            std::lock_guard<std::mutex> callbacks(callbackMutex_);
            abandoned_ = true;
        }
        out_.Abandon();
        return false;
    }

    // One job, on the writer's thread.
    void Do(Job& job) {
        bool cancelled;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (job.kind == Job::Audio) queuedAudio_ -= job.frames;
            cancelled = cancelled_;
            // Cancelled: the picture goes back to the pool without waking the
            // caller, who is stopping the writer.
            if (cancelled && job.buffer) free_.push_back(job.buffer);
        }
        if (cancelled) return;
        const bool failed = status_ == static_cast<int>(MovieWriterStatus::Failed);
        switch (job.kind) {
        case Job::Video:
            if (!failed) EncodeVideo(*job.buffer, job.pts);
            GiveBack(job.buffer);
            break;
        case Job::RepeatVideo:
            if (!failed) RepeatLastPicture(job.pts, job.repeats);
            break;
        case Job::Audio:
            if (!failed) EncodeAudio(job);
            break;
        case Job::EndVideo:
            if (!failed) Flush(video_);
            break;
        case Job::EndAudio:
            if (!failed) EndAudioTrack();
            break;
        case Job::Finish: {
            Complete();
            std::function<void()> done;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done = std::move(finishDone_);
            }
            RunCallback(done);
            break;
        }
        }
    }

    void EncodeVideo(PoolBuffer& b, int64_t pts) {
        WaitWhileEncodingStalled();
        // An encoder running its own threads may still hold the last picture:
        // then a fresh one is taken (every pixel is written anyway), rather
        // than a copy of the old one.
        if (!av_frame_is_writable(yuv_)) {
            const int format = yuv_->format;
            av_frame_unref(yuv_);
            yuv_->format = format;
            yuv_->width = b.view.width;
            yuv_->height = b.view.height;
            int rc = av_frame_get_buffer(yuv_, 0);
            if (rc < 0) return Fail(ErrorText(rc));
        }
        // Bottom-up rows are read from the last one up (a negative stride),
        // so flipping, swizzling and converting are a single pass.
        const MoviePixelBuffer& v = b.view;
        const uint8_t* src[4] = {TopRow(v), nullptr, nullptr, nullptr};
        const int srcStride[4] = {v.bottomUp ? -v.bytesPerRow : v.bytesPerRow, 0, 0, 0};
        sws_scale(sws_[v.rgba ? 1 : 0].get(), src, srcStride, 0, v.height, yuv_->data, yuv_->linesize);
        if (yuv_->format == AV_PIX_FMT_YUVA444P10LE) CopyAlpha(v);
        yuv_->color_primaries = AVCOL_PRI_BT709;
        yuv_->color_trc = AVCOL_TRC_BT709;
        yuv_->colorspace = AVCOL_SPC_BT709;
        yuv_->color_range = AVCOL_RANGE_MPEG;
        SendPicture(pts);
    }

    void SendPicture(int64_t pts) {
        yuv_->pts = pts;
        const int rc = avcodec_send_frame(video_.enc, yuv_);
        if (rc < 0) return Fail(ErrorText(rc));
        WritePackets(video_);
    }

    // The converted picture is still in yuv_ (the encoder only holds
    // references to it), so a repeat costs the encoding alone.
    void RepeatLastPicture(int64_t firstPts, int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (cancelled_) return;
            }
            if (status_ == static_cast<int>(MovieWriterStatus::Failed)) return;
            SendPicture(firstPts + i);
        }
    }

    static const uint8_t* TopRow(const MoviePixelBuffer& v) {
        return v.bottomUp ? v.data + static_cast<size_t>(v.height - 1) * v.bytesPerRow : v.data;
    }

    // Alpha widened by a plain shift, as the FFmpeg converters widen it: a
    // decoder that narrows it back with rounding gets the very same value.
    void CopyAlpha(const MoviePixelBuffer& v) {
        const ptrdiff_t step = v.bottomUp ? -static_cast<ptrdiff_t>(v.bytesPerRow) : v.bytesPerRow;
        for (int y = 0; y < v.height; ++y) {
            const uint8_t* src = TopRow(v) + y * step + 3;
            auto* dst = reinterpret_cast<uint16_t*>(yuv_->data[3] +
                                                    static_cast<size_t>(y) * yuv_->linesize[3]);
            for (int x = 0; x < v.width; ++x)
                dst[x] = static_cast<uint16_t>(src[4 * x] << 2);
        }
    }

    void EncodeAudio(const Job& job) {
        const int count = audio_.enc->ch_layout.nb_channels;
        // The track is contiguous: a gap is filled with silence, an overlap
        // is cut off.
        int64_t skip = 0;
        if (job.pts > audioSamples_) {
            std::vector<float> silence(
                static_cast<size_t>(std::min<int64_t>(job.pts - audioSamples_, 1 << 20)));
            std::vector<void*> planes(static_cast<size_t>(count), silence.data());
            while (audioSamples_ < job.pts) {
                const int n =
                    static_cast<int>(std::min<int64_t>(job.pts - audioSamples_, silence.size()));
                if (!WriteFifo(planes.data(), n)) return;
            }
        } else if (job.pts < audioSamples_) {
            skip = audioSamples_ - job.pts;
        }
        if (skip >= job.frames) return;
        std::vector<void*> planes(static_cast<size_t>(count));
        for (int c = 0; c < count; ++c)
            planes[static_cast<size_t>(c)] =
                const_cast<float*>(job.samples.data() + static_cast<size_t>(c) * job.frames + skip);
        if (!WriteFifo(planes.data(), job.frames - static_cast<int>(skip))) return;
        while (av_audio_fifo_size(fifo_) >= audio_.enc->frame_size)
            if (!EncodeFifo(audio_.enc->frame_size)) return;
    }

    bool WriteFifo(void** planes, int n) {
        if (av_audio_fifo_write(fifo_, planes, n) < n) {
            Fail("could not queue audio");
            return false;
        }
        audioSamples_ += n;
        return true;
    }

    bool EncodeFifo(int n) {
        av_frame_unref(aframe_);
        aframe_->nb_samples = n;
        aframe_->format = AV_SAMPLE_FMT_FLTP;
        aframe_->sample_rate = audio_.enc->sample_rate;
        av_channel_layout_copy(&aframe_->ch_layout, &audio_.enc->ch_layout);
        int rc = av_frame_get_buffer(aframe_, 0);
        if (rc < 0) {
            Fail(ErrorText(rc));
            return false;
        }
        av_audio_fifo_read(fifo_, reinterpret_cast<void**>(aframe_->data), n);
        aframe_->pts = audioEncoded_;
        audioEncoded_ += n;
        rc = avcodec_send_frame(audio_.enc, aframe_);
        if (rc < 0) {
            Fail(ErrorText(rc));
            return false;
        }
        WritePackets(audio_);
        return status_ != static_cast<int>(MovieWriterStatus::Failed);
    }

    void EndAudioTrack() {
        const int rest = av_audio_fifo_size(fifo_);
        if (rest > 0 && !EncodeFifo(rest)) return;
        Flush(audio_);
    }

    void Flush(Track& t) {
        if (!t.enc || t.flushed) return;
        t.flushed = true;
        int rc = avcodec_send_frame(t.enc, nullptr);
        if (rc < 0 && rc != AVERROR_EOF) return Fail(ErrorText(rc));
        WritePackets(t);
    }

    void WritePackets(Track& t) {
        for (;;) {
            int rc = avcodec_receive_packet(t.enc, pkt_);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) return Fail(ErrorText(rc));
            if (&t == &video_) {
                pkt_->duration = 1; // every picture lasts one frame period
            } else if (t.flushed && pkt_->pts != AV_NOPTS_VALUE &&
                       pkt_->pts + pkt_->duration > audioSamples_) {
                // The last packet ends with the last sample given, so the
                // track is exactly as long as its audio.
                pkt_->duration = std::max<int64_t>(0, audioSamples_ - pkt_->pts);
            }
            av_packet_rescale_ts(pkt_, t.enc->time_base, t.st->time_base);
            pkt_->stream_index = t.st->index;
            rc = av_interleaved_write_frame(fmt_, pkt_);
            av_packet_unref(pkt_);
            if (rc < 0) return Fail(ErrorText(rc));
        }
    }

    void Complete() {
        bool anyFrame;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            anyFrame = lastVideoPts_ >= 0;
        }
        if (!anyFrame) Fail("no frames were recorded");
        if (status_ != static_cast<int>(MovieWriterStatus::Failed)) {
            Flush(video_);
            if (audio_.enc) EndAudioTrack();
        }
        if (status_ != static_cast<int>(MovieWriterStatus::Failed)) {
            int rc = av_write_trailer(fmt_);
            if (rc < 0) Fail(ErrorText(rc));
        }
        // Only a complete movie reaches the path; a failed one (a full
        // disk, no frames at all) is deleted rather than left unplayable.
        std::string err;
        if (status_ == static_cast<int>(MovieWriterStatus::Failed))
            out_.Discard();
        else if (!out_.Commit(err))
            Fail(err);
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ == static_cast<int>(MovieWriterStatus::Writing))
            status_ = static_cast<int>(MovieWriterStatus::Completed);
    }

    std::string path_;
    MovieFileType type_;
    ffmpeg::OutputContext output_;
    ffmpeg::OutputFile out_; // after output_: detached from it before the muxer is freed
    AVFormatContext* fmt_ = nullptr; // output_.get()
    AVPacket* pkt_ = nullptr;
    Track video_, audio_;
    ffmpeg::Scaler sws_[2]; // BGRA, RGBA input
    AVFrame* yuv_ = nullptr;
    AVFrame* aframe_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    int64_t audioSamples_ = 0; // samples given to the fifo (worker thread)
    int64_t audioEncoded_ = 0; // samples given to the encoder (worker thread)

    mutable std::mutex mutex_;
    std::unique_ptr<SerialQueue> queue_; // from StartWriting on
    std::vector<PoolBuffer> pool_;
    std::vector<PoolBuffer*> free_;
    std::function<void()> readyHandler_;
    bool armed_ = false;
    bool cancelled_ = false; // queued jobs skip their work
    bool finishing_ = false;
    std::function<void()> finishDone_; // the Finish job's callback
    int64_t lastVideoPts_ = -1;
    int64_t queuedAudio_ = 0;
    int64_t audioLimit_ = 0;
    std::string error_;
    std::atomic<int> status_{0};
    std::mutex callbackMutex_;
    bool abandoned_ = false;
};

class FfMovieWriter final : public MovieWriter {
  public:
    explicit FfMovieWriter(std::shared_ptr<WriterCore> core) : core_(std::move(core)) {}
    ~FfMovieWriter() override { core_->CancelWriting(); }

    bool AddVideoInput(const MovieVideoSettings& s) override { return core_->AddVideoInput(s); }
    bool AddAudioInput(const MovieAudioSettings& s) override { return core_->AddAudioInput(s); }
    bool StartWriting() override { return core_->StartWriting(); }
    MovieWriterStatus Status() const override { return core_->Status(); }
    std::string Error() const override { return core_->Error(); }
    bool VideoReady() override { return core_->VideoReady(); }
    bool AudioReady() override { return core_->AudioReady(); }
    void SetVideoReadyHandler(std::function<void()> h) override { core_->SetVideoReadyHandler(std::move(h)); }
    MoviePixelBuffer* ObtainPixelBuffer() override { return core_->ObtainPixelBuffer(); }
    void ReleasePixelBuffer(MoviePixelBuffer* b) override { core_->ReleasePixelBuffer(b); }
    bool AdoptPixels(MoviePixelBuffer* b, std::vector<uint8_t>& pixels) override {
        return core_->AdoptPixels(b, pixels);
    }
    bool RepeatVideo(int64_t first, int64_t count) override { return core_->RepeatVideo(first, count); }
    bool AppendVideo(MoviePixelBuffer* b, int64_t frameIndex) override { return core_->AppendVideo(b, frameIndex); }
    bool AppendAudio(const float* const* channels, int frames, int64_t startSample) override {
        return core_->AppendAudio(channels, frames, startSample);
    }
    void MarkVideoFinished() override { core_->MarkVideoFinished(); }
    void MarkAudioFinished() override { core_->MarkAudioFinished(); }
    bool HasAudioInput() const override { return core_->HasAudioInput(); }
    void FinishWriting(std::function<void()> done) override { core_->FinishWriting(std::move(done)); }
    void CancelWriting() override { core_->CancelWriting(); }
    void Close() override { core_->CancelWriting(); }

  private:
    std::shared_ptr<WriterCore> core_;
};

} // namespace

std::unique_ptr<MovieWriter> CreateMovieWriter(const std::string& path, MovieFileType type,
                                               std::string& err) {
    try {
        auto core = std::make_shared<WriterCore>(path, type);
        if (!core->Init(err)) return nullptr;
        return std::make_unique<FfMovieWriter>(std::move(core));
    } catch (const std::bad_alloc&) {
        err = "out of memory";
        return nullptr;
    }
}

void StallMovieWritesForTesting(bool stall) { ffmpeg::OutputFile::StallWritesForTesting(stall); }

void StallMovieEncodingForTesting(bool stall) {
    {
        std::lock_guard<std::mutex> lock(sEncodingStallMutex);
        sEncodingStalled = stall;
    }
    sEncodingStallCv.notify_all();
}

int LiveMovieWriterThreadsForTesting() { return sLiveWriterThreads.load(); }

int MovieAudioRateFor(int sampleRate) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec || !codec->supported_samplerates || sampleRate <= 0) return sampleRate;
    int best = 0, highest = 0;
    for (const int* r = codec->supported_samplerates; *r; ++r) {
        if (*r == sampleRate) return sampleRate;
        highest = std::max(highest, *r);
        // The lowest rate above the file's keeps all of its sound.
        if (*r > sampleRate && (best == 0 || *r < best)) best = *r;
    }
    return best ? best : highest;
}

} // namespace Platform::os
