// TIFF from memory, first page only. Most files go through libtiff's RGBA
// interface (palettes, YCbCr, CMYK, 1 to 16 bits); float and half-float
// samples, and 16-bit samples wanted as floats, are read strip by strip (or
// tile by tile) so that they keep their range and precision. The RGBA
// interface only flips (orientations 1 to 4); the turning orientations are
// applied here to the picture as stored.
#include "platform/os/image/ImageDecoders.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Platform::os::image {
namespace {

struct MemoryFile {
    const uint8_t* data;
    toff_t size;
    toff_t at;
};

tsize_t Read(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (n < 0) return -1;
    const toff_t left = f->at < f->size ? f->size - f->at : 0;
    const toff_t count = std::min<toff_t>(left, toff_t(n));
    std::memcpy(buf, f->data + f->at, size_t(count));
    f->at += count;
    return tsize_t(count);
}
tsize_t Write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t Seek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    toff_t base = whence == SEEK_CUR ? f->at : whence == SEEK_END ? f->size : 0;
    f->at = base + off;
    return f->at;
}
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int Map(thandle_t h, tdata_t* base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(h);
    *base = const_cast<uint8_t*>(f->data);
    *size = f->size;
    return 1;
}
void Unmap(thandle_t, tdata_t, toff_t) {}

// libtiff reports through handlers; the last error of this thread's decode
// becomes the message, warnings are dropped.
thread_local std::string* tError = nullptr;

void OnError(const char*, const char* fmt, va_list ap) {
    if (!tError) return;
    char buf[256];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *tError = buf;
}
void OnWarning(const char*, const char*, va_list) {}

struct Handlers {
    TIFFErrorHandler error = TIFFSetErrorHandler(OnError);
    TIFFErrorHandler warning = TIFFSetWarningHandler(OnWarning);
};

// The most picture bytes one byte of the file can stand for: every pixel
// stored (1), PackBits runs (a count and one byte for 128: 64), Zstandard
// (a run-length block of 3 header bytes and 1 byte stands for 128 KiB:
// 32768), LZMA (a repeated 273-byte match costs about 0.3 bits: some 7000,
// doubled for safety), the fax codes (a blank row costs at least one bit),
// and for every other compression a bound none reaches (LZW's 12-bit codes
// stand for at most 4096 bytes, Deflate's 2-bit matches for 1032).
uint64_t MaxExpansion(uint16_t compression, uint64_t rowBytes) {
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_ZSTD: return 32768;
    case COMPRESSION_LZMA: return 16384;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return std::max<uint64_t>(4096, rowBytes * 8);
    default: return 4096;
    }
}

// The reader fills strips it cannot find with nothing, so a few hundred
// bytes that claim a huge picture would come back as one, after seconds.
bool TiffHoldsItsPixels(TIFF* tif, size_t size, uint32_t width, uint32_t height) {
    uint16_t compression = COMPRESSION_NONE, samples = 1, bits = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    const uint64_t rowBytes = (uint64_t(width) * samples * bits + 7) / 8;
    return rowBytes * height <= uint64_t(size) * MaxExpansion(compression, rowBytes);
}

float HalfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    const uint32_t exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            int e = -1;
            uint32_t m = mantissa;
            do {
                ++e;
                m <<= 1;
            } while ((m & 0x400) == 0);
            bits = sign | (uint32_t(127 - 15 - e) << 23) | ((m & 0x3FF) << 13);
        }
    } else if (exponent == 31) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Grey or RGB with an optional alpha sample, 16 or 32 bits a sample: what
// ReadDeepSamples reads.
struct DeepLayout {
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t samples = 1;
    uint16_t bits = 16;
    uint16_t format = SAMPLEFORMAT_UINT;
    bool planar = false;
    int colours = 1;       // 1 grey, 3 RGB
    int alpha = -1;        // index of the alpha sample, -1 none
    bool associated = false;
};

bool DeepLayoutOf(TIFF* tif, DeepLayout& l) {
    uint16_t planar = PLANARCONFIG_CONTIG;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric)) return false;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    l.planar = planar == PLANARCONFIG_SEPARATE;
    if (l.photometric == PHOTOMETRIC_MINISBLACK) l.colours = 1;
    else if (l.photometric == PHOTOMETRIC_RGB) l.colours = 3;
    else return false;
    if (l.samples < l.colours || l.samples > 8) return false;
    if (l.format == SAMPLEFORMAT_IEEEFP) {
        if (l.bits != 16 && l.bits != 32) return false;
    } else if (l.format == SAMPLEFORMAT_UINT) {
        if (l.bits != 16) return false;
    } else {
        return false;
    }
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    if (l.samples > l.colours && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount > 0 && extra) {
        if (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA) {
            l.alpha = l.colours;
            l.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
        }
    }
    return true;
}

// Reads the first page's samples into 4 floats a pixel, top row first,
// strip by strip or tile by tile.
bool ReadDeepSamples(TIFF* tif, const DeepLayout& l, uint32_t width, uint32_t height, std::vector<float>& rgba) {
    const size_t bytesPerSample = l.bits / 8;
    auto sampleAt = [&](const uint8_t* p) -> float {
        if (l.format == SAMPLEFORMAT_IEEEFP && l.bits == 32) {
            float f;
            std::memcpy(&f, p, sizeof f);
            return f;
        }
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return l.format == SAMPLEFORMAT_IEEEFP ? HalfToFloat(v) : float(v) * (1.0f / 65535.0f);
    };
    rgba.assign(size_t(width) * height * 4, 0.0f);
    if (l.alpha < 0)
        for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 1.0f;
    // Puts a block of `bw` x `bh` pixels at (x0, y0), `stride` bytes a row;
    // `plane` is the one sample it holds, or -1 for all of them interleaved.
    auto place = [&](const uint8_t* block, uint32_t x0, uint32_t y0, uint32_t bw, uint32_t bh, size_t stride, int plane) {
        const size_t step = plane < 0 ? l.samples * bytesPerSample : bytesPerSample;
        for (uint32_t y = 0; y < bh && y0 + y < height; ++y) {
            const uint8_t* row = block + size_t(y) * stride;
            float* dst = &rgba[(size_t(y0 + y) * width + x0) * 4];
            for (uint32_t x = 0; x < bw && x0 + x < width; ++x, dst += 4) {
                const uint8_t* px = row + size_t(x) * step;
                for (int s = plane < 0 ? 0 : plane; s < (plane < 0 ? int(l.samples) : plane + 1); ++s) {
                    const float v = sampleAt(plane < 0 ? px + size_t(s) * bytesPerSample : px);
                    if (s < l.colours) {
                        if (l.colours == 1) dst[0] = dst[1] = dst[2] = v;
                        else dst[s] = v;
                    } else if (s == l.alpha) {
                        dst[3] = v;
                    }
                }
            }
        }
    };
    const int planes = l.planar ? l.samples : 1;
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        const tmsize_t tileSize = TIFFTileSize(tif);
        // A tile may overhang the picture, but not by more than a picture.
        if (tw == 0 || th == 0 || tileSize <= 0 || tw > 2 * uint64_t(width) + 16 || th > 2 * uint64_t(height) + 16)
            return false;
        std::vector<uint8_t> buf(static_cast<size_t>(tileSize));
        const size_t stride = size_t(tileSize) / th;
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < height; y += th)
                for (uint32_t x = 0; x < width; x += tw) {
                    const ttile_t tile = TIFFComputeTile(tif, x, y, 0, uint16_t(p));
                    if (TIFFReadEncodedTile(tif, tile, buf.data(), tileSize) < 0) return false;
                    place(buf.data(), x, y, tw, th, stride, l.planar ? p : -1);
                }
        return true;
    }
    uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, height);
    const tmsize_t stripSize = TIFFStripSize(tif);
    if (stripSize <= 0) return false;
    std::vector<uint8_t> buf(static_cast<size_t>(stripSize));
    const size_t stride = size_t(width) * (l.planar ? 1 : l.samples) * bytesPerSample;
    for (int p = 0; p < planes; ++p)
        for (uint32_t y = 0; y < height; y += rowsPerStrip) {
            const tstrip_t strip = TIFFComputeStrip(tif, y, uint16_t(p));
            const tmsize_t got = TIFFReadEncodedStrip(tif, strip, buf.data(), stripSize);
            const uint32_t rows = std::min(rowsPerStrip, height - y);
            if (got < 0 || size_t(got) < stride * rows) return false;
            place(buf.data(), 0, y, width, rows, stride, l.planar ? p : -1);
        }
    return true;
}

} // namespace

bool DecodeTiff(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err) {
    static const Handlers sHandlers;
    std::string message;
    tError = &message;
    struct Reset {
        ~Reset() { tError = nullptr; }
    } reset;

    MemoryFile file{data, toff_t(size), 0};
    TIFF* tif = TIFFClientOpen("memory", "rm", &file, Read, Write, Seek, Close, Size, Map, Unmap);
    if (!tif) {
        err = message.empty() ? "not a readable TIFF" : message;
        return false;
    }
    uint32_t width = 0, height = 0;
    uint16_t bits = 8, orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
    out.sourceBits = bits;
    out.pageCount = std::max(1, int(TIFFNumberOfDirectories(tif)));
    DeepLayout deep;
    const bool readDeep = DeepLayoutOf(tif, deep) &&
                          (deep.format == SAMPLEFORMAT_IEEEFP || target == ImageTarget::LinearFloat);
    char emsg[1024] = "";
    bool ok = SizeAcceptable(width, height) && (readDeep || TIFFRGBAImageOK(tif, emsg));
    const bool truncated = ok && !TiffHoldsItsPixels(tif, size, width, height);
    if (truncated) ok = false;
    if (ok) {
        uint16_t photometric = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        uint32_t profileSize = 0;
        void* profile = nullptr;
        if ((photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK) &&
            TIFFGetField(tif, TIFFTAG_ICCPROFILE, &profileSize, &profile) && profile && profileSize > 0) {
            const auto* p = static_cast<const uint8_t*>(profile);
            out.iccProfile.assign(p, p + profileSize);
        }
    }
    if (ok && readDeep) {
        out.width = int(width);
        out.height = int(height);
        out.isFloat = true;
        // Float samples are scene light; 16-bit integers are encoded like 8-bit ones.
        out.srgb = deep.format != SAMPLEFORMAT_IEEEFP;
        out.premultiplied = deep.associated;
        out.bottomUp = false;
        ok = ReadDeepSamples(tif, deep, width, height, out.f32);
        if (ok) ApplyOrientation(out, orientation);
    } else if (ok) {
        out.width = int(width);
        out.height = int(height);
        // The RGBA interface multiplies unassociated alpha into the colour itself.
        out.premultiplied = true;
        out.u8.resize(size_t(width) * height * 4);
        // Packed as A<<24 | B<<16 | G<<8 | R, which is R, G, B, A in memory on
        // this little-endian machine. The reader turns flipped pictures
        // upright itself; asked for a turning orientation it keeps the rows
        // as stored, top first, and they are turned afterwards.
        const bool turned = orientation >= ORIENTATION_LEFTTOP;
        out.bottomUp = !turned;
        ok = TIFFReadRGBAImageOriented(tif, width, height, reinterpret_cast<uint32_t*>(out.u8.data()),
                                       turned ? orientation : ORIENTATION_BOTLEFT, 1) != 0;
        if (ok && turned) ApplyOrientation(out, orientation);
    } else if (!emsg[0]) {
        std::snprintf(emsg, sizeof emsg, "%s", width && height ? "image too large" : "empty image");
    }
    TIFFClose(tif);
    if (!ok) err = truncated ? kTruncatedMessage : !message.empty() ? message : emsg[0] ? emsg : "could not decode TIFF";
    return ok;
}

} // namespace Platform::os::image
