// GIF (first frame), BMP, TGA, PSD (the flattened picture) and Radiance HDR
// through stb_image, from memory. Radiance files come as linear floats,
// 16-bit PSDs as 16-bit samples, everything else as 8-bit sRGB.
#include "platform/os/image/ImageDecoders.h"

#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace Platform::os::image {
namespace {

struct StbFree {
    void operator()(void* p) const { stbi_image_free(p); }
};

// A TGA names its pixel count in the header. An uncompressed one then stores
// every pixel; a run-length packet (a count byte and one pixel) covers at most
// 128. The reader fills what is missing, so a few bytes that claim a huge
// picture would come back as one, after seconds of work.
bool TgaHoldsItsPixels(const uint8_t* data, size_t size, int w, int h) {
    if (size < 18) return true;
    const uint64_t idLength = data[0];
    const uint64_t mapBytes = data[1] ? uint64_t(data[5] | (data[6] << 8)) * ((data[7] + 7u) / 8u) : 0;
    const uint64_t pixelBytes = (data[16] + 7u) / 8u;
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    const uint64_t least = (data[2] & 8) ? (pixels + 127) / 128 * (1 + pixelBytes) : pixels * pixelBytes;
    return size >= 18 + idLength + mapBytes + least;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The same for a BMP, whose rows are stored whole (no compression, or bit
// fields): every row of the picture must be there. Any other compression
// value is one the reader does not know (it took some for none and painted a
// blank picture), so it is refused.
bool BmpHoldsItsPixels(const uint8_t* data, size_t size, int w, int h) {
    if (size < 30) return true;
    const uint32_t headerSize = Le32(data + 14);
    const uint32_t bits = headerSize == 12 ? uint32_t(data[24] | (data[25] << 8)) : uint32_t(data[28] | (data[29] << 8));
    if (headerSize >= 40 && size < 34) return false;
    const uint32_t compression = headerSize >= 40 ? Le32(data + 30) : 0;
    if (compression != 0 && compression != 3) return false;
    const uint64_t stride = (uint64_t(w) * bits + 31) / 32 * 4;
    return size >= 14 + uint64_t(headerSize) + stride * uint64_t(h);
}

// A GIF's pictures are LZW codes of at most 12 bits, each standing for at
// most 4096 pixels: a file can paint no more than 4096 pixels a byte. (The
// screen around its pictures is background; one that large around a few
// bytes of picture is no picture anyone made.)
bool GifHoldsItsPixels(size_t size, int w, int h) { return uint64_t(w) * uint64_t(h) <= uint64_t(size) * 4096; }

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A PSD's flattened picture follows three length-prefixed sections; the
// reader takes up to four channels, each stored whole or as PackBits rows
// (a table of row lengths, then at least 2 bytes per 128 samples).
bool PsdHoldsItsPixels(const uint8_t* data, size_t size, int w, int h) {
    if (size < 26) return false;
    const uint64_t channels = (uint64_t(data[12]) << 8) | data[13];
    const uint64_t bytesPerSample = ((uint64_t(data[22]) << 8) | data[23]) / 8;
    uint64_t at = 26;
    for (int section = 0; section < 3; ++section) {
        if (at + 4 > size) return false;
        at += 4 + uint64_t(Be32(data + at));
    }
    if (at + 2 > size) return false;
    const unsigned compression = (unsigned(data[at]) << 8) | data[at + 1];
    at += 2;
    const uint64_t read = std::min<uint64_t>(channels, 4);
    const uint64_t least = compression == 0
                               ? read * uint64_t(w) * uint64_t(h) * bytesPerSample
                               : channels * uint64_t(h) * 2 + read * uint64_t(h) * ((uint64_t(w) + 127) / 128) * 2;
    return compression <= 1 && at + least <= size;
}

// Radiance pictures are run-length coded per scanline (4 bytes of header,
// then for each of 4 components at least 2 bytes per 127 pixels) when
// 8 to 32767 pixels wide, otherwise stored flat at 4 bytes a pixel.
bool HdrHoldsItsPixels(size_t size, int w, int h) {
    const uint64_t least = w >= 8 && w < 32768 ? uint64_t(h) * (4 + 8 * ((uint64_t(w) + 126) / 127))
                                               : uint64_t(w) * uint64_t(h) * 4;
    return least <= size;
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
    if ((out.format == ImageFormat::Tga && !TgaHoldsItsPixels(data, size, w, h)) ||
        (out.format == ImageFormat::Bmp && !BmpHoldsItsPixels(data, size, w, h)) ||
        (out.format == ImageFormat::Gif && !GifHoldsItsPixels(size, w, h)) ||
        (out.format == ImageFormat::Psd && !PsdHoldsItsPixels(data, size, w, h)) ||
        (out.format == ImageFormat::Hdr && !HdrHoldsItsPixels(size, w, h))) {
        err = kTruncatedMessage;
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
