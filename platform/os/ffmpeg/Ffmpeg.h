#pragma once
// The one place the layer meets FFmpeg: local files opened safely, contexts
// owned with their deleters, one error text, log messages routed to our
// trace, and one conversion from decoded pictures to packed pixels. The movie
// reader, the audio file decoder and the movie writer all go through it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Platform::os::ffmpeg {

// FFmpeg's text for an error code ("Invalid data found when processing input").
std::string ErrorText(int code);

// ---- Owned contexts ------------------------------------------------------

struct InputDeleter {
    void operator()(AVFormatContext* fmt) const; // closes the demuxer, its reader and the file
};
struct OutputDeleter {
    void operator()(AVFormatContext* fmt) const; // frees the muxer (the file is OutputFile's)
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerDeleter {
    void operator()(SwsContext* s) const;
};
struct ResamplerDeleter {
    void operator()(SwrContext* s) const;
};

using InputContext = std::unique_ptr<AVFormatContext, InputDeleter>;
using OutputContext = std::unique_ptr<AVFormatContext, OutputDeleter>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Scaler = std::unique_ptr<SwsContext, ScalerDeleter>;
using Resampler = std::unique_ptr<SwrContext, ResamplerDeleter>;

// A codec context whose log messages go to our trace. Null when out of memory.
CodecContext NewCodecContext(const AVCodec* codec);
// Marks a scaler or resampler made elsewhere as ours for the log (the
// deleters above forget it again).
Scaler OwnScaler(SwsContext* s);
Resampler OwnResampler(SwrContext* s);

// ---- Local input ----------------------------------------------------------

// Which containers an input may be. Playlists, concatenation lists and image
// sequences are never among them: they open further files named inside the
// file, which a file picked by the user must never do.
enum class InputKind {
    Movie, // movie containers and raw video streams
    Sound, // the movie containers plus audio-only files
};

// Opens a local file for demuxing. The path is opened by us as a regular
// file (a FIFO, device or directory is refused at once, never waited on) and
// FFmpeg reads that very descriptor: it never opens a file by name, not the
// path and not one named inside the file. Null with `error` set on failure
// (our message for the open, else FFmpeg's).
InputContext OpenLocalInput(const std::string& path, InputKind kind, std::string& error);

// ---- Local output ---------------------------------------------------------

// A muxer for `formatName` ("mp4", "mov"); nothing touches the file system.
OutputContext NewOutput(const char* formatName, std::string& error);

// The file a muxer writes: created by us under a fresh temporary name beside
// the target (exclusive, never through a link), handed to the muxer as its
// I/O context, and renamed over the target only when the movie is complete.
// Whatever is not committed is deleted, so a failed or abandoned recording
// never leaves a partial file at the target, nor replaces what was there.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the temporary file and attaches it to `fmt` (fmt->pb). Fails
    // when the target exists and is neither a regular file nor a link.
    bool Open(AVFormatContext* fmt, const std::string& target, std::string& error);
    // Flushes, closes and renames the file into place. False with `error` set
    // when a write failed or the rename did; the temporary file is then gone.
    bool Commit(std::string& error);
    // Detaches and deletes the file.
    void Discard();
    // From any thread while another may be writing: every write from now on
    // fails, a stalled one included once it returns, and the temporary file
    // is deleted. The I/O context stays valid until Discard or destruction.
    void Abandon();
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& TemporaryPath() const { return temp_; }

    // Tests only: while set, every write waits until it is cleared again or
    // the file is abandoned (a disk that stops answering).
    static void StallWritesForTesting(bool stall);

private:
    static int Write(void* opaque, uint8_t* buf, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);
    void Release();

    AVFormatContext* fmt_ = nullptr;
    AVIOContext* io_ = nullptr;
    int fd_ = -1;
    std::string target_, temp_;
    std::mutex mutex_; // orders Abandon against Commit's rename
    std::atomic<bool> abandoned_{false};
    bool committed_ = false;
};

// ---- Log ------------------------------------------------------------------

// Installs (once per process) the log callback: messages of the contexts made
// here go to our trace, written to standard error only when MORVANTA_FFMPEG_TRACE
// is set; every other message (the application's own use of FFmpeg) gets
// FFmpeg's default handling, at the level the application chose. Called by
// every function here that makes a context.
void InstallLogHook();
// Tests only: receives our contexts' messages instead of the trace.
void SetTraceSinkForTesting(std::function<void(int level, const std::string& line)> sink);

// ---- Pictures ---------------------------------------------------------------

// Decoded pictures to packed 8-bit pixels (RGBA or BGRA), scaled in the same
// pass when the size asked for differs. The colour matrix is the picture's
// own, else `fallbackColorspace` (a container's tag), else the usual
// convention (HD sizes BT.709, smaller ones BT.601). Keeps its scaler between
// pictures of the same shape.
class PackedConverter {
public:
    explicit PackedConverter(AVPixelFormat packed = AV_PIX_FMT_RGBA) : packed_(packed) {}
    AVColorSpace fallbackColorspace = AVCOL_SPC_UNSPECIFIED;
    // Picture row y goes to firstRow + y * rowStride (negative: bottom-up).
    bool Convert(const AVFrame* f, uint8_t* firstRow, std::ptrdiff_t rowStride, int width, int height);

private:
    AVPixelFormat packed_;
    Scaler sws_;
    int w_ = 0, h_ = 0, format_ = -1, colorspace_ = -1, range_ = -1, outW_ = 0, outH_ = 0;
};

} // namespace Platform::os::ffmpeg
