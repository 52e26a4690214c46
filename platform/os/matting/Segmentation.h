#pragma once
// Cutting the subject or the people out of a picture: a coverage mask at
// whatever resolution the segmentation works at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os {

enum class SegmentationKind { Subject, Person };

enum class SegmentationResult { Mask, NothingFound, Failed };

// One coverage byte per pixel (0 background, 255 subject), top row first,
// rows `stride` bytes apart.
struct SegmentationMask {
    int width = 0;
    int height = 0;
    size_t stride = 0;
    std::vector<uint8_t> bytes;
};

// `rgba`: width x height pixels, 8-bit premultiplied R, G, B, A, top row
// first, tightly packed. When `modelPath` names a usable ONNX segmentation
// network it is run for either kind (parsed once per version of the file);
// otherwise, or when the file cannot be used (a warning goes to standard
// error), a foreground extraction is seeded by a saliency map (Subject) or by
// people and face detectors (Person). Failed comes with a message in err.
SegmentationResult SegmentImage(const uint8_t* rgba, int width, int height, SegmentationKind kind,
                                const std::string& modelPath, SegmentationMask& mask, std::string& err);

// Name of the back end SegmentImage would use with `modelPath` (empty: none).
std::string SegmentationBackendName(const std::string& modelPath);

} // namespace Platform::os
