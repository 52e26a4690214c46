#pragma once
// The per-format decoders behind DecodeImage. Each fills `out` (format
// already set) or returns false with a message.
#include "platform/os/image/ImageDecoder.h"

namespace Platform::os::image {

bool DecodePng(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err);
bool DecodeJpeg(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err);
bool DecodeTiff(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err);
bool DecodeWebp(const uint8_t* data, size_t size, DecodedImage& out, std::string& err);
bool DecodeExr(const uint8_t* data, size_t size, DecodedImage& out, std::string& err);
// GIF, BMP, TGA, PSD and Radiance HDR.
bool DecodeStb(const uint8_t* data, size_t size, DecodedImage& out, std::string& err);
bool StbAccepts(const uint8_t* data, size_t size);
bool DecodeHeif(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err);

// True when width x height is positive and within MaxImagePixels().
bool SizeAcceptable(int64_t width, int64_t height);

// The message of every decoder that refuses a header whose picture could not
// possibly be stored in the bytes that follow it.
inline constexpr const char* kTruncatedMessage = "image data truncated";

// Turns the colour of `image` into sRGB (8-bit samples) or linear sRGB
// (float samples) with its ICC profile, then drops the profile. A profile
// that does not fit the samples (or that lcms cannot read) is ignored: the
// colour then stays as the file stored it.
void ApplyIccProfile(DecodedImage& image);

// Primaries and white point (CIE xy) with a transfer curve, as HEIF's nclx
// box names them; `transfer` is the ITU-T H.273 code (1, 6, 14, 15: BT.709;
// 13: sRGB; 8: linear; 4: gamma 2.2; 5: gamma 2.8). Turned into an ICC
// profile for ApplyIccProfile; false when nothing is to be done (sRGB
// primaries with an sRGB-like curve) or the values are unusable.
bool IccProfileFromPrimaries(const float primaries[8], int transfer, std::vector<uint8_t>& profile);

// Converts CMYK samples (4 per pixel, in place) to opaque RGBA. `inverted`:
// 0 means full ink (as Adobe's writers store it). With a CMYK profile the
// conversion goes through it; otherwise ink is simply subtracted from white.
void CmykToRgba(uint8_t* samples, size_t pixels, bool inverted, const std::vector<uint8_t>& profile);

// Orientation tag (1 to 8) of an EXIF block that starts with its TIFF header
// ("II*\0" or "MM\0*"); 1 when absent or unreadable.
int ExifOrientation(const uint8_t* tiff, size_t size);

// Rotates and mirrors top-down samples by an EXIF orientation, swapping
// width and height for the transposing ones (5 to 8).
void ApplyOrientation(DecodedImage& image, int orientation);

} // namespace Platform::os::image
