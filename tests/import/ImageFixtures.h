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
// 16-bit RGBA PNG from 16-bit samples (top row first, 4 per pixel).
Bytes EncodePng16(int width, int height, const std::vector<uint16_t>& rgba);
Bytes EncodeJpeg(const Picture& p, int quality);
// Each picture becomes one page (directory), in order.
Bytes EncodeTiff(const std::vector<Picture>& pages);
Bytes EncodeWebpLossless(const Picture& p);
Bytes EncodeBmp(const Picture& p);
Bytes EncodeTga(const Picture& p);
// Pixels with alpha 0 become the transparent index; others keep their colour.
Bytes EncodeGif(const Picture& p);
// HEIC (HEVC) of the picture's colour at high quality; empty when this
// libheif has no HEVC encoder.
Bytes EncodeHeic(const Picture& p);
// Opaque planar PSD of the picture's colour, 8 or 16 bits per sample.
Bytes EncodePsd(const Picture& p, int bits);
// Float RGBA (top row first) written as a half-float EXR whose data window
// starts at (originX, originY).
void WriteExr(const std::string& path, int width, int height, const std::vector<float>& rgba, int originX,
              int originY);
// An APP1 EXIF block with the orientation tag placed after the JPEG's SOI.
Bytes WithExifOrientation(const Bytes& jpeg, int orientation);

void WriteBytes(const std::string& path, const Bytes& bytes);

} // namespace Platform::test
