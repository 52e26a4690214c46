// FFmpeg's log: our contexts' messages go to the layer's trace, everyone
// else's to FFmpeg's default handling. FFmpeg has a single, process-wide
// callback, so the application's own decoders must not be silenced (nor made
// noisy) by what the layer wants for its own.
#include "platform/os/ffmpeg/Ffmpeg.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace Platform::os::ffmpeg {
namespace {

// The opaque pointer of our codec and format contexts. Codec contexts are
// copied into a decoder's worker threads with this field, so their messages
// are known as ours too.
const char kOurs = 0;

// Never destroyed: a writer abandoned on a stuck disk may free its contexts
// on its own thread after the process has begun to exit.
std::mutex& sRegistryMutex = *new std::mutex;
std::vector<const void*>& sContexts = *new std::vector<const void*>; // scalers, resamplers, I/O contexts

std::mutex sSinkMutex;
std::function<void(int, const std::string&)> sSink;
std::atomic<bool> sHasSink{false};

bool TraceToStandardError() {
    static const bool enabled = [] {
        const char* v = std::getenv("MORVANTA_FFMPEG_TRACE");
        return v && *v && std::string(v) != "0";
    }();
    return enabled;
}

bool IsOurs(void* avcl, int depth = 0) {
    if (!avcl || depth > 4) return false;
    const AVClass* cls = *static_cast<const AVClass* const*>(avcl);
    if (!cls) return false;
    if (cls == avcodec_get_class()) return static_cast<AVCodecContext*>(avcl)->opaque == &kOurs;
    if (cls == avformat_get_class()) return static_cast<AVFormatContext*>(avcl)->opaque == &kOurs;
    {
        std::lock_guard<std::mutex> lock(sRegistryMutex);
        if (std::find(sContexts.begin(), sContexts.end(), avcl) != sContexts.end()) return true;
    }
    // A private context (a demuxer's or an encoder's options) speaks for its parent.
    if (cls->parent_log_context_offset > 0) {
        void* parent = *reinterpret_cast<void**>(static_cast<uint8_t*>(avcl) + cls->parent_log_context_offset);
        return IsOurs(parent, depth + 1);
    }
    return false;
}

void Callback(void* avcl, int level, const char* fmt, va_list vl) {
    if (!IsOurs(avcl)) {
        av_log_default_callback(avcl, level, fmt, vl);
        return;
    }
    const bool sink = sHasSink.load();
    if (!sink && !TraceToStandardError()) return;
    if (level > AV_LOG_INFO) return;
    char line[1024];
    int printPrefix = 1;
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &printPrefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (sink) {
        std::lock_guard<std::mutex> lock(sSinkMutex);
        if (sSink) {
            sSink(level, text);
            return;
        }
    }
    if (TraceToStandardError()) std::fprintf(stderr, "[ffmpeg] %s\n", text.c_str());
}

} // namespace

void MarkOurs(AVFormatContext* fmt) {
    if (fmt) fmt->opaque = const_cast<char*>(&kOurs);
}

void RememberContext(const void* context) {
    if (!context) return;
    std::lock_guard<std::mutex> lock(sRegistryMutex);
    sContexts.push_back(context);
}

void ForgetContext(const void* context) {
    if (!context) return;
    std::lock_guard<std::mutex> lock(sRegistryMutex);
    auto it = std::find(sContexts.begin(), sContexts.end(), context);
    if (it != sContexts.end()) {
        *it = sContexts.back();
        sContexts.pop_back();
    }
}

void InstallLogHook() {
    static std::once_flag sOnce;
    std::call_once(sOnce, [] { av_log_set_callback(Callback); });
}

void SetTraceSinkForTesting(std::function<void(int level, const std::string& line)> sink) {
    InstallLogHook();
    std::lock_guard<std::mutex> lock(sSinkMutex);
    sHasSink.store(static_cast<bool>(sink));
    sSink = std::move(sink);
}

CodecContext NewCodecContext(const AVCodec* codec) {
    InstallLogHook();
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (c) c->opaque = const_cast<char*>(&kOurs);
    return CodecContext(c);
}

void ScalerDeleter::operator()(SwsContext* s) const {
    ForgetContext(s);
    sws_freeContext(s);
}

void ResamplerDeleter::operator()(SwrContext* s) const {
    ForgetContext(s);
    swr_free(&s);
}

Scaler OwnScaler(SwsContext* s) {
    InstallLogHook();
    RememberContext(s);
    return Scaler(s);
}

Resampler OwnResampler(SwrContext* s) {
    InstallLogHook();
    RememberContext(s);
    return Resampler(s);
}

} // namespace Platform::os::ffmpeg
