// WebP through libwebp: premultiplied RGBA, flipped by the decoder so that
// the bottom row comes first.
#include "platform/os/image/ImageDecoders.h"

#include <webp/decode.h>

#include <cstring>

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
    return true;
}

} // namespace Platform::os::image
