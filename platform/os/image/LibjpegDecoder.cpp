// JPEG through libjpeg-turbo's libjpeg interface: RGBA rows straight from
// the decoder (CMYK and YCCK files through ink-to-RGB conversion), the
// embedded ICC profile kept for colour management, and the EXIF orientation
// applied to top-down rows. Recoverable damage (stray bytes before a marker,
// a missing end marker) is decoded as other viewers decode it; data that
// ends before the picture does is a failure.
#include "platform/os/image/ImageDecoders.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>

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

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool truncated;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    cinfo->err->format_message(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level) {
    // Warnings are recoverable damage, except those that say the picture's
    // data ran out: the decoder would paint the rest of it grey. Huffman
    // decoding says so when a scan needs bits past the end of its data; the
    // end of the file alone may only be a missing end marker. Arithmetic
    // decoding pads in silence, so there the end of the file is the sign.
    if (level >= 0 || !cinfo->is_decompressor) return;
    const int code = cinfo->err->msg_code;
    const bool arithmetic = reinterpret_cast<j_decompress_ptr>(cinfo)->arith_code;
    if (code == JWRN_HIT_MARKER || (code == JWRN_JPEG_EOF && arithmetic)) {
        auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
        e->truncated = true;
        std::longjmp(e->jump, 1);
    }
}

// Every 8x8 block of the first component costs at least one bit of
// Huffman-coded data (its DC difference), so a file holds no more blocks
// than eight per byte. Arithmetic coding has no such floor; those files
// still stop at the first byte they lack.
bool HoldsItsPixels(const jpeg_decompress_struct& cinfo, size_t size) {
    if (cinfo.arith_code) return true;
    const uint64_t blocks = (uint64_t(cinfo.image_width) + 7) / 8 * ((uint64_t(cinfo.image_height) + 7) / 8);
    return blocks <= uint64_t(size) * 8;
}

struct Decompressor {
    jpeg_decompress_struct cinfo;
    ErrorManager error;
    Decompressor() {
        cinfo.err = jpeg_std_error(&error.pub);
        error.pub.error_exit = OnError;
        error.pub.emit_message = OnMessage;
        error.message[0] = 0;
        error.truncated = false;
        jpeg_create_decompress(&cinfo);
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

enum class Stage { Failed, TooLarge, Truncated, Done };

// Everything between setjmp and the end of decoding lives here with only
// plain locals, so that a longjmp from libjpeg skips no destructor; the
// picture buffer belongs to the caller and is sized once the header is known.
Stage Run(Decompressor& d, const uint8_t* data, size_t size, bool bottomUp, std::vector<uint8_t>& pixels, bool& cmyk,
          bool& inverted, JOCTET** icc, unsigned* iccSize) {
    jpeg_decompress_struct& cinfo = d.cinfo;
    if (setjmp(d.error.jump)) return d.error.truncated ? Stage::Truncated : Stage::Failed;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    if (!SizeAcceptable(cinfo.image_width, cinfo.image_height)) return Stage::TooLarge;
    if (!HoldsItsPixels(cinfo, size)) return Stage::Truncated;
    cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    inverted = cmyk && cinfo.saw_Adobe_marker;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_read_icc_profile(&cinfo, icc, iccSize);
    jpeg_start_decompress(&cinfo);
    const size_t rowBytes = size_t(cinfo.output_width) * 4;
    if (cinfo.output_components != 4 || cinfo.output_width != cinfo.image_width ||
        cinfo.output_height != cinfo.image_height)
        return Stage::Failed;
    // Out of memory here is caught further up; the jump buffer is not used
    // after this frame is gone. A buffer of the right size already (the
    // caller's, from a picture before) is written over as it is.
    const size_t height = cinfo.output_height;
    pixels.resize(rowBytes * height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[16];
        const JDIMENSION at = cinfo.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(16, cinfo.output_height - at);
        for (JDIMENSION i = 0; i < count; ++i) {
            const size_t row = bottomUp ? height - 1 - (at + i) : at + i;
            rows[i] = pixels.data() + row * rowBytes;
        }
        jpeg_read_scanlines(&cinfo, rows, count);
    }
    jpeg_finish_decompress(&cinfo);
    return Stage::Done;
}

} // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err) {
    Decompressor d;
    bool cmyk = false, inverted = false;
    JOCTET* icc = nullptr;
    unsigned iccSize = 0;
    // Rows go straight to where texture data wants them, bottom row first,
    // unless the picture is to be turned (that works on upright rows).
    const int orientation = JpegOrientation(data, size);
    const bool bottomUp = target == ImageTarget::Rgba8 && orientation == 1;
    const Stage stage = Run(d, data, size, bottomUp, out.u8, cmyk, inverted, &icc, &iccSize);
    std::vector<uint8_t> profile;
    if (icc) {
        profile.assign(icc, icc + iccSize);
        std::free(icc);
    }
    switch (stage) {
    case Stage::Failed: err = d.error.message[0] ? d.error.message : "could not decode JPEG"; return false;
    case Stage::TooLarge: err = "image too large"; return false;
    case Stage::Truncated: err = kTruncatedMessage; return false;
    case Stage::Done: break;
    }
    out.width = int(d.cinfo.output_width);
    out.height = int(d.cinfo.output_height);
    out.bottomUp = bottomUp;
    out.opaque = true;
    if (cmyk) {
        CmykToRgba(out.u8.data(), size_t(out.width) * size_t(out.height), inverted, profile);
    } else {
        out.iccProfile = std::move(profile);
    }
    ApplyOrientation(out, orientation);
    return true;
}

} // namespace Platform::os::image
