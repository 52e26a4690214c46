// WebP through libwebp: premultiplied RGBA, flipped by the decoder so that
// the bottom row comes first, written straight into the picture's buffer. An
// animation gives its first frame as shown (composed on its canvas). An ICCP
// chunk is kept for colour management.
#include "platform/os/image/ImageDecoders.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstddef>
#include <cstring>

namespace Platform::os::image {
namespace {

// A buffer of this many bytes may be prepared (and so cleared) before the
// decoder has seen a single pixel of the data, whatever the file's size.
constexpr uint64_t kPreparedBytes = uint64_t(64) << 20;

std::vector<uint8_t> EmbeddedProfile(const uint8_t* data, size_t size) {
    std::vector<uint8_t> profile;
    // Only the extended layout (a VP8X chunk first) can carry a profile, and
    // its flags say whether it does; the demuxer is not needed otherwise.
    if (size < 21 || std::memcmp(data + 12, "VP8X", 4) != 0 || !(data[20] & ICCP_FLAG)) return profile;
    WebPData bytes = {data, size};
    WebPDemuxer* demux = WebPDemux(&bytes);
    if (!demux) return profile;
    WebPChunkIterator chunk;
    if ((WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG) && WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
        profile.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
    return profile;
}

bool DecodeFirstFrame(const uint8_t* data, size_t size, DecodedImage& out, std::string& err) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        err = "libwebp version mismatch";
        return false;
    }
    options.color_mode = MODE_rgbA;
    options.use_threads = 0;
    WebPData bytes = {data, size};
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&bytes, &options);
    if (!decoder) {
        err = "not a readable WebP animation";
        return false;
    }
    WebPAnimInfo info;
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    bool ok = WebPAnimDecoderGetInfo(decoder, &info) && SizeAcceptable(info.canvas_width, info.canvas_height) &&
              WebPAnimDecoderGetNext(decoder, &canvas, &timestamp) && canvas;
    if (ok) {
        out.width = int(info.canvas_width);
        out.height = int(info.canvas_height);
        out.pageCount = int(info.frame_count);
        out.premultiplied = true;
        out.bottomUp = false;
        out.u8.assign(canvas, canvas + size_t(info.canvas_width) * info.canvas_height * 4);
    } else {
        err = "could not decode the WebP animation";
    }
    WebPAnimDecoderDelete(decoder);
    return ok;
}

} // namespace

bool DecodeWebp(const uint8_t* data, size_t size, DecodedImage& out, std::string& err) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        err = "libwebp version mismatch";
        return false;
    }
    if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK) {
        err = "not a readable WebP";
        return false;
    }
    const int width = config.input.width, height = config.input.height;
    if (!SizeAcceptable(width, height)) {
        err = "image too large";
        return false;
    }
    if (config.input.has_animation) {
        if (!DecodeFirstFrame(data, size, out, err)) return false;
        out.iccProfile = EmbeddedProfile(data, size);
        return true;
    }
    out.width = width;
    out.height = height;
    out.premultiplied = true;
    out.opaque = !config.input.has_alpha;
    out.bottomUp = true;
    config.output.colorspace = MODE_rgbA;
    config.options.flip = 1;
    const size_t rowBytes = size_t(width) * 4, bytes = rowBytes * size_t(height);
    // Decoded straight into the picture's buffer when it is the right size
    // already or may be prepared: a buffer that must grow is cleared first,
    // and a few bytes that claim a huge picture must fail before a gigabyte
    // is cleared for it. Those go to the decoder's own buffer, which it
    // touches only as it decodes, and are copied once they have decoded.
    const bool direct = out.u8.size() == bytes || bytes <= kPreparedBytes || bytes / 1024 <= size;
    if (direct) {
        out.u8.resize(bytes);
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = out.u8.data();
        config.output.u.RGBA.stride = int(rowBytes);
        config.output.u.RGBA.size = bytes;
    }
    const VP8StatusCode status = WebPDecode(data, size, &config);
    if (status == VP8_STATUS_OK && !direct) {
        const WebPRGBABuffer& rgba = config.output.u.RGBA;
        out.u8.resize(bytes);
        for (size_t y = 0; y < size_t(height); ++y)
            std::memcpy(out.u8.data() + y * rowBytes, rgba.rgba + ptrdiff_t(y) * rgba.stride, rowBytes);
    }
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        err = status == VP8_STATUS_NOT_ENOUGH_DATA ? "WebP data ends early" : "could not decode WebP";
        return false;
    }
    out.iccProfile = EmbeddedProfile(data, size);
    return true;
}

} // namespace Platform::os::image
