// WebP through libwebp: premultiplied RGBA, flipped by the decoder so that
// the bottom row comes first.
#include "platform/os/image/ImageDecoders.h"

#include <webp/decode.h>

namespace Platform::os::image {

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
    out.width = width;
    out.height = height;
    out.premultiplied = true;
    out.bottomUp = true;
    out.u8.resize(size_t(width) * size_t(height) * 4);
    const int stride = width * 4;
    config.output.colorspace = MODE_rgbA;
    config.output.is_external_memory = 1;
    config.options.flip = 1;
    config.output.u.RGBA.rgba = out.u8.data();
    config.output.u.RGBA.stride = stride;
    config.output.u.RGBA.size = out.u8.size();
    const VP8StatusCode status = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        err = status == VP8_STATUS_NOT_ENOUGH_DATA ? "WebP data ends early" : "could not decode WebP";
        return false;
    }
    return true;
}

} // namespace Platform::os::image
