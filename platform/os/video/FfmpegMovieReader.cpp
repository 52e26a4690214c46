// Movie files through libavformat, libavcodec and libswscale.
#include "platform/os/video/MovieReader.h"
#include "platform/os/ffmpeg/Ffmpeg.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace Platform::os {
namespace {

std::atomic<int> sDecoderThreads{0};

using ffmpeg::ErrorText;

double Seconds(int64_t ts, AVRational tb) { return static_cast<double>(ts) * av_q2d(tb); }

// The first video track that is a movie (not cover art). When no decoder
// knows its format, the demuxer's best choice stands in, so a file whose
// first track cannot be played at all still plays another one.
int FirstVideoStream(AVFormatContext* fmt) {
    int first = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            first = static_cast<int>(i);
            break;
        }
    }
    if (first >= 0 && avcodec_find_decoder(fmt->streams[first]->codecpar->codec_id)) return first;
    int best = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (best >= 0 && !(fmt->streams[best]->disposition & AV_DISPOSITION_ATTACHED_PIC)) return best;
    return first;
}

// Demuxer and decoder of one file. Readers of the same file hand theirs back
// when they end, so a seek that starts a new reader costs a seek, not a probe.
struct Source {
    ffmpeg::InputContext input;
    ffmpeg::CodecContext decoder;
    AVFormatContext* fmt = nullptr;  // input.get()
    AVCodecContext* dec = nullptr;   // decoder.get()
    int stream = -1;
    bool fresh = true;  // nothing read since the file was opened

    AVStream* Stream() const { return fmt->streams[stream]; }
};

struct SourcePool {
    std::string path;
    std::mutex mutex;
    std::vector<std::unique_ptr<Source>> spare;

    std::unique_ptr<Source> Take(std::string& error) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!spare.empty()) {
                std::unique_ptr<Source> s = std::move(spare.back());
                spare.pop_back();
                return s;
            }
        }
        auto s = std::make_unique<Source>();
        s->input = ffmpeg::OpenLocalInput(path, ffmpeg::InputKind::Movie, error);
        if (!s->input) return nullptr;
        s->fmt = s->input.get();
        if (avformat_find_stream_info(s->fmt, nullptr) < 0) {
            error = "could not read the stream information";
            return nullptr;
        }
        s->stream = FirstVideoStream(s->fmt);
        if (s->stream < 0) {
            error = "no video track in this file";
            return nullptr;
        }
        return s;
    }
    void Give(std::unique_ptr<Source> s) {
        if (!s) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (spare.size() < 2) spare.push_back(std::move(s));
    }
};

class FfSample final : public MovieSample {
public:
    FfSample(AVFrame* frame, double time, std::shared_ptr<ffmpeg::PackedConverter> conv)
        : frame_(frame), time_(time), conv_(std::move(conv)) {}
    ~FfSample() override { av_frame_free(&frame_); }
    double Time() const override { return time_; }
    bool HasPicture() const override { return frame_->width > 0 && frame_->height > 0 && frame_->data[0]; }
    int Width() const override { return frame_->width; }
    int Height() const override { return frame_->height; }
    bool ConvertToRgba(uint8_t* firstRow, std::ptrdiff_t stride, int width, int height) override {
        if (!HasPicture()) return false;
        return conv_->Convert(frame_, firstRow, stride, width, height);
    }

private:
    AVFrame* frame_;
    double time_;
    std::shared_ptr<ffmpeg::PackedConverter> conv_;
};

class FfReader final : public MovieReader {
public:
    FfReader(std::shared_ptr<SourcePool> pool, AVColorSpace containerCs)
        : pool_(std::move(pool)), conv_(std::make_shared<ffmpeg::PackedConverter>(AV_PIX_FMT_RGBA)) {
        conv_->fallbackColorspace = containerCs;
    }
    ~FfReader() override {
        Release();
    }

    bool StartReading(double start, double end, std::string& error) override {
        if (status_ != MovieReaderStatus::Unknown) {
            error = "reader already started";
            return false;
        }
        src_ = pool_->Take(error);
        if (!src_) {
            status_ = MovieReaderStatus::Failed;
            return false;
        }
        if (!src_->dec && !OpenDecoder(error)) {
            status_ = MovieReaderStatus::Failed;
            error_ = error;
            return false;
        }
        if (!Position(start, end)) {
            error = error_ = "cannot seek in this file";
            status_ = MovieReaderStatus::Failed;
            return false;
        }
        status_ = MovieReaderStatus::Reading;
        return true;
    }

    std::unique_ptr<MovieSample> NextSample() override {
        if (status_ != MovieReaderStatus::Reading || rangeDone_) return nullptr;
        for (;;) {
            if (queued_) {
                AVFrame* f = queued_;
                queued_ = nullptr;
                return Deliver(f);
            }
            AVFrame* f = DecodeOne();
            if (!f) {
                if (status_ != MovieReaderStatus::Reading) return nullptr;
                // A seek that landed after the last key frame decodes nothing.
                if (firstAfterSeek_ && retries_ < kMaxSeekRetries && StepBack()) continue;
                // A track read from its first packet to its end without one
                // picture is damaged.
                if (!anyPicture_ && packetsSent_ > 0 && (seekedTo_ == kNoSeek || seekedTo_ <= FirstTs()))
                    return Fail();
                return FinishRange();
            }
            int64_t ts = FrameTs(f);
            if (ts >= endTs_) {
                av_frame_free(&f);
                return FinishRange();
            }
            if (preroll_) {
                if (firstAfterSeek_ && ts > startTs_ && retries_ < kMaxSeekRetries && StepBack()) {
                    // The key frame we landed on lies after the start (a
                    // coarse index, or none as in MPEG-TS): decode again
                    // from further back.
                    av_frame_free(&f);
                    continue;
                }
                firstAfterSeek_ = false;
                if (ts <= startTs_) {
                    av_frame_free(&held_);
                    held_ = f;
                    continue;
                }
                preroll_ = false;
                if (held_) {
                    queued_ = f;
                    f = held_;
                    held_ = nullptr;
                }
            }
            return Deliver(f);
        }
    }

    bool ResetForRange(double start, double end) override {
        if (status_ != MovieReaderStatus::Reading || !src_) return false;
        if (!Position(start, end)) {
            status_ = MovieReaderStatus::Failed;
            error_ = "cannot seek in this file";
            return false;
        }
        return true;
    }

    void Cancel() override {
        if (status_ == MovieReaderStatus::Reading || status_ == MovieReaderStatus::Unknown)
            status_ = MovieReaderStatus::Cancelled;
        Release();
    }

    MovieReaderStatus Status() const override { return status_; }
    std::string Error() const override { return error_; }

private:
    static constexpr int64_t kNoSeek = INT64_MIN;
    static constexpr int kMaxSeekRetries = 5;
    // Packets of the video track that may go into the decoder without a
    // picture coming out before the track counts as undecodable: more than a
    // long group of pictures joined in the middle, more than any decoder's delay.
    static constexpr int kMaxPacketsWithoutPicture = 600;

    bool OpenDecoder(std::string& error) {
        AVStream* st = src_->Stream();
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) {
            error = "no decoder for the video track's format";
            return false;
        }
        ffmpeg::CodecContext owned = ffmpeg::NewCodecContext(codec);
        AVCodecContext* dec = owned.get();
        if (!dec) {
            error = "out of memory";
            return false;
        }
        if (avcodec_parameters_to_context(dec, st->codecpar) < 0) {
            error = "cannot set up the video decoder";
            return false;
        }
        dec->pkt_timebase = st->time_base;
        // With frame threads, a worker whose picture has been handed out
        // idles until the next packet is sent, which waits for our conversion
        // of that picture: one worker more than the cores asked for keeps them
        // all decoding meanwhile. (0 lets the decoder choose, which already
        // counts one more than the processor's cores.)
        const int cores = sDecoderThreads.load();
        dec->thread_count = cores > 0 ? cores + 1 : 0;
        dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
#if defined(__SANITIZE_THREAD__)
        // The decoder's worker threads hand frames over through atomics in
        // uninstrumented code that the race detector cannot follow.
        dec->thread_count = 1;
#endif
        int rc = avcodec_open2(dec, codec, nullptr);
        if (rc < 0) {
            error = "cannot open the video decoder: " + ErrorText(rc);
            return false;
        }
        src_->decoder = std::move(owned);
        src_->dec = dec;
        return true;
    }

    // Times in the stream's time base, offset by its start time so that the
    // track starts at 0.
    int64_t Offset() const {
        AVStream* st = src_->Stream();
        return st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    }
    int64_t ToTs(double seconds) const {
        // Positions are kept at 1/600 s like the rest of the layer's times, so
        // a start computed as 0.99999 lands on the frame at 1.0.
        if (!std::isfinite(seconds)) return INT64_MAX;
        int64_t t600 = std::llround(seconds * 600.0);
        return av_rescale_q(t600, AVRational{1, 600}, src_->Stream()->time_base) + Offset();
    }

    int64_t FirstTs() const { return Offset(); }

    bool SeekTo(int64_t ts) {
        const int64_t first = FirstTs();
        if (ts < first) ts = first;
        int rc = av_seek_frame(src_->fmt, src_->stream, ts, AVSEEK_FLAG_BACKWARD);
        if (rc < 0) rc = av_seek_frame(src_->fmt, -1, 0, AVSEEK_FLAG_BYTE);
        if (rc < 0) return false;
        avcodec_flush_buffers(src_->dec);
        ResetDecodeState();
        seekedTo_ = ts;
        return true;
    }

    // The first frame after a seek must lie at or before the start, also at
    // 0: a later one would be shown at the start and every call after it
    // would look like a jump back.
    bool StepBack() {
        ++retries_;
        if (seekedTo_ != kNoSeek && seekedTo_ > FirstTs()) {
            int64_t back = av_rescale_q(retries_, AVRational{1, 1}, src_->Stream()->time_base);
            return SeekTo(startTs_ - back);
        }
        // Already at the first time stamp: only the first byte is earlier.
        if (byteSeekTried_) return false;
        byteSeekTried_ = true;
        if (av_seek_frame(src_->fmt, -1, 0, AVSEEK_FLAG_BYTE) < 0) return false;
        avcodec_flush_buffers(src_->dec);
        ResetDecodeState();
        seekedTo_ = FirstTs();
        return true;
    }

    bool Position(double start, double end) {
        av_frame_free(&held_);
        av_frame_free(&queued_);
        startTs_ = ToTs(start > 0 ? start : 0);
        endTs_ = ToTs(end);
        preroll_ = true;
        rangeDone_ = false;
        retries_ = 0;
        byteSeekTried_ = false;
        firstAfterSeek_ = false;
        seekedTo_ = kNoSeek;
        if (src_->fresh && start <= 0) {
            ResetDecodeState();
            return true;
        }
        src_->fresh = false;
        if (!SeekTo(startTs_)) return false;
        firstAfterSeek_ = true;
        return true;
    }

    void ResetDecodeState() {
        inputDone_ = false;
        lastTs_ = AV_NOPTS_VALUE;
        packetsWithoutPicture_ = 0;
    }

    int64_t FrameTs(AVFrame* f) {
        int64_t ts = f->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = f->pts;
        if (ts == AV_NOPTS_VALUE) {
            // No time stamps at all: count frames at the stream's rate.
            AVStream* st = src_->Stream();
            AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
            int64_t step = rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), st->time_base) : 1;
            ts = lastTs_ == AV_NOPTS_VALUE ? Offset() : lastTs_ + std::max<int64_t>(step, 1);
        }
        lastTs_ = ts;
        f->best_effort_timestamp = ts;
        return ts;
    }

    // The range has no more frames: hand out the one held back, if any.
    std::unique_ptr<MovieSample> FinishRange() {
        rangeDone_ = true;
        if (!held_) return nullptr;
        AVFrame* h = held_;
        held_ = nullptr;
        return Deliver(h);
    }

    std::unique_ptr<MovieSample> Deliver(AVFrame* f) {
        double t = Seconds(f->best_effort_timestamp - Offset(), src_->Stream()->time_base);
        return std::make_unique<FfSample>(f, t, conv_);
    }

    std::unique_ptr<MovieSample> Fail(const std::string& why = kMovieUndecodable) {
        status_ = MovieReaderStatus::Failed;
        if (error_.empty()) error_ = why;
        return nullptr;
    }

    // The next decoded picture, or null at the end of the file or on error.
    AVFrame* DecodeOne() {
        AVFrame* f = av_frame_alloc();
        AVPacket* pkt = av_packet_alloc();
        if (!f || !pkt) {
            av_frame_free(&f);
            av_packet_free(&pkt);
            Fail("out of memory");
            return nullptr;
        }
        src_->fresh = false;
        AVFrame* result = nullptr;
        for (;;) {
            int rc = avcodec_receive_frame(src_->dec, f);
            if (rc == 0) {
                result = f;
                packetsWithoutPicture_ = 0;
                anyPicture_ = true;
                break;
            }
            if (rc == AVERROR_EOF) break;
            // Damaged data costs a picture, not the stream; too many in a
            // row end it below.
            if (rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) {
                Fail("the video decoder failed: " + ErrorText(rc));
                break;
            }
            if (inputDone_) break;  // nothing more will come
            if (packetsWithoutPicture_ > kMaxPacketsWithoutPicture) {
                Fail();
                break;
            }
            rc = av_read_frame(src_->fmt, pkt);
            if (rc < 0) {
                inputDone_ = true;
                avcodec_send_packet(src_->dec, nullptr);
                continue;
            }
            if (pkt->stream_index == src_->stream) {
                int s = avcodec_send_packet(src_->dec, pkt);
                ++packetsSent_;
                ++packetsWithoutPicture_;
                if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) {
                    av_packet_unref(pkt);
                    Fail("the video decoder failed: " + ErrorText(s));
                    break;
                }
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        if (!result) av_frame_free(&f);
        return result;
    }

    void Release() {
        av_frame_free(&held_);
        av_frame_free(&queued_);
        if (src_) {
            // A source whose decoder failed is not worth keeping.
            if (status_ != MovieReaderStatus::Failed && src_->dec) {
                avcodec_flush_buffers(src_->dec);
                pool_->Give(std::move(src_));
            }
            src_.reset();
        }
    }

    std::shared_ptr<SourcePool> pool_;
    std::shared_ptr<ffmpeg::PackedConverter> conv_;
    std::unique_ptr<Source> src_;
    MovieReaderStatus status_ = MovieReaderStatus::Unknown;
    int64_t startTs_ = INT64_MIN, endTs_ = INT64_MAX, lastTs_ = AV_NOPTS_VALUE, seekedTo_ = kNoSeek;
    AVFrame* held_ = nullptr;    // the latest frame at or before the start
    AVFrame* queued_ = nullptr;  // the frame after it, delivered next
    bool preroll_ = false, rangeDone_ = false, inputDone_ = false, firstAfterSeek_ = false, byteSeekTried_ = false;
    bool anyPicture_ = false;  // this reader has decoded a picture
    int retries_ = 0;
    int packetsWithoutPicture_ = 0;
    int64_t packetsSent_ = 0;
    std::string error_;
};

class FfAsset final : public MovieAsset {
public:
    bool HasVideo() const override { return hasVideo_; }
    bool HasAudio() const override { return hasAudio_; }
    double Duration() const override { return duration_; }
    int NaturalWidth() const override { return width_; }
    int NaturalHeight() const override { return height_; }
    double NominalFrameRate() const override { return fps_; }
    double VideoTrackDuration() const override { return videoDuration_; }
    double AudioTrackDuration() const override { return audioDuration_; }

    std::unique_ptr<MovieReader> CreateReader(std::string& error) override {
        if (!hasVideo_) {
            error = "no video track in this file";
            return nullptr;
        }
        return std::make_unique<FfReader>(pool_, containerCs_);
    }

    bool Load(const std::string& path, std::string& error) {
        pool_ = std::make_shared<SourcePool>();
        pool_->path = path;
        auto src = std::make_unique<Source>();
        src->input = ffmpeg::OpenLocalInput(path, ffmpeg::InputKind::Movie, error);
        if (!src->input) return false;
        AVFormatContext* fmt = src->fmt = src->input.get();
        if (avformat_find_stream_info(fmt, nullptr) < 0) {
            error = "could not read the stream information";
            return false;
        }
        if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0 &&
            fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
            duration_ = static_cast<double>(fmt->duration) / AV_TIME_BASE;
        int audio = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (audio >= 0) {
            hasAudio_ = true;
            audioDuration_ = TrackDuration(fmt->streams[audio]);
        }
        src->stream = FirstVideoStream(fmt);
        if (src->stream >= 0) {
            AVStream* st = fmt->streams[src->stream];
            hasVideo_ = true;
            width_ = std::abs(st->codecpar->width);
            height_ = std::abs(st->codecpar->height);
            if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) fps_ = av_q2d(st->avg_frame_rate);
            videoDuration_ = TrackDuration(st);
            containerCs_ = st->codecpar->color_space;
            pool_->Give(std::move(src));
        }
        return true;
    }

private:
    static double TrackDuration(AVStream* st) {
        if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) return 0;
        return Seconds(st->duration, st->time_base);
    }

    std::shared_ptr<SourcePool> pool_;
    bool hasVideo_ = false, hasAudio_ = false;
    double duration_ = 0, fps_ = 0, videoDuration_ = 0, audioDuration_ = 0;
    int width_ = 0, height_ = 0;
    AVColorSpace containerCs_ = AVCOL_SPC_UNSPECIFIED;
};

} // namespace

std::unique_ptr<MovieAsset> OpenMovieFile(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "empty path";
        return nullptr;
    }
    auto asset = std::make_unique<FfAsset>();
    if (!asset->Load(path, error)) return nullptr;
    return asset;
}

void SetMovieDecoderThreads(int threads) { sDecoderThreads.store(threads < 0 ? 0 : threads); }


} // namespace Platform::os
