#pragma once
// Image files made at test time with the format libraries' own encoders (or
// written byte by byte where there is none), all from top-row-first pixels.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::test {

using Bytes = std::vector<uint8_t>;

// 8-bit straight-alpha RGBA, top row first.
struct Picture {
    int width = 0;
    int height = 0;
    Bytes rgba;
};

// 2x2: red, transparent green / half-transparent blue, white.
Picture AlphaPicture();
// width x height, left half red, right half blue, opaque.
Picture TwoColourPicture(int width, int height);

Bytes EncodePng(const Picture& p);
// 16-bit RGBA PNG from 16-bit samples (top row first, 4 per pixel), with an
// sRGB chunk or with no word on its colour space at all.
Bytes EncodePng16(int width, int height, const std::vector<uint16_t>& rgba, bool srgbChunk = true);
// 8-bit RGBA PNG carrying `icc` in an iCCP chunk.
Bytes EncodePngWithProfile(const Picture& p, const Bytes& icc);
Bytes EncodeJpeg(const Picture& p, int quality);
// JPEG through libjpeg, optionally carrying an ICC profile.
Bytes EncodeJpegWithProfile(const Picture& p, const Bytes& icc);
// A four-colour JPEG of ink samples (C, M, Y, K per pixel, 255 = full ink),
// stored as CMYK or YCCK. With `adobe`, an Adobe marker is written and the
// samples are stored inverted, as Adobe's writers do.
Bytes EncodeCmykJpeg(int width, int height, const Bytes& ink, bool ycck, bool adobe);
// Each picture becomes one page (directory), in order.
Bytes EncodeTiff(const std::vector<Picture>& pages);
// One page of interleaved samples (top row first) described field by field.
struct TiffPage {
    int width = 0;
    int height = 0;
    int samples = 3;          // 1 grey, 3 RGB, 4 RGBA (unassociated alpha)
    int bits = 8;
    int sampleFormat = 1;     // 1 unsigned integer, 3 IEEE float
    int compression = 1;      // libtiff's COMPRESSION_* value
    int orientation = 1;
    Bytes data;               // width * height * samples samples, native byte order
    Bytes icc;
};
Bytes EncodeTiffPage(const TiffPage& page);
// Float samples as IEEE half floats.
uint16_t FloatToHalf(float f);
Bytes EncodeWebpLossless(const Picture& p);
// Lossless animation of the pictures as frames (100 ms each).
Bytes EncodeAnimatedWebp(const std::vector<Picture>& frames);
// Lossless WebP carrying `icc` in an ICCP chunk.
Bytes EncodeWebpWithProfile(const Picture& p, const Bytes& icc);
Bytes EncodeBmp(const Picture& p);
Bytes EncodeTga(const Picture& p);
// Pixels with alpha 0 become the transparent index; others keep their colour.
Bytes EncodeGif(const Picture& p);
// HEIC (HEVC) of the picture's colour at high quality; empty when this
// libheif has no HEVC encoder.
Bytes EncodeHeic(const Picture& p, const Bytes& icc = {});
// Lossless 10-bit 4:4:4 HEIC of R, G, B samples (0..1023, top row first),
// with an nclx box naming `primaries` (an ITU-T H.273 code, sRGB curve);
// empty when this libheif cannot encode it.
Bytes EncodeHeic10(int width, int height, const std::vector<uint16_t>& rgb, int primaries);
// Opaque planar PSD of the picture's colour, 8 or 16 bits per sample.
Bytes EncodePsd(const Picture& p, int bits);
// Float RGBA (top row first) written as a half-float EXR whose data window
// starts at (originX, originY).
void WriteExr(const std::string& path, int width, int height, const std::vector<float>& rgba, int originX,
              int originY);
// An APP1 EXIF block with the orientation tag placed after the JPEG's SOI.
Bytes WithExifOrientation(const Bytes& jpeg, int orientation);

void WriteBytes(const std::string& path, const Bytes& bytes);

// An RGB profile with sRGB's curves and white whose red and blue primaries
// are swapped: stored red is meant as blue, and the other way round.
Bytes SwappedPrimariesProfile();

} // namespace Platform::test
