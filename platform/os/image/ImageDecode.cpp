// Recognising image files by their first bytes and handing them to the
// decoder made for the format; EXIF orientation for decoders that leave it
// to us.
#include "platform/os/image/ImageDecoders.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

namespace Platform::os {
namespace {

bool StartsWith(const uint8_t* data, size_t size, const char* magic, size_t n) {
    return size >= n && std::memcmp(data, magic, n) == 0;
}

// ISO base media files whose major or compatible brands name a HEIF picture.
bool IsHeif(const uint8_t* data, size_t size) {
    if (size < 16 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
    const size_t boxSize = (size_t(data[0]) << 24) | (size_t(data[1]) << 16) | (size_t(data[2]) << 8) | data[3];
    const size_t end = boxSize >= 16 && boxSize <= size ? boxSize : 16;
    static const char* const kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif"};
    for (size_t at = 8; at + 4 <= end; at += 4) {
        if (at == 12) continue;  // minor version
        for (const char* brand : kBrands)
            if (std::memcmp(data + at, brand, 4) == 0) return true;
    }
    return false;
}

std::atomic<uint64_t> gMaxImagePixels{kDefaultMaxImagePixels};

} // namespace

bool SetMaxImagePixels(uint64_t pixels) {
    if (pixels == 0 || pixels > (uint64_t(1) << 31)) return false;
    gMaxImagePixels.store(pixels, std::memory_order_relaxed);
    return true;
}

uint64_t MaxImagePixels() { return gMaxImagePixels.load(std::memory_order_relaxed); }

const char* ImageFormatName(ImageFormat format) {
    switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Webp: return "WebP";
    case ImageFormat::Exr: return "OpenEXR";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Tga: return "TGA";
    case ImageFormat::Psd: return "PSD";
    case ImageFormat::Hdr: return "Radiance HDR";
    case ImageFormat::Heif: return "HEIF";
    case ImageFormat::Unknown: break;
    }
    return "unknown";
}

ImageFormat SniffImageFormat(const uint8_t* data, size_t size) {
    if (!data) return ImageFormat::Unknown;
    if (StartsWith(data, size, "\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
    if (StartsWith(data, size, "\xff\xd8\xff", 3)) return ImageFormat::Jpeg;
    if (StartsWith(data, size, "II*\0", 4) || StartsWith(data, size, "MM\0*", 4)) return ImageFormat::Tiff;
    if (size >= 12 && StartsWith(data, size, "RIFF", 4) && std::memcmp(data + 8, "WEBP", 4) == 0)
        return ImageFormat::Webp;
    if (StartsWith(data, size, "\x76\x2f\x31\x01", 4)) return ImageFormat::Exr;
    if (StartsWith(data, size, "GIF87a", 6) || StartsWith(data, size, "GIF89a", 6)) return ImageFormat::Gif;
    if (StartsWith(data, size, "BM", 2)) return ImageFormat::Bmp;
    if (StartsWith(data, size, "8BPS", 4)) return ImageFormat::Psd;
    if (StartsWith(data, size, "#?RADIANCE", 10) || StartsWith(data, size, "#?RGBE", 6)) return ImageFormat::Hdr;
    if (IsHeif(data, size)) return ImageFormat::Heif;
    if (image::StbAccepts(data, size)) return ImageFormat::Tga;
    return ImageFormat::Unknown;
}

bool DecodeImage(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err) {
    // The caller's 8-bit buffer is kept as it is: decoders that find it the
    // right size write into it without clearing it first.
    std::vector<uint8_t> storage;
    storage.swap(out.u8);
    out = DecodedImage{};
    out.u8.swap(storage);
    out.format = SniffImageFormat(data, size);
    bool ok = false;
    // Decoders allocate the picture-sized buffers; a refused allocation is a
    // failure of this call, not of the process.
    try {
        switch (out.format) {
        case ImageFormat::Png: ok = image::DecodePng(data, size, target, out, err); break;
        case ImageFormat::Jpeg: ok = image::DecodeJpeg(data, size, target, out, err); break;
        case ImageFormat::Tiff: ok = image::DecodeTiff(data, size, target, out, err); break;
        case ImageFormat::Webp: ok = image::DecodeWebp(data, size, out, err); break;
        case ImageFormat::Exr: ok = image::DecodeExr(data, size, out, err); break;
        case ImageFormat::Heif: ok = image::DecodeHeif(data, size, target, out, err); break;
        case ImageFormat::Gif:
        case ImageFormat::Bmp:
        case ImageFormat::Tga:
        case ImageFormat::Psd:
        case ImageFormat::Hdr: ok = image::DecodeStb(data, size, out, err); break;
        case ImageFormat::Unknown:
            err = "unrecognised image format";
            out.u8.clear();
            return false;
        }
        // Float pictures leave the 8-bit buffer as it came.
        if (ok && out.isFloat) out.u8.clear();
        if (ok && !out.iccProfile.empty()) image::ApplyIccProfile(out);
    } catch (const std::bad_alloc&) {
        err = "out of memory";
        ok = false;
    }
    if (!ok) {
        const ImageFormat format = out.format;
        storage.swap(out.u8);
        out = DecodedImage{};
        out.u8.swap(storage);
        out.u8.clear();
        out.format = format;
        if (err.empty()) err = "could not decode image";
    }
    return ok;
}

namespace image {

bool SizeAcceptable(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
           uint64_t(width) * uint64_t(height) <= MaxImagePixels();
}

int ExifOrientation(const uint8_t* tiff, size_t size) {
    if (!tiff || size < 8) return 1;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    auto u16 = [&](size_t at) -> unsigned {
        return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1];
    };
    auto u32 = [&](size_t at) -> uint64_t {
        return little ? uint64_t(u16(at)) | (uint64_t(u16(at + 2)) << 16) : (uint64_t(u16(at)) << 16) | u16(at + 2);
    };
    if (u16(2) != 42) return 1;
    const uint64_t ifd = u32(4);
    if (ifd + 2 > size) return 1;
    const unsigned count = u16(size_t(ifd));
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t entry = ifd + 2 + uint64_t(i) * 12;
        if (entry + 12 > size) return 1;
        if (u16(size_t(entry)) == 0x0112) {  // Orientation, SHORT
            const unsigned value = u16(size_t(entry) + 8);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

namespace {

template <typename T>
void Reorient(std::vector<T>& samples, int w, int h, int orientation, int& outW, int& outH) {
    const bool transpose = orientation >= 5;
    outW = transpose ? h : w;
    outH = transpose ? w : h;
    std::vector<T> result(samples.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Where stored pixel (x, y) appears in the upright picture.
            int dx = x, dy = y;
            switch (orientation) {
            case 2: dx = w - 1 - x; break;
            case 3: dx = w - 1 - x; dy = h - 1 - y; break;
            case 4: dy = h - 1 - y; break;
            case 5: dx = y; dy = x; break;
            case 6: dx = h - 1 - y; dy = x; break;
            case 7: dx = h - 1 - y; dy = w - 1 - x; break;
            case 8: dx = y; dy = w - 1 - x; break;
            default: break;
            }
            const T* src = &samples[(size_t(y) * size_t(w) + size_t(x)) * 4];
            T* dst = &result[(size_t(dy) * size_t(outW) + size_t(dx)) * 4];
            for (int c = 0; c < 4; ++c) dst[c] = src[c];
        }
    }
    samples.swap(result);
}

} // namespace

void ApplyOrientation(DecodedImage& image, int orientation) {
    if (orientation < 2 || orientation > 8 || image.bottomUp) return;
    int w = image.width, h = image.height;
    if (image.isFloat) Reorient(image.f32, image.width, image.height, orientation, w, h);
    else Reorient(image.u8, image.width, image.height, orientation, w, h);
    image.width = w;
    image.height = h;
    image.orientationApplied = orientation;
}

} // namespace image
} // namespace Platform::os
