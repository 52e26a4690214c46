// TIFF through libtiff's RGBA interface, read from memory: the first page,
// bottom row first; the file's own orientation tag is honoured by libtiff.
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
// stored (1), PackBits runs (a count and one byte for 128: 64), and for
// every other compression a bound none reaches (LZW's 12-bit codes stand
// for at most 4096 bytes).
uint64_t MaxExpansion(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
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
    return rowBytes * height <= uint64_t(size) * MaxExpansion(compression);
}

} // namespace

bool DecodeTiff(const uint8_t* data, size_t size, DecodedImage& out, std::string& err) {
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
    uint16_t bits = 8;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    out.sourceBits = bits;
    out.pageCount = std::max(1, int(TIFFNumberOfDirectories(tif)));
    // The RGBA interface multiplies unassociated alpha into the colour itself.
    out.premultiplied = true;
    char emsg[1024] = "";
    bool ok = SizeAcceptable(width, height) && TIFFRGBAImageOK(tif, emsg);
    const bool truncated = ok && !TiffHoldsItsPixels(tif, size, width, height);
    if (truncated) ok = false;
    if (ok) {
        out.width = int(width);
        out.height = int(height);
        out.bottomUp = true;
        out.u8.resize(size_t(width) * height * 4);
        // Packed as A<<24 | B<<16 | G<<8 | R, which is R, G, B, A in memory on
        // this little-endian machine.
        ok = TIFFReadRGBAImageOriented(tif, width, height, reinterpret_cast<uint32_t*>(out.u8.data()),
                                       ORIENTATION_BOTLEFT, 1) != 0;
    } else if (!emsg[0]) {
        std::snprintf(emsg, sizeof emsg, "%s", width && height ? "image too large" : "empty image");
    }
    TIFFClose(tif);
    if (!ok) err = truncated ? "image data truncated" : !message.empty() ? message : emsg[0] ? emsg : "could not decode TIFF";
    return ok;
}

} // namespace Platform::os::image
