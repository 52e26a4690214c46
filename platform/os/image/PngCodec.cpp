// PNG through libpng's simplified interface, which expands palettes, grey
// and transparency chunks, and applies the file's gamma on the way to sRGB.
#include "platform/os/image/ImageDecoders.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Platform::os {
namespace image {
namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Deflate codes a match of at most 258 bytes in no fewer than 2 bits.
constexpr uint64_t kDeflateMaxExpansion = 1032;

// The filtered rows a PNG's compressed data must inflate to, from its
// header: one filter byte per row plus the packed samples (interlaced files
// need a little more, so this is a lower bound for them too).
uint64_t RawBytes(const uint8_t* data, size_t size) {
    if (size < 33) return 0;
    const uint64_t width = Be32(data + 16), height = Be32(data + 20);
    const unsigned depth = data[24], type = data[25];
    const unsigned channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    return height * (1 + (width * channels * depth + 7) / 8);
}

// The compressed picture bytes: the sum of the IDAT chunks' lengths.
uint64_t CompressedBytes(const uint8_t* data, size_t size) {
    uint64_t total = 0;
    for (size_t at = 8; at + 12 <= size;) {
        const uint64_t length = Be32(data + at);
        if (std::memcmp(data + at + 4, "IDAT", 4) == 0) total += length;
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) break;
        at += 12 + size_t(std::min<uint64_t>(length, size));
    }
    return total;
}

// The ICC profile of an iCCP chunk, when the file names no other colour
// space (libpng's gamma handling takes an sRGB or gAMA chunk over it).
std::vector<uint8_t> EmbeddedProfile(const uint8_t* data, size_t size) {
    const uint8_t* profile = nullptr;
    size_t profileSize = 0;
    for (size_t at = 8; at + 12 <= size;) {
        const size_t length = Be32(data + at);
        if (length > size - at - 12) break;
        const uint8_t* type = data + at + 4;
        if (std::memcmp(type, "IDAT", 4) == 0) break;
        if (std::memcmp(type, "sRGB", 4) == 0 || std::memcmp(type, "gAMA", 4) == 0) return {};
        if (std::memcmp(type, "iCCP", 4) == 0) {
            const uint8_t* body = data + at + 8;
            const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(body, 0, std::min<size_t>(length, 80)));
            if (nul && size_t(nul - body) + 2 <= length && nul[1] == 0) {
                profile = nul + 2;
                profileSize = length - size_t(profile - body);
            }
        }
        at += 12 + length;
    }
    if (!profile) return {};
    // Profiles run to a few hundred kilobytes at most.
    constexpr size_t kMaxProfile = size_t(4) << 20;
    std::vector<uint8_t> out(std::min<size_t>(kMaxProfile, std::max<size_t>(profileSize * 4, 4096)));
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    z.next_in = const_cast<Bytef*>(profile);
    z.avail_in = uInt(std::min<size_t>(profileSize, UINT32_MAX));
    int status = Z_OK;
    while (status == Z_OK) {
        if (z.total_out == out.size()) {
            if (out.size() >= kMaxProfile) break;
            out.resize(std::min(kMaxProfile, out.size() * 2));
        }
        z.next_out = out.data() + z.total_out;
        z.avail_out = uInt(out.size() - z.total_out);
        status = inflate(&z, Z_NO_FLUSH);
    }
    const size_t produced = z.total_out;
    inflateEnd(&z);
    if (status != Z_STREAM_END) return {};
    out.resize(produced);
    return out;
}

} // namespace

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
    // A few bytes that claim a huge picture would otherwise cost its whole
    // buffer and seconds of inflating nothing.
    if (RawBytes(data, size) > CompressedBytes(data, size) * kDeflateMaxExpansion + 1024) {
        png_image_free(&png);
        err = kTruncatedMessage;
        return false;
    }
    // 16-bit samples with no word on their encoding are, in practice, sRGB
    // like 8-bit ones (libpng would take them as linear light).
    png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    const bool deep = (png.format & PNG_FORMAT_FLAG_LINEAR) != 0;
    // No alpha channel and no transparency chunk: alpha comes out full.
    const bool opaque = (png.format & PNG_FORMAT_FLAG_ALPHA) == 0;
    std::vector<uint8_t> profile = EmbeddedProfile(data, size);
    out.width = int(png.width);
    out.height = int(png.height);
    out.sourceBits = deep ? 16 : 8;
    // Rows are written bottom row first through a negative stride.
    const size_t pixels = size_t(png.width) * png.height;
    out.bottomUp = true;
    int ok = 0;
    // libpng hands 16-bit samples back linearised, which a profile's own
    // curve cannot be applied to: a deep file with a profile is read through
    // 8 bits so that its colour comes out right.
    if (deep && target == ImageTarget::LinearFloat && profile.empty()) {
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
        out.opaque = opaque;
        out.u8.resize(pixels * 4);
        ok = png_image_finish_read(&png, nullptr, out.u8.data(), -png_int_32(png.width * 4), nullptr);
        out.iccProfile = std::move(profile);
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
