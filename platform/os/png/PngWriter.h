#pragma once
// PNG files for pictures a person wants to look at (grabbed frames).
#include <cstdint>
#include <string>

namespace Platform::os {

// Writes 8-bit RGBA rows, bottom row first (as OpenGL and the layer's pixel
// buffers store them), as a PNG with the picture upright. False with err set.
bool WriteRgbaPng(const std::string& path, const uint8_t* pixels, int width, int height, std::string& err);

} // namespace Platform::os
