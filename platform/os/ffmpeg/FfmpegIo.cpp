// Local files for FFmpeg: inputs read through a descriptor we opened and
// checked, outputs written to a temporary file that is renamed into place.
#include "platform/os/ffmpeg/Ffmpeg.h"
#include "platform/os/files/Files.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace Platform::os::ffmpeg {

// The log hook tells our contexts from the application's by these.
void MarkOurs(AVFormatContext* fmt);
// The registry compares addresses. An I/O context must be forgotten before it is freed, or a later
// allocation at the same address would pass for ours.
void RememberContext(const void* context);
void ForgetContext(const void* context);

namespace {

constexpr int kIoBufferBytes = 65536;

// Movie containers and raw video streams the layer plays.
constexpr const char* kMovieDemuxers = "mov,mp4,matroska,webm,avi,mpegts,mpeg,h264,hevc";
// The same, plus containers that hold sound alone.
constexpr const char* kSoundDemuxers =
    "mov,mp4,matroska,webm,avi,mpegts,mpeg,wav,w64,aiff,caf,mp3,flac,ogg,aac,au,wv,ac3,eac3,amr,asf";

std::atomic<bool> sStallWrites{false};

// The reader's opaque state. It owns the descriptor, and FreeInputIo releases both.
struct InputFile {
    int fd = -1;
};

// A short read is a valid result and is returned as it is. End of file must become AVERROR_EOF,
// because FFmpeg does not accept 0 from a read callback; a read interrupted by a signal is
// repeated.
int ReadInput(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<InputFile*>(opaque);
    for (;;) {
        const ssize_t n = read(in->fd, buf, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

// AVSEEK_SIZE asks for the file's length and must not move the position, so fstat answers it.
// AVSEEK_FORCE is a flag added to whence that lseek would reject: SEEK_SET | AVSEEK_FORCE reaches
// it as plain SEEK_SET.
int64_t SeekDescriptor(int fd, int64_t offset, int whence) {
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

int64_t SeekInput(void* opaque, int64_t offset, int whence) {
    return SeekDescriptor(static_cast<InputFile*>(opaque)->fd, offset, whence);
}

// A demuxer never opens a second file: not a playlist entry, not a movie's
// external reference, not a file named by a concatenation list.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Frees io->buffer rather than the pointer first allocated, since FFmpeg may have replaced the
// buffer meanwhile. The caller's pointer ends up null, so a second call does nothing.
void FreeIo(AVIOContext*& io) {
    if (!io) return;
    ForgetContext(io);
    av_freep(&io->buffer);
    avio_context_free(&io);
}

void FreeInputIo(AVIOContext* io) {
    if (!io) return;
    // Fetched first, because FreeIo destroys the context that holds this pointer.
    auto* in = static_cast<InputFile*>(io->opaque);
    FreeIo(io);
    if (in) {
        if (in->fd >= 0) close(in->fd);
        delete in;
    }
}

// Uses lstat, so a link is judged as a link and not by what it points to. A missing path gives
// false, which lets a new file be created there.
bool ExistsAsSomethingElse(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

} // namespace

std::string ErrorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

void InputDeleter::operator()(AVFormatContext* fmt) const {
    if (!fmt) return;
    // Closing frees fmt but leaves a custom reader alone. The pointer is saved beforehand, and the
    // reader is freed afterwards because the demuxer may still use it while closing.
    AVIOContext* io = fmt->pb;
    avformat_close_input(&fmt);
    FreeInputIo(io);
}

void OutputDeleter::operator()(AVFormatContext* fmt) const { avformat_free_context(fmt); }

InputContext OpenLocalInput(const std::string& path, InputKind kind, std::string& error) {
    InstallLogHook();
    const int fd = OpenRegularFile(path, error);
    if (fd < 0) return nullptr;
    auto* in = new (std::nothrow) InputFile{fd};
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    AVIOContext* io = in && buffer ? avio_alloc_context(buffer, kIoBufferBytes, 0, in, ReadInput, nullptr, SeekInput)
                                   : nullptr;
    // Nothing has taken ownership yet, so state, buffer and descriptor are released one by one;
    // both frees accept null.
    if (!io) {
        av_free(buffer);
        delete in;
        close(fd);
        error = "out of memory";
        return nullptr;
    }
    RememberContext(io);
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) {
        FreeInputIo(io);
        error = "out of memory";
        return nullptr;
    }
    MarkOurs(fmt);
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = RefuseNestedOpen;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", kind == InputKind::Movie ? kMovieDemuxers : kSoundDemuxers, 0);
    // The name only gives the probe its extension hint and messages their
    // subject; "file:" keeps it from reading as a protocol ("concat:a|b").
    const std::string url = "file:" + path;
    const int rc = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&opts);
    if (rc < 0) {
        // The failed open freed the context, never our reader.
        FreeInputIo(io);
        error = ErrorText(rc);
        return nullptr;
    }
    return InputContext(fmt);
}

OutputContext NewOutput(const char* formatName, std::string& error) {
    InstallLogHook();
    AVFormatContext* fmt = nullptr;
    const int rc = avformat_alloc_output_context2(&fmt, nullptr, formatName, nullptr);
    if (rc < 0 || !fmt) {
        error = rc < 0 ? ErrorText(rc) : "out of memory";
        return nullptr;
    }
    MarkOurs(fmt);
    return OutputContext(fmt);
}

// ---- OutputFile -------------------------------------------------------------

OutputFile::~OutputFile() { Discard(); }

// The members are set after the last step that can fail, so a failed Open leaves the object as it
// was and no temporary file behind.
bool OutputFile::Open(AVFormatContext* fmt, const std::string& target, std::string& error) {
    if (!fmt || fd_ >= 0 || target.empty()) {
        error = "cannot create the file";
        return false;
    }
    // Only a regular file or a link is ever replaced; a directory, device or
    // pipe at the path stays, and the recording fails instead.
    if (ExistsAsSomethingElse(target)) {
        error = "the path is not a regular file";
        return false;
    }
    const std::string folder = ParentFolder(target);
    const std::string name = target.substr(target.find_last_of('/') == std::string::npos ? 0 : target.find_last_of('/') + 1);
    static std::atomic<unsigned> sCounter{0};
    int fd = -1;
    std::string temp;
    // For "clip.mp4" a name looks like ".clip.mp4.1234.0.5f3a1c.part": process id, counter, low 24
    // bits of the clock. A name already taken leads to another attempt, up to 100; any other error
    // ends the loop at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%d.%u.%llx.part", static_cast<int>(getpid()), sCounter.fetch_add(1),
                      static_cast<unsigned long long>(now) & 0xffffffu);
        temp = JoinPath(folder, "." + name + suffix);
        // Exclusive and without following links: nothing planted at the
        // name can redirect the recording into another file.
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    AVIOContext* io = buffer ? avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, Write, Seek) : nullptr;
    if (!io) {
        av_free(buffer);
        close(fd);
        unlink(temp.c_str());
        error = "out of memory";
        return false;
    }
    RememberContext(io);
    fmt_ = fmt;
    io_ = io;
    fd_ = fd;
    target_ = target;
    temp_ = temp;
    committed_ = false;
    abandoned_ = false;
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
}

// The muxer's write callback. write() may take fewer bytes than asked, so the loop goes on until
// the whole block is out; success is reported as the full size.
int OutputFile::Write(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<OutputFile*>(opaque);
    while (sStallWrites.load() && !self->abandoned_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (self->abandoned_.load()) return AVERROR_EXIT;
    int done = 0;
    while (done < size) {
        const ssize_t n = write(self->fd_, buf + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return size;
}

int64_t OutputFile::Seek(void* opaque, int64_t offset, int whence) {
    return SeekDescriptor(static_cast<OutputFile*>(opaque)->fd_, offset, whence);
}

// Closes without deleting the temporary file; that is left to Discard. It reads fmt_, so the muxer
// must still exist when an open file is discarded or destroyed.
void OutputFile::Release() {
    if (fmt_ && fmt_->pb == io_) fmt_->pb = nullptr;
    FreeIo(io_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    fmt_ = nullptr;
}

bool OutputFile::Commit(std::string& error) {
    if (!io_) {
        error = "the file is not open";
        return false;
    }
    avio_flush(io_);
    // Flushing returns no result; a failed write is recorded in the context and must be read
    // before FreeIo.
    const int ioError = io_->error;
    FreeIo(io_);
    if (fmt_) fmt_->pb = nullptr;
    // A delayed write error (a full disk on network storage) shows at close.
    const int closed = close(fd_);
    const int closeErrno = errno;
    fd_ = -1;
    fmt_ = nullptr;
    // Taken after the flush and close, so a slow disk there does not block Abandon. From here
    // either Abandon came first and nothing is renamed, or the rename finishes first and Abandon
    // sees committed_ and leaves the file alone.
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) {
        error = "the file was abandoned";
        return false;
    }
    if (ioError < 0 || closed != 0) {
        error = ioError < 0 ? ErrorText(ioError) : std::strerror(closeErrno);
    } else if (ExistsAsSomethingElse(target_)) {
        error = "the path is not a regular file";
    } else if (rename(temp_.c_str(), target_.c_str()) != 0) {
        error = std::strerror(errno);
    } else {
        committed_ = true;
        return true;
    }
    unlink(temp_.c_str());
    temp_.clear();
    return false;
}

// Can be called repeatedly, and after Commit: Release skips what is already closed, and committed_
// or an empty temp_ prevents the unlink.
void OutputFile::Discard() {
    Release();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

// Leaves the descriptor and I/O context alone, since another thread may be inside Write. Unlinking
// removes just the name; the open descriptor stays valid until Release or Commit closes it.
void OutputFile::Abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

void OutputFile::StallWritesForTesting(bool stall) { sStallWrites.store(stall); }

} // namespace Platform::os::ffmpeg
