#pragma once
// Writes 8-bit RGBA pixels as a PNG file, for a person to look at a frame.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os {

// `pixels` holds width * height * 4 bytes; with `bottomUp` its first row is
// the bottom of the picture (as camera and video frames are stored) and is
// written last.
bool WritePngRgba(const std::string& path, const std::vector<uint8_t>& pixels, int width, int height, bool bottomUp,
                  std::string& error);

} // namespace Platform::os
