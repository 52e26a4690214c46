#pragma once
// Image files: the container is recognised by its first bytes and decoded by
// the library made for it. Decoders hand back the first picture of a file as
// four channels per pixel in whichever sample type keeps its precision; the
// import layer does premultiplication, colour conversion and row order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os {

enum class ImageFormat { Unknown, Png, Jpeg, Tiff, Webp, Exr, Gif, Bmp, Tga, Psd, Hdr, Heif };

// Short upper-case name ("PNG", "JPEG", ...; "unknown").
const char* ImageFormatName(ImageFormat format);

// The format whose signature starts `data`. TGA has no signature: it is
// reported only when the stb reader accepts the header.
ImageFormat SniffImageFormat(const uint8_t* data, size_t size);

// What the caller will make of the picture, so that a decoder can pick the
// cheaper or the more precise way. For Rgba8 the decoders that can store
// rows bottom row first do so (the layout textures want).
enum class ImageTarget { Rgba8, LinearFloat };

struct DecodedImage {
    ImageFormat format = ImageFormat::Unknown;
    int width = 0;
    int height = 0;
    // Samples are in `u8` (width * height * 4) or, when `isFloat`, in `f32`
    // (width * height * 4, 1.0 = full scale, may exceed 1 for linear data).
    bool isFloat = false;
    std::vector<uint8_t> u8;
    std::vector<float> f32;
    // Colour values are sRGB-encoded; false: linear light.
    bool srgb = true;
    // Colour is already multiplied by alpha.
    bool premultiplied = false;
    // The file has no alpha channel: every alpha sample is full, so there is
    // nothing to premultiply.
    bool opaque = false;
    // The first stored row is the bottom row of the picture.
    bool bottomUp = false;
    // Bits per sample in the file (8, 16, 32) and how many pictures it holds
    // (1 when unknown); for display only.
    int sourceBits = 8;
    int pageCount = 1;
    // EXIF orientation (1 to 8) found in the file and applied to the samples.
    int orientationApplied = 1;
    // The colour profile embedded in the file, until DecodeImage has turned
    // the colour into sRGB with it (then empty).
    std::vector<uint8_t> iccProfile;
};

// Largest picture accepted by default, in pixels.
inline constexpr uint64_t kDefaultMaxImagePixels = uint64_t(1) << 28;

// Largest picture accepted now, in pixels: bigger ones fail before any
// buffer of that size is made, in every decoder and for both targets. False
// (limit unchanged) for 0 or more than 2^31 pixels.
bool SetMaxImagePixels(uint64_t pixels);
uint64_t MaxImagePixels();

// Decodes the first picture in `data`. False with a message in err when the
// format is not recognised (format stays Unknown) or the data cannot be decoded.
// The storage `out.u8` holds on entry is reused for 8-bit samples (neither
// freed nor cleared first), so a caller's buffer can be decoded into; after
// a failure `out.u8` is empty but keeps that storage.
bool DecodeImage(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err);

// Whether the optional HEIF module can be loaded (it is loaded on first use).
bool HeifDecoderAvailable();

// Writes 8-bit pixels with `channels` samples each (1: grey, 4: RGBA with
// straight alpha) as a PNG file; the first given row is the top row unless
// `bottomUp`.
bool WritePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels, bool bottomUp,
              std::string& err);

} // namespace Platform::os
