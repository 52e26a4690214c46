// JPEG through TurboJPEG: RGBA in one call, bottom row first unless the EXIF
// orientation asks for a turn, which is then applied to top-down rows.
#include "platform/os/image/ImageDecoders.h"

#include <turbojpeg.h>

#include <algorithm>

namespace Platform::os::image {
namespace {

// The EXIF block of an APP1 segment, if the markers before the first scan hold one.
int JpegOrientation(const uint8_t* data, size_t size) {
    size_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
        const uint8_t marker = data[at + 1];
        if (marker == 0xDA || marker == 0xD9) break;  // start of scan, end of image
        const size_t length = (size_t(data[at + 2]) << 8) | data[at + 3];
        if (length < 2 || at + 2 + length > size) break;
        if (marker == 0xE1 && length >= 8 && std::equal(data + at + 4, data + at + 10, "Exif\0\0"))
            return ExifOrientation(data + at + 10, length - 8);
        at += 2 + length;
    }
    return 1;
}

struct Handle {
    tjhandle h = tjInitDecompress();
    ~Handle() {
        if (h) tjDestroy(h);
    }
};

} // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, DecodedImage& out, std::string& err) {
    Handle tj;
    if (!tj.h) {
        err = tjGetErrorStr();
        return false;
    }
    const unsigned long length = static_cast<unsigned long>(size);
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.h, data, length, &width, &height, &subsampling, &colorspace) != 0) {
        err = tjGetErrorStr2(tj.h);
        return false;
    }
    if (!SizeAcceptable(width, height)) {
        err = "image too large";
        return false;
    }
    const int orientation = JpegOrientation(data, size);
    out.width = width;
    out.height = height;
    out.bottomUp = orientation == 1;
    out.u8.resize(size_t(width) * size_t(height) * 4);
    // A file that ends early or holds corrupt data is a failure, not a picture
    // with grey or garbled parts.
    const int flags = TJFLAG_STOPONWARNING | (out.bottomUp ? TJFLAG_BOTTOMUP : 0);
    if (tjDecompress2(tj.h, data, length, out.u8.data(), width, width * 4, height, TJPF_RGBA, flags) != 0) {
        err = tjGetErrorStr2(tj.h);
        return false;
    }
    ApplyOrientation(out, orientation);
    return true;
}

} // namespace Platform::os::image
