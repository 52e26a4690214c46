// GIF (first frame), BMP, TGA, PSD (the flattened picture) and Radiance HDR
// through stb_image, from memory. Radiance files come as linear floats,
// 16-bit PSDs as 16-bit samples, everything else as 8-bit sRGB.
#include "platform/os/image/ImageDecoders.h"

#include <stb_image.h>

#include <climits>
#include <memory>

namespace Platform::os::image {
namespace {

struct StbFree {
    void operator()(void* p) const { stbi_image_free(p); }
};

// An uncompressed TGA names its pixel count in the header and then stores
// every pixel; the reader fills what is missing, so a few bytes that claim a
// huge picture would come back as one. Run-length files cannot be checked
// without decoding and are left to the reader.
bool TgaHoldsItsPixels(const uint8_t* data, size_t size, int w, int h) {
    if (size < 18 || (data[2] & 8)) return true;
    const uint64_t idLength = data[0];
    const uint64_t mapBytes = data[1] ? uint64_t(data[5] | (data[6] << 8)) * ((data[7] + 7u) / 8u) : 0;
    const uint64_t pixelBytes = (data[16] + 7u) / 8u;
    return size >= 18 + idLength + mapBytes + uint64_t(w) * uint64_t(h) * pixelBytes;
}

} // namespace

bool StbAccepts(const uint8_t* data, size_t size) {
    if (!data || size < 18 || size > size_t(INT_MAX)) return false;
    // stb also reads PNM and Softimage PIC; neither is offered here.
    if (data[0] == 'P' && data[1] >= '1' && data[1] <= '7') return false;
    if (size >= 4 && data[0] == 0x53 && data[1] == 0x80 && data[2] == 0xF6 && data[3] == 0x34) return false;
    int w = 0, h = 0, n = 0;
    return stbi_info_from_memory(data, int(size), &w, &h, &n) != 0;
}

bool DecodeStb(const uint8_t* data, size_t size, DecodedImage& out, std::string& err) {
    if (size > size_t(INT_MAX)) {
        err = "image data too large";
        return false;
    }
    const int length = int(size);
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(data, length, &w, &h, &n)) {
        const char* reason = stbi_failure_reason();
        err = reason ? reason : "could not read image header";
        return false;
    }
    if (!SizeAcceptable(w, h)) {
        err = "image too large";
        return false;
    }
    if (out.format == ImageFormat::Tga && !TgaHoldsItsPixels(data, size, w, h)) {
        err = "image data truncated";
        return false;
    }
    const size_t count = size_t(w) * size_t(h) * 4;
    if (out.format == ImageFormat::Hdr) {
        std::unique_ptr<float, StbFree> pixels(stbi_loadf_from_memory(data, length, &w, &h, &n, 4));
        if (!pixels) {
            err = stbi_failure_reason() ? stbi_failure_reason() : "could not decode HDR";
            return false;
        }
        out.isFloat = true;
        out.srgb = false;
        out.sourceBits = 32;
        out.f32.assign(pixels.get(), pixels.get() + count);
    } else if (stbi_is_16_bit_from_memory(data, length)) {
        std::unique_ptr<uint16_t, StbFree> pixels(stbi_load_16_from_memory(data, length, &w, &h, &n, 4));
        if (!pixels) {
            err = stbi_failure_reason() ? stbi_failure_reason() : "could not decode image";
            return false;
        }
        out.isFloat = true;
        out.sourceBits = 16;
        out.f32.resize(count);
        for (size_t i = 0; i < count; ++i) out.f32[i] = pixels.get()[i] * (1.0f / 65535.0f);
    } else {
        std::unique_ptr<uint8_t, StbFree> pixels(stbi_load_from_memory(data, length, &w, &h, &n, 4));
        if (!pixels) {
            err = stbi_failure_reason() ? stbi_failure_reason() : "could not decode image";
            return false;
        }
        out.u8.assign(pixels.get(), pixels.get() + count);
    }
    out.width = w;
    out.height = h;
    return true;
}

} // namespace Platform::os::image
