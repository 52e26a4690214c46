// WebP through libwebp: premultiplied RGBA, flipped by the decoder so that
// the bottom row comes first. An animation gives its first frame as shown
// (composed on its canvas). An ICCP chunk is kept for colour management.
#include "platform/os/image/ImageDecoders.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

namespace Platform::os::image {
namespace {

std::vector<uint8_t> EmbeddedProfile(const uint8_t* data, size_t size) {
    std::vector<uint8_t> profile;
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
    out.bottomUp = true;
    // The decoder's own buffer, not one cleared in advance: a few bytes that
    // claim a huge picture fail before most of it is ever touched.
    config.output.colorspace = MODE_rgbA;
    config.options.flip = 1;
    const VP8StatusCode status = WebPDecode(data, size, &config);
    if (status == VP8_STATUS_OK) {
        const WebPRGBABuffer& rgba = config.output.u.RGBA;
        const size_t rowBytes = size_t(width) * 4;
        out.u8.resize(rowBytes * size_t(height));
        for (size_t y = 0; y < size_t(height); ++y)
            std::memcpy(out.u8.data() + y * rowBytes, rgba.rgba + y * size_t(rgba.stride), rowBytes);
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
