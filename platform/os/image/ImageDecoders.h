#pragma once
// The per-format decoders behind DecodeImage. Each fills `out` (format
// already set) or returns false with a message.
#include "platform/os/image/ImageDecoder.h"

namespace Platform::os::image {

bool DecodePng(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err);
bool DecodeJpeg(const uint8_t* data, size_t size, DecodedImage& out, std::string& err);
bool DecodeTiff(const uint8_t* data, size_t size, DecodedImage& out, std::string& err);
bool DecodeWebp(const uint8_t* data, size_t size, DecodedImage& out, std::string& err);
bool DecodeExr(const uint8_t* data, size_t size, DecodedImage& out, std::string& err);
// GIF, BMP, TGA, PSD and Radiance HDR.
bool DecodeStb(const uint8_t* data, size_t size, DecodedImage& out, std::string& err);
bool StbAccepts(const uint8_t* data, size_t size);
bool DecodeHeif(const uint8_t* data, size_t size, DecodedImage& out, std::string& err);

// True when width x height is positive and within kMaxImagePixels.
bool SizeAcceptable(int64_t width, int64_t height);

// Orientation tag (1 to 8) of an EXIF block that starts with its TIFF header
// ("II*\0" or "MM\0*"); 1 when absent or unreadable.
int ExifOrientation(const uint8_t* tiff, size_t size);

// Rotates and mirrors top-down samples by an EXIF orientation, swapping
// width and height for the transposing ones (5 to 8).
void ApplyOrientation(DecodedImage& image, int orientation);

} // namespace Platform::os::image
