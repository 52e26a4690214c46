#pragma once
// The test picture: a gradient whose every row and column differs, so that a
// flipped, shifted or torn copy cannot pass for the original. Rows bottom-up.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace Platform::test {

inline std::vector<uint8_t> Gradient(int width, int height) {
    std::vector<uint8_t> p(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &p[(size_t(y) * width + x) * 4];
            px[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
            px[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
            px[2] = static_cast<uint8_t>((x * 7 + y * 13) & 0xFF);
            px[3] = 255;
        }
    return p;
}

// The same picture with its rows in reverse order.
inline std::vector<uint8_t> FlipRows(const std::vector<uint8_t>& p, int width, int height) {
    std::vector<uint8_t> out(p.size());
    const size_t row = size_t(width) * 4;
    for (int y = 0; y < height; ++y)
        std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(row * y), row,
                    out.begin() + static_cast<std::ptrdiff_t>(row * (height - 1 - y)));
    return out;
}

} // namespace Platform::test
