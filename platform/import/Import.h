#pragma once
// Import: images as texture data, 3D models as one indexed triangle mesh,
// and subject or person masks cut out of an image.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// ---- Images ---------------------------------------------------------------
//
// 8-bit output: R, G, B, A per pixel in sRGB, colour premultiplied by alpha.
// Float output: R, G, B per pixel in linear light (values may be below 0 or
// above 1), premultiplied, alpha dropped. Rows are tightly packed and stored
// bottom-up: the first row is the bottom row of the picture. Files are
// recognised by their content (PNG, JPEG, TIFF, WebP, OpenEXR, GIF, BMP, TGA,
// PSD, Radiance HDR, HEIF); only the first picture of a file is read. EXIF
// orientation is applied. On success the vector holds exactly
// width * height * 4 bytes (or * 3 floats) and err is cleared; its capacity
// is reused when large enough. On failure the 8-bit loaders leave it empty.

bool LoadImageRGBA(const std::string& path, std::vector<uint8_t>& rgba, int& width, int& height, std::string& err);
bool LoadImageRGBAFromMemory(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& rgba, int& width, int& height,
                             std::string& err);
bool LoadImageFloatRGB(const std::string& path, std::vector<float>& rgb, int& width, int& height, std::string& err);

// Largest picture the three loaders accept, in pixels (2^28 unless changed):
// a file that claims more fails with "could not decode image" before any
// buffer of its size is made. Setting refuses 0 and anything above 2^31
// (returns false, limit unchanged). Applies to the whole process.
bool SetImageMaxPixels(uint64_t pixels);
uint64_t ImageMaxPixels();

// ---- Models ---------------------------------------------------------------

struct ModelVertex {
    float position[3];  // as stored in the file, untransformed
    float normal[3];    // from the file or generated; (0, 0, 1) when none could be had
    float uv[2];        // from the file or generated; (0, 0) when none could be had
};
static_assert(sizeof(ModelVertex) == 32, "ModelVertex is uploaded as a 32-byte vertex");

// Every mesh of the file appended in turn, polygons triangulated, indices
// rebased onto the combined vertex list; three consecutive indices form one
// triangle. Triangles that name a vertex their mesh does not have are
// dropped. Both vectors are emptied first.
bool LoadModel(const std::string& path, std::vector<ModelVertex>& vertices, std::vector<uint32_t>& indices,
               std::string& err);

// ---- Matting --------------------------------------------------------------

enum class MattingMode : int { Subject = 0, Person = 1 };

// File name of the optional segmentation model, looked for in the settings
// folder ($XDG_DATA_HOME/Morvanta or ~/.local/share/Morvanta). When present
// it replaces the built-in segmentation for both modes. It must be an ONNX
// network taking a 1x3x320x320 float tensor (RGB in 0..1, top row first; the
// picture is resized to fit) and producing one channel of coverage in 0..1 at
// any resolution. A mask with no coverage at all counts as nothing found.
inline constexpr const char* kMattingModelFileName = "matting.onnx";

// Name of the back end that SubjectMask would use now.
std::string MattingBackend();

// Display names indexed by MattingMode.
const std::vector<std::string>& MattingModeNames();

// `rgba`: width * height * 4 bytes, 8-bit premultiplied RGBA, bottom row
// first. On success `mask` holds width * height coverage bytes (0 background,
// 255 subject) in the same row order and err is cleared. Any mode other than
// Subject selects person segmentation. Runs on the calling thread.
bool SubjectMask(const std::vector<uint8_t>& rgba, int width, int height, MattingMode mode,
                 std::vector<uint8_t>& mask, std::string& err);

// ---- Inspection and export -----------------------------------------------

namespace import {

// What decoding an image decided, for display.
struct ImageReport {
    std::string format;
    int width = 0;
    int height = 0;
    int sourceBits = 8;
    int pageCount = 1;
    int orientation = 1;              // EXIF orientation applied
    bool decoderPremultiplied = false;  // the decoder delivered premultiplied colour
    bool linearSource = false;          // samples were linear light (HDR, EXR, 16-bit PNG for float)
    bool hasTransparency = false;
};
bool DescribeImage(const std::string& path, ImageReport& report, std::string& err);

} // namespace import

// Writes width x height 8-bit pixels with `channels` samples each (1: grey,
// 4: RGBA with straight alpha), rows tightly packed, as a PNG file at `path`;
// the first given row is the top row unless `bottomUp`. Refuses null pixels,
// other channel counts and sizes beyond kMaxWrittenImageSide on a side.
inline constexpr int kMaxWrittenImageSide = 1 << 16;
bool WriteImagePNG(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
                   bool bottomUp, std::string& err);

} // namespace Platform
