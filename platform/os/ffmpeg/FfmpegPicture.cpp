// Decoded pictures to packed 8-bit RGBA or BGRA through libswscale.
#include "platform/os/ffmpeg/Ffmpeg.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <climits>

namespace Platform::os::ffmpeg {

bool PackedConverter::Convert(const AVFrame* f, uint8_t* firstRow, std::ptrdiff_t stride, int width, int height) {
    if (!f || !firstRow || width <= 0 || height <= 0 || f->width <= 0 || f->height <= 0) return false;
    if (stride > INT_MAX || stride < -INT_MAX) return false;
    // The stream's own matrix first, then the container's tag, then the
    // usual convention: HD sizes are BT.709, smaller ones BT.601.
    int cs = f->colorspace;
    if (cs == AVCOL_SPC_UNSPECIFIED || cs == AVCOL_SPC_RESERVED) cs = fallbackColorspace;
    int swsCs;
    switch (cs) {
    case AVCOL_SPC_BT709: swsCs = SWS_CS_ITU709; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: swsCs = SWS_CS_BT2020; break;
    case AVCOL_SPC_SMPTE240M: swsCs = SWS_CS_SMPTE240M; break;
    case AVCOL_SPC_FCC: swsCs = SWS_CS_FCC; break;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: swsCs = SWS_CS_ITU601; break;
    default: swsCs = (f->width >= 1280 || f->height > 576) ? SWS_CS_ITU709 : SWS_CS_ITU601; break;
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    const bool fullRange = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
                           f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P ||
                           (desc && (desc->flags & AV_PIX_FMT_FLAG_RGB));
    const int srcRange = fullRange ? 1 : 0;
    // Scales in the same pass when the picture's size is not the one asked
    // for (a stream whose size changes mid-file).
    if (!sws_ || w_ != f->width || h_ != f->height || format_ != f->format || outW_ != width || outH_ != height) {
        sws_.reset();
        SwsContext* s = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), width, height,
                                       packed_, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!s) return false;
        sws_ = OwnScaler(s);
        w_ = f->width;
        h_ = f->height;
        outW_ = width;
        outH_ = height;
        format_ = f->format;
        colorspace_ = range_ = -1;
    }
    if (cs != colorspace_ || srcRange != range_) {
        const int* coeffs = sws_getCoefficients(swsCs);
        sws_setColorspaceDetails(sws_.get(), coeffs, srcRange, coeffs, 1, 0, 1 << 16, 1 << 16);
        colorspace_ = cs;
        range_ = srcRange;
    }
    uint8_t* dst[4] = {firstRow, nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(stride), 0, 0, 0};
    // The result is the number of output rows written.
    return sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, dst, dstStride) == height;
}

} // namespace Platform::os::ffmpeg
