#pragma once
// Pieces of the import subsystem shared with the front end and the tests.
#include "platform/import/Import.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::import {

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

// Scales a top-row-first mask of mw x mh bytes (rows `stride` bytes apart) to
// width x height by nearest neighbour and stores it bottom row first.
void ScaleMaskBottomUp(const uint8_t* mask, int mw, int mh, size_t stride, int width, int height,
                       std::vector<uint8_t>& out);

} // namespace Platform::import
