#pragma once
// Checks and clean-up shared by the outline and raster paths.
#include <algorithm>
#include <cmath>
#include <string>

namespace Platform::text {

// Font sizes beyond this poison the engine's font caches (glyph sizes are
// 16-bit internally) and nothing legible needs them.
constexpr float kMaxFontSize = 16384.0f;

inline float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Text drawn as one line shows a line break as a space: CR, LF, CR LF,
// U+2028 and U+2029 each become one space, so that no engine draws a
// missing-glyph box (in black, ignoring the style) or a blank for them.
inline std::string OnOneLine(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c == '\r') {
            if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
            out += ' ';
        } else if (c == '\n') {
            out += ' ';
        } else if (c == '\xe2' && i + 2 < utf8.size() && utf8[i + 1] == '\x80' &&
                   (utf8[i + 2] == '\xa8' || utf8[i + 2] == '\xa9')) {
            i += 2;
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace Platform::text
