// Images as texture data: premultiplied 8-bit sRGB or premultiplied linear
// float, bottom row first. 8-bit pictures are decoded into the caller's own
// vector, and most decoders already store them in that layout; what is left
// (rows to reverse, alpha to multiply in) is done there in place.
#include "platform/import/Import.h"
#include "platform/import/ImportInternal.h"
#include "platform/os/files/Files.h"
#include "platform/os/image/ImageDecoder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace Platform {
namespace {

using os::DecodedImage;

// Turns encoded image bytes into bottom-up premultiplied pixels, or into a report on how they
// decoded. The loaders that take a path first pull the file into memory with ReadWholeFile; Decode
// then fills a DecodedImage whose flags (bottomUp, premultiplied, srgb, isFloat, opaque) tell the
// converters what is left to do. For byte output FinishRgba lends the caller's vector to the
// decoder and ends in FinishInPlace or FloatToRgba8; for float output ToLinearRgb writes a
// separate three-channel array. The converters take flags and sizes as given, so they run only
// after Decode has succeeded.
float SrgbToLinear(float v) {
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

// Unlike SrgbToLinear, the result is held to 0..1. The negated test also sends NaN to 0, which a
// plain v <= 0 would let through.
float LinearToSrgb(float v) {
    if (!(v > 0.0f)) return 0.0f;
    if (v >= 1.0f) return 1.0f;
    return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// Built on the first call and constant afterwards; the language makes that first initialisation
// thread-safe. It spares a pow per sample wherever the value to decode is a whole byte.
const std::array<float, 256>& SrgbTable() {
    static const std::array<float, 256> kTable = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[size_t(i)] = SrgbToLinear(float(i) / 255.0f);
        return t;
    }();
    return kTable;
}

// Adding 127 before the division rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100. The
// result never exceeds a, and alpha 255 returns c unchanged.
inline uint8_t Premultiply8(unsigned c, unsigned a) { return uint8_t((c * a + 127) / 255); }

// Both ends are handled before the cast, because converting NaN or an out-of-range float to
// unsigned is undefined. 0.5 becomes 127.5 + 0.5 = 128.
inline unsigned ToByte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return unsigned(v * 255.0f + 0.5f);
}

// Source row of output row i (outputs are bottom-up).
inline size_t SourceRow(const DecodedImage& img, size_t i) {
    // Needs i < height. In a top-down picture of 4 rows, output row 0 comes from source row 3.
    return img.bottomUp ? i : size_t(img.height) - 1 - i;
}

// Float samples to 8-bit premultiplied sRGB.
void FloatToRgba8(const DecodedImage& img, uint8_t* out) {
    const size_t w = size_t(img.width), h = size_t(img.height), rowBytes = w * 4;
    for (size_t i = 0; i < h; ++i) {
        uint8_t* dst = out + i * rowBytes;
        const float* src = img.f32.data() + SourceRow(img, i) * w * 4;
        // Source and output both have four samples per pixel, so one index serves the floats and
        // the bytes.
        for (size_t x = 0; x < rowBytes; x += 4) {
            const float a = std::clamp(src[x + 3], 0.0f, 1.0f);
            const unsigned a8 = ToByte(a);
            for (size_t c = 0; c < 3; ++c) {
                float v = src[x + c];
                // The sRGB curve applies to straight colour, so alpha is divided out first and
                // multiplied back in after encoding. Linear premultiplied 0.25 at alpha 0.5
                // becomes 0.5, encodes to byte 188, and at alpha byte 128 is stored as 94. Zero
                // alpha gives black instead of a division by zero.
                if (img.premultiplied) v = a > 0.0f ? v / a : 0.0f;
                if (!img.srgb) v = LinearToSrgb(v);
                // Multiplying by the rounded alpha byte, not the float, keeps each colour byte no
                // larger than the alpha stored beside it.
                dst[x + c] = Premultiply8(ToByte(v), a8);
            }
            dst[x + 3] = uint8_t(a8);
        }
    }
}

// Must run once per row: a second pass would multiply alpha in again, taking 200 at alpha 128 to
// 100 and then to 50.
inline void PremultiplyRow(uint8_t* p, size_t rowBytes) {
    for (size_t x = 0; x < rowBytes; x += 4) {
        const unsigned a = p[x + 3];
        if (a == 255) continue;
        p[x] = Premultiply8(p[x], a);
        p[x + 1] = Premultiply8(p[x + 1], a);
        p[x + 2] = Premultiply8(p[x + 2], a);
    }
}

// Brings decoded 8-bit samples into the output layout where they lie: rows
// reversed when the decoder stored them top first, colour multiplied by
// alpha when the decoder did not and the picture has any alpha below full.
void FinishInPlace(DecodedImage& img) {
    const size_t h = size_t(img.height), rowBytes = size_t(img.width) * 4;
    uint8_t* pixels = img.u8.data();
    // With every alpha at 255 the multiplication changes nothing, so an opaque picture skips the
    // pass and still counts as premultiplied below.
    const bool premultiply = !img.premultiplied && !img.opaque;
    if (!img.bottomUp) {
        std::vector<uint8_t> spare(rowBytes);
        // Swaps from both ends inwards; with 5 rows it swaps 0 with 4 and 1 with 3, and the middle
        // row stays. h - 1 relies on Decode having refused a height of 0, which would wrap around.
        for (size_t top = 0, bottom = h - 1; top < bottom; ++top, --bottom) {
            uint8_t* a = pixels + top * rowBytes;
            uint8_t* b = pixels + bottom * rowBytes;
            std::memcpy(spare.data(), a, rowBytes);
            std::memcpy(a, b, rowBytes);
            std::memcpy(b, spare.data(), rowBytes);
        }
        img.bottomUp = true;
    }
    if (premultiply)
        for (size_t row = 0; row < h; ++row) PremultiplyRow(pixels + row * rowBytes, rowBytes);
    img.premultiplied = true;
}

// `out` must hold width * height * 3 floats. The decoder's samples may be bytes or floats here,
// and each kind has its own branch.
void ToLinearRgb(const DecodedImage& img, float* out) {
    const size_t w = size_t(img.width), h = size_t(img.height);
    const std::array<float, 256>& table = SrgbTable();
    for (size_t i = 0; i < h; ++i) {
        float* dst = out + i * w * 3;
        const size_t row = SourceRow(img, i);
        if (!img.isFloat) {
            const uint8_t* src = img.u8.data() + row * w * 4;
            for (size_t x = 0; x < w; ++x, src += 4, dst += 3) {
                const unsigned a = src[3];
                if (a == 255) {
                    dst[0] = table[src[0]], dst[1] = table[src[1]], dst[2] = table[src[2]];
                } else if (a == 0) {
                    // Handled apart because the general case below divides by alpha.
                    dst[0] = dst[1] = dst[2] = 0.0f;
                } else {
                    const float alpha = float(a) / 255.0f;
                    for (int c = 0; c < 3; ++c) {
                        // Premultiplied bytes are divided by alpha before the curve is undone,
                        // since the curve is not linear: 64 at alpha 128 means 0.5, which is 0.214
                        // linear and 0.107 after alpha, while decoding 64 directly would give
                        // 0.051. The quotient is rarely a whole byte level, hence no table; the
                        // cap at 1 covers colour stored above its alpha.
                        const float v = img.premultiplied ? SrgbToLinear(std::min(1.0f, float(src[c]) / float(a)))
                                                          : table[src[c]];
                        dst[c] = v * alpha;
                    }
                }
            }
            continue;
        }
        const float* src = img.f32.data() + row * w * 4;
        for (size_t x = 0; x < w; ++x, src += 4, dst += 3) {
            const float a = std::clamp(src[3], 0.0f, 1.0f);
            for (int c = 0; c < 3; ++c) {
                float v = src[c];
                if (img.srgb) {
                    if (img.premultiplied) v = a > 0.0f ? v / a : 0.0f;
                    dst[c] = SrgbToLinear(v) * a;
                } else {
                    // Linear samples need no curve, so premultiplied ones pass through as they
                    // are, including values below 0 or above 1.
                    dst[c] = img.premultiplied ? v : v * a;
                }
            }
        }
    }
}

// An embedded zero byte would end the path early in any C-string file call, and a different file
// would be opened.
bool PathUsable(const std::string& path) { return path.find('\0') == std::string::npos; }

// Decodes and checks the size; the messages are the ones callers display.
bool Decode(const uint8_t* data, size_t size, os::ImageTarget target, DecodedImage& img, std::string& err) {
    std::string detail;
    // The decoder's own detail is dropped; the format it recognised, if any, picks the message.
    if (!os::DecodeImage(data, size, target, img, detail)) {
        err = img.format == os::ImageFormat::Unknown ? "not an image this Mac can read" : "could not decode image";
        return false;
    }
    if (img.width <= 0 || img.height <= 0) {
        err = "empty image";
        return false;
    }
    return true;
}

// A whole file's bytes, uninitialised until read.
struct FileBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// A file that cannot be opened or read gets the same message as one of unknown format. Once the
// file is open, each way out closes the descriptor.
bool ReadWholeFile(const std::string& path, FileBytes& bytes, std::string& err) {
    if (!PathUsable(path)) {
        err = "bad path";
        return false;
    }
    // One read of the whole file (pictures run to many megabytes) straight
    // into its buffer, of a regular file only: a FIFO or device given as a
    // path must not block.
    std::string detail;
    uint64_t size = 0;
    const int fd = os::OpenRegularFile(path, detail, &size);
    if (fd < 0) {
        err = "not an image this Mac can read";
        return false;
    }
    // Checked before the narrowing to size_t and the + 1 below, either of which could otherwise
    // wrap to a small buffer.
    if (size > SIZE_MAX / 2) {
        os::CloseFile(fd);
        err = "could not allocate bitmap";
        return false;
    }
    bytes.data.reset(new (std::nothrow) uint8_t[size_t(size) + 1]);
    if (!bytes.data) {
        os::CloseFile(fd);
        err = "could not allocate bitmap";
        return false;
    }
    // A file that shrinks meanwhile is read to its new end; one that grows,
    // to the size it had when opened.
    const long long got = os::ReadUpTo(fd, bytes.data.get(), size_t(size));
    os::CloseFile(fd);
    if (got < 0) {
        err = "not an image this Mac can read";
        return false;
    }
    const size_t done = size_t(got);
    bytes.size = done;
    return true;
}

bool FinishRgba(const uint8_t* data, size_t size, std::vector<uint8_t>& rgba, int& width, int& height,
                std::string& err) {
    // The caller's vector is the decoders' buffer: its storage is reused and
    // the picture is not copied again.
    DecodedImage img;
    img.u8.swap(rgba);
    const bool decoded = Decode(data, size, os::ImageTarget::Rgba8, img, err);
    // Swapped back before the result is looked at, so the storage returns to the caller on failure
    // too, only emptied.
    rgba.swap(img.u8);
    if (!decoded) {
        rgba.clear();
        return false;
    }
    const size_t bytes = size_t(img.width) * size_t(img.height) * 4;
    try {
        // Float samples sit in img.f32, so rgba is free to be sized as the output; 8-bit samples
        // already are the output and need only finishing.
        if (img.isFloat) {
            rgba.resize(bytes);
            FloatToRgba8(img, rgba.data());
        } else if (rgba.size() == bytes) {
            // FinishInPlace walks width * height * 4 bytes of img.u8, so the pixels go back there
            // for the call, and only when the size matches exactly.
            img.u8.swap(rgba);
            FinishInPlace(img);
            rgba.swap(img.u8);
        } else {
            rgba.clear();
            err = "could not decode image";
            return false;
        }
    } catch (const std::bad_alloc&) {
        rgba.clear();
        err = "could not allocate bitmap";
        return false;
    }
    // The caller's sizes are written only on success.
    width = img.width;
    height = img.height;
    err.clear();
    return true;
}

} // namespace

// A failed read never reaches FinishRgba, so the vector is emptied here to give the same result as
// a failed decode.
bool LoadImageRGBA(const std::string& path, std::vector<uint8_t>& rgba, int& width, int& height, std::string& err) {
    FileBytes bytes;
    if (!ReadWholeFile(path, bytes, err)) {
        rgba.clear();
        return false;
    }
    return FinishRgba(bytes.data.get(), bytes.size, rgba, width, height, err);
}

bool LoadImageRGBAFromMemory(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& rgba, int& width, int& height,
                             std::string& err) {
    if (bytes.empty()) {
        rgba.clear();
        err = "empty image data";
        return false;
    }
    return FinishRgba(bytes.data(), bytes.size(), rgba, width, height, err);
}

// On failure rgb, width and height keep what the caller had in them, unlike the 8-bit loaders,
// which empty their vector.
bool LoadImageFloatRGB(const std::string& path, std::vector<float>& rgb, int& width, int& height, std::string& err) {
    FileBytes bytes;
    if (!ReadWholeFile(path, bytes, err)) return false;
    DecodedImage img;
    if (!Decode(bytes.data.get(), bytes.size, os::ImageTarget::LinearFloat, img, err)) return false;
    // The encoded file is no longer needed once decoded; freeing it before the float array is
    // allocated lowers peak memory.
    bytes.data.reset();
    try {
        rgb.resize(size_t(img.width) * size_t(img.height) * 3);
    } catch (const std::bad_alloc&) {
        err = "could not allocate float bitmap";
        return false;
    }
    ToLinearRgb(img, rgb.data());
    width = img.width;
    height = img.height;
    err.clear();
    return true;
}

bool SetImageMaxPixels(uint64_t pixels) { return os::SetMaxImagePixels(pixels); }

uint64_t ImageMaxPixels() { return os::MaxImagePixels(); }

namespace import {

// Decodes the whole picture as the 8-bit loaders do but stops before any finishing, so the flags
// reported are the decoder's own. The report is left alone on failure.
bool DescribeImage(const std::string& path, ImageReport& report, std::string& err) {
    FileBytes bytes;
    if (!ReadWholeFile(path, bytes, err)) return false;
    DecodedImage img;
    if (!Decode(bytes.data.get(), bytes.size, os::ImageTarget::Rgba8, img, err)) return false;
    report.format = os::ImageFormatName(img.format);
    report.width = img.width;
    report.height = img.height;
    report.sourceBits = img.sourceBits;
    report.pageCount = img.pageCount;
    report.orientation = img.orientationApplied;
    report.decoderPremultiplied = img.premultiplied;
    report.linearSource = !img.srgb;
    report.hasTransparency = false;
    if (img.isFloat) {
        // Alpha is every fourth sample from index 3; the scan ends at the first one below full, so
        // only an opaque picture is read to its end.
        for (size_t i = 3; i < img.f32.size() && !report.hasTransparency; i += 4)
            report.hasTransparency = img.f32[i] < 1.0f;
    } else {
        for (size_t i = 3; i < img.u8.size() && !report.hasTransparency; i += 4)
            report.hasTransparency = img.u8[i] < 255;
    }
    return true;
}

} // namespace import
} // namespace Platform
