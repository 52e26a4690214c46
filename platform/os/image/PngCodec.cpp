// PNG through libpng's simplified interface, which expands palettes, grey
// and transparency chunks, and applies the file's gamma on the way to sRGB.
#include "platform/os/image/ImageDecoders.h"

#include <png.h>

#include <cstdio>
#include <cstring>

namespace Platform::os {
namespace image {

bool DecodePng(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data, size)) {
        err = png.message;
        return false;
    }
    if (!SizeAcceptable(png.width, png.height)) {
        png_image_free(&png);
        err = "image too large";
        return false;
    }
    const bool deep = (png.format & PNG_FORMAT_FLAG_LINEAR) != 0;
    out.width = int(png.width);
    out.height = int(png.height);
    out.sourceBits = deep ? 16 : 8;
    // Rows are written bottom row first through a negative stride.
    const size_t pixels = size_t(png.width) * png.height;
    out.bottomUp = true;
    int ok = 0;
    if (deep && target == ImageTarget::LinearFloat) {
        // 16-bit files keep their precision: linear light, alpha premultiplied.
        png.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
        std::vector<uint16_t> samples(pixels * 4);
        ok = png_image_finish_read(&png, nullptr, samples.data(), -png_int_32(png.width * 4), nullptr);
        if (ok) {
            out.isFloat = true;
            out.srgb = false;
            out.premultiplied = true;
            out.f32.resize(samples.size());
            for (size_t i = 0; i < samples.size(); ++i) out.f32[i] = samples[i] * (1.0f / 65535.0f);
        }
    } else {
        png.format = PNG_FORMAT_RGBA;
        out.u8.resize(pixels * 4);
        ok = png_image_finish_read(&png, nullptr, out.u8.data(), -png_int_32(png.width * 4), nullptr);
    }
    if (!ok) {
        err = png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}

} // namespace image

bool WritePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels, bool bottomUp,
              std::string& err) {
    if (!pixels || width <= 0 || height <= 0 || (channels != 1 && channels != 4)) {
        err = "nothing to write";
        return false;
    }
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(width);
    png.height = png_uint_32(height);
    png.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGBA;
    const png_int_32 stride = png_int_32(width * channels);
    if (!png_image_write_to_file(&png, path.c_str(), 0, pixels, bottomUp ? -stride : stride, nullptr)) {
        err = png.message;
        return false;
    }
    return true;
}

} // namespace Platform::os
