// Audio tracks through libavformat, libavcodec and libswresample.
#include "platform/os/audiofile/AudioFileReader.h"
#include "platform/os/ffmpeg/Ffmpeg.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace Platform::os {
namespace {

using ffmpeg::ErrorText;

// Planar samples decoded but not yet read. Frames before `head` are consumed;
// the storage is compacted once the consumed part outweighs the rest.
struct PlanarFifo {
    // Every channel holds the same number of samples, consumed ones included, so channel 0 can
    // answer for all of them in Frames.
    std::vector<std::vector<float>> ch;
    size_t head = 0;

    size_t Frames() const { return ch.empty() ? 0 : ch[0].size() - head; }
    void Reset(int channels) {
        ch.assign(static_cast<size_t>(channels), {});
        head = 0;
    }
    // The caller must not ask for more than Frames(), and dst needs one buffer for each channel.
    void Take(float* const* dst, size_t n) {
        // An empty channel may have a null data pointer, which must not reach memcpy even for zero
        // bytes.
        if (n == 0) return;
        for (size_t c = 0; c < ch.size(); ++c)
            std::memcpy(dst[c], ch[c].data() + head, n * sizeof(float));
        head += n;
        // Erasing moves the unread samples to the front, so it waits until fewer samples have to
        // move than were consumed. With head at 70000 and 30000 frames left it compacts; with
        // 90000 left it waits. The fixed minimum keeps small fifos from shifting on each read.
        if (head > 65536 && head > Frames()) {
            for (auto& v : ch)
                v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }
    // Puts frames back in front of the unread ones. With head 500 and n 200 they overwrite
    // consumed slots 300 to 499 and head becomes 300. With head 100 and n 200 there is too little
    // room, as can happen after a compaction, so they are inserted at index 100 and head stays
    // there.
    void Prepend(const float* const* src, size_t n) {
        for (size_t c = 0; c < ch.size(); ++c) {
            auto& v = ch[c];
            if (head >= n) {
                std::memcpy(v.data() + head - n, src[c], n * sizeof(float));
            } else {
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(head), src[c], src[c] + n);
            }
        }
        // Changed only after the loop, because each channel has to be placed against the old head.
        head = head >= n ? head - n : head;
    }
};

// Pulls packets from the demuxer through the decoder and converter into a fifo, from which Read
// takes whatever count the caller wants. The raw FFmpeg pointers mirror the owning handles, so the
// two are set and cleared together.
class FfAudioReader final : public AudioFileReader {
  public:
    FfAudioReader(std::string path, AudioFileKind kind, int channels, int rate)
        : path_(std::move(path)), kind_(kind), wantChannels_(channels), wantRate_(rate) {}
    ~FfAudioReader() override { Close(); }

    bool Open(std::string& err) {
        std::string why;
        input_ = ffmpeg::OpenLocalInput(path_, ffmpeg::InputKind::Sound, why);
        fmt_ = input_.get();
        if (!fmt_) {
            err = kind_ == AudioFileKind::MovieTrack ? "could not open file" : why;
            return false;
        }
        // Some containers do not give full stream parameters in their header; this reads ahead to
        // fill them in before a track is chosen.
        if (avformat_find_stream_info(fmt_, nullptr) < 0) {
            err = kind_ == AudioFileKind::MovieTrack ? "could not open file"
                                                     : "could not open audio file";
            return false;
        }
        for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
            if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                stream_ = static_cast<int>(i);
                break;
            }
        }
        const char* readerFailed =
            kind_ == AudioFileKind::MovieTrack ? "reader failed" : "could not open audio file";
        if (stream_ < 0) {
            err = kind_ == AudioFileKind::MovieTrack ? "no audio track in this file"
                                                     : "could not open audio file";
            return false;
        }
        AVStream* st = fmt_->streams[stream_];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (codec) decoder_ = ffmpeg::NewCodecContext(codec);
        dec_ = decoder_.get();
        if (!dec_ || avcodec_parameters_to_context(dec_, st->codecpar) < 0) {
            err = readerFailed;
            return false;
        }
        // Gives the decoder the unit of the packet timestamps, which it needs to correct them when
        // it skips samples.
        dec_->pkt_timebase = st->time_base;
        // A rate of zero would break the rescaling to frames, and the fifo code relies on having
        // at least channel 0.
        if (avcodec_open2(dec_, codec, nullptr) < 0 || dec_->sample_rate <= 0 ||
            dec_->ch_layout.nb_channels <= 0) {
            err = readerFailed;
            return false;
        }
        trackChannels_ = dec_->ch_layout.nb_channels;
        // The converter that takes every decoded frame to float planar
        // also takes it to the rate asked for.
        rate_ = wantRate_ > 0 ? wantRate_ : dec_->sample_rate;
        // The wanted count is only a ceiling: a 6-channel track with 2 wanted gives 2, a mono
        // track with 2 wanted stays at 1.
        outChannels_ = wantChannels_ > 0 ? std::min(wantChannels_, trackChannels_) : trackChannels_;
        // AAC carries priming and padding: the container's own length is the
        // clip, when it states one rather than guessing it from the bit rate.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0 &&
            fmt_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
            limit_ = av_rescale_q(st->duration, st->time_base, AVRational{1, rate_});
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!pkt_ || !frame_) {
            err = readerFailed;
            return false;
        }
        // Also drops samples left from an earlier pass when Rewind opens the file again.
        fifo_.Reset(outChannels_);
        return true;
    }

    int Channels() const override { return outChannels_; }
    int TrackChannels() const override { return trackChannels_; }
    double SampleRate() const override { return rate_; }
    int64_t Position() const override { return position_; }
    // Without a track limit this falls back to the duration of the whole container, which is in
    // microseconds: 2500000 at 48000 Hz gives 120000 frames.
    int64_t LengthHint() const override {
        if (limit_ > 0) return limit_;
        if (fmt_ && fmt_->duration > 0) return av_rescale_q(fmt_->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, rate_});
        return 0;
    }

    int Read(float* const* dst, int maxFrames, std::string& err) override {
        if (maxFrames <= 0) return 0;
        // One decoding step may add no frames or many, hence the loop. Near the end the count
        // comes up short: with 300 frames left and 1024 asked for, this call returns 300 and the
        // next returns 0.
        while (fifo_.Frames() < static_cast<size_t>(maxFrames) && !finished_) {
            // Frames already in the fifo stay there and Position does not move when decoding
            // fails.
            if (!DecodeMore(err)) return -1;
        }
        const size_t n = std::min(fifo_.Frames(), static_cast<size_t>(maxFrames));
        fifo_.Take(dst, n);
        position_ += static_cast<int64_t>(n);
        return static_cast<int>(n);
    }

    // Frames decoded to find the answer stay in the fifo for the next Read, so Position is
    // unchanged.
    bool AtEnd() override {
        std::string err;
        while (fifo_.Frames() == 0 && !finished_) {
            if (!DecodeMore(err)) return true;
        }
        return fifo_.Frames() == 0;
    }

    void Unread(const float* const* src, int frames) override {
        if (frames <= 0 || !src) return;
        fifo_.Prepend(src, static_cast<size_t>(frames));
        // produced_ is left alone: it counts frames that came out of the converter, and these were
        // counted once already.
        position_ -= frames;
    }

    bool Rewind(std::string& err) override {
        // A fresh demuxer and decoder give exactly the frames of the first
        // pass (priming skipped again), which a seek does not promise.
        Close();
        stream_ = -1;
        draining_ = finished_ = false;
        produced_ = 0;
        position_ = 0;
        limit_ = -1;
        // Callers pass Read one buffer per channel, sized by the earlier count, so a file that now
        // yields a different count is rejected.
        const int keep = outChannels_;
        if (!Open(err)) return false;
        if (outChannels_ != keep) {
            err = "the audio file changed";
            return false;
        }
        return true;
    }

  private:
    // Can run on a partly opened reader and more than once, since each pointer is null after it is
    // freed. The destructor and Rewind both depend on that.
    void Close() {
        swrOwned_.reset();
        swr_ = nullptr;
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        decoder_.reset();
        dec_ = nullptr;
        input_.reset();
        fmt_ = nullptr;
        av_channel_layout_uninit(&swrIn_);
        av_channel_layout_uninit(&srcLayout_);
    }

    // Decodes at least one more packet's worth into the fifo, or finishes.
    bool DecodeMore(std::string& err) {
        // Once the track's stated length has been produced, whatever the decoder still holds is
        // padding and is not fetched.
        if (limit_ >= 0 && produced_ >= limit_) {
            finished_ = true;
            return true;
        }
        if (!draining_) {
            int rc = av_read_frame(fmt_, pkt_);
            if (rc == AVERROR_EOF) {
                draining_ = true;
                // A null packet switches the decoder to draining: it then hands out its delayed
                // frames and finally reports the end of the stream.
                avcodec_send_packet(dec_, nullptr);
            } else if (rc < 0) {
                err = ErrorText(rc);
                return false;
            } else {
                // Packets of other tracks are skipped. The call then usually adds nothing and
                // still returns true, so callers loop.
                if (pkt_->stream_index == stream_) {
                    rc = avcodec_send_packet(dec_, pkt_);
                    // A damaged packet costs its own samples, not the clip.
                    if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN)) {
                        av_packet_unref(pkt_);
                        err = ErrorText(rc);
                        return false;
                    }
                }
                av_packet_unref(pkt_);
            }
        }
        // One packet can yield several frames or none. Taking them until the decoder asks for
        // input leaves it ready to accept the next packet.
        for (;;) {
            int rc = avcodec_receive_frame(dec_, frame_);
            if (rc == AVERROR(EAGAIN)) return true;
            if (rc == AVERROR_EOF) {
                // Resampling holds back some samples, which must be flushed before the track
                // counts as finished.
                if (!Push(nullptr, 0, err)) return false; // resampler tail
                finished_ = true;
                return true;
            }
            if (rc == AVERROR_INVALIDDATA) continue;
            if (rc < 0) {
                err = ErrorText(rc);
                return false;
            }
            bool ok =
                Push(const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples, err);
            av_frame_unref(frame_);
            if (!ok) return false;
        }
    }

    // Builds the converter from the format, rate and layout of the frame in frame_, replacing any
    // earlier one. Push calls it for the first frame and whenever one of the three changes.
    bool SetUpResampler(std::string& err) {
        swrOwned_.reset();
        swr_ = nullptr;
        av_channel_layout_uninit(&swrIn_);
        av_channel_layout_uninit(&srcLayout_);
        if (av_channel_layout_copy(&srcLayout_, &frame_->ch_layout) < 0 ||
            av_channel_layout_copy(&swrIn_, &frame_->ch_layout) < 0) {
            err = "could not set up the audio converter";
            return false;
        }
        // Channels without named positions (plain multichannel WAV) are taken
        // in the usual order of that count, so that a mix-down has a matrix.
        if (swrIn_.order == AV_CHANNEL_ORDER_UNSPEC) {
            const int n = swrIn_.nb_channels;
            av_channel_layout_uninit(&swrIn_);
            av_channel_layout_default(&swrIn_, n);
        }
        // With equal counts the source positions are kept, so channels pass through unmixed.
        // Otherwise the default layout for the count is used, such as stereo for 2, and the
        // converter mixes to it.
        AVChannelLayout out{};
        if (outChannels_ == swrIn_.nb_channels)
            av_channel_layout_copy(&out, &swrIn_);
        else
            av_channel_layout_default(&out, outChannels_);
        int rc = swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_FLTP, rate_, &swrIn_,
                                     static_cast<AVSampleFormat>(frame_->format),
                                     frame_->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out);
        // Ownership is taken before the checks, so the failure path below frees the converter
        // through the handle.
        swrOwned_ = ffmpeg::OwnResampler(swr_);
        if (rc < 0 || !swr_ || swr_init(swr_) < 0) {
            swrOwned_.reset();
            swr_ = nullptr;
            err = "could not set up the audio converter";
            return false;
        }
        swrFormat_ = frame_->format;
        swrRate_ = frame_->sample_rate;
        return true;
    }

    // Converts `n` input frames (null: the converter's tail) into the fifo,
    // cut at the container's length.
    bool Push(const uint8_t** in, int n, std::string& err) {
        if (in) {
            if (!swr_ || frame_->format != swrFormat_ || frame_->sample_rate != swrRate_ ||
                av_channel_layout_compare(&frame_->ch_layout, &srcLayout_) != 0) {
                if (!SetUpResampler(err)) return false;
            }
        } else if (!swr_) {
            return true;
        }
        // An upper bound that includes samples the converter has buffered; with n at 0 it covers
        // the tail alone.
        const int cap = swr_get_out_samples(swr_, n);
        if (cap <= 0) return true;
        // Counted from the start of storage, consumed frames included, so new samples land behind
        // the unread ones.
        const size_t base = fifo_.ch[0].size();
        std::vector<uint8_t*> out(static_cast<size_t>(outChannels_));
        try {
            for (int c = 0; c < outChannels_; ++c) {
                fifo_.ch[static_cast<size_t>(c)].resize(base + static_cast<size_t>(cap));
                out[static_cast<size_t>(c)] =
                    reinterpret_cast<uint8_t*>(fifo_.ch[static_cast<size_t>(c)].data() + base);
            }
        } catch (const std::bad_alloc&) {
            err = "could not allocate decode buffer";
            return false;
        }
        int got = swr_convert(swr_, out.data(), cap, in, n);
        if (got < 0) {
            // Removes the space reserved for the output, which would otherwise be read as sound.
            for (auto& v : fifo_.ch)
                v.resize(base);
            err = ErrorText(got);
            return false;
        }
        int64_t keep = got;
        // With a limit of 1000 and 900 produced, a batch of 256 keeps 100. Further frames from the
        // same packet then keep 0, and the next DecodeMore finishes.
        if (limit_ >= 0) keep = std::max<int64_t>(0, std::min<int64_t>(got, limit_ - produced_));
        produced_ += keep;
        for (auto& v : fifo_.ch)
            v.resize(base + static_cast<size_t>(keep));
        return true;
    }

    std::string path_;
    AudioFileKind kind_;
    int wantChannels_;
    int wantRate_;
    ffmpeg::InputContext input_;
    ffmpeg::CodecContext decoder_;
    ffmpeg::Resampler swrOwned_;
    AVFormatContext* fmt_ = nullptr; // input_.get()
    AVCodecContext* dec_ = nullptr;  // decoder_.get()
    SwrContext* swr_ = nullptr;      // swrOwned_.get()
    // srcLayout_ is the layout exactly as the frames state it, swrIn_ the one given to the
    // converter, which may have had default positions filled in. Push compares frames with the
    // former; against the latter, an unpositioned layout would differ every time and rebuild the
    // converter for each frame.
    AVChannelLayout swrIn_{}, srcLayout_{};
    int swrFormat_ = -1, swrRate_ = 0;
    AVPacket* pkt_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    int trackChannels_ = 0, outChannels_ = 0, rate_ = 0;
    bool draining_ = false, finished_ = false;
    // All three count frames at the output rate, and a limit_ of -1 means no cut. produced_ equals
    // position_ plus the frames waiting in the fifo, as long as callers unread only what they have
    // read.
    int64_t limit_ = -1, produced_ = 0, position_ = 0;
    PlanarFifo fifo_;
};

} // namespace

// A negative rate is treated as 0, the track's own. When Open fails, the reader's destructor
// releases whatever was opened up to then.
std::unique_ptr<AudioFileReader> OpenAudioFile(const std::string& path, AudioFileKind kind,
                                               int maxChannels, std::string& err, int sampleRate) {
    std::unique_ptr<FfAudioReader> r;
    try {
        r = std::make_unique<FfAudioReader>(path, kind, maxChannels, sampleRate < 0 ? 0 : sampleRate);
    } catch (const std::bad_alloc&) {
        err = "out of memory";
        return nullptr;
    }
    if (!r->Open(err)) return nullptr;
    return r;
}

// Only whole 2 MiB pages inside the buffer are advised, so neighbouring memory is not affected. A
// 4 MiB buffer starting at 3 MiB ends at 7 MiB, which leaves the range from 4 to 6 MiB.
void AdviseHugePages(void* data, size_t bytes) {
    const uintptr_t page = 2u << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    // Rounding inwards can leave a small buffer with no whole page, and end may then even lie
    // below begin. The result is ignored because nothing depends on the advice being taken.
    if (data && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace Platform::os
