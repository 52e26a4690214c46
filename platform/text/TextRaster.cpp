/*
 * Draws a styled text request into a caller's RGBA buffer through the engine's canvas. The request
 * is checked, its numbers are clamped into a style, and the canvas is scaled about the anchor
 * before the text is measured. A single line is then placed by its measured ink, while boxed text
 * is wrapped and centred on the anchor, after an optional search for a font size that fits. Both
 * paths report the size used after drawing.
 */
#include "platform/text/Text.h"

#include "platform/core/Strings.h"
#include "platform/os/text/TextEngine.h"
#include "platform/text/TextInput.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace Platform {
namespace {

constexpr float kMaxLetterSpacing = text::kMaxFontSize;
constexpr float kMaxOutlinePercent = 100.0f;
constexpr float kMinScale = 0.01f, kMaxScale = 1000.0f;
// The engine measures in 1/1024 pixel in an int: 2^20 pixels stay far from
// overflowing it.
constexpr float kMaxBoxPixels = 1048576.0f;

// Has to run before the clamping: Clamp passes NaN through, because comparisons with NaN are
// false.
bool AllFinite(const TextRasterRequest& r) {
    for (float v : {r.fontSize, r.letterSpacing, r.anchorX, r.anchorY, r.boxWidth, r.boxHeight, r.lineHeight,
                    r.outlineWidth, r.scaleX, r.scaleY, r.color[0], r.color[1], r.color[2], r.outlineColor[0],
                    r.outlineColor[1], r.outlineColor[2]})
        if (!std::isfinite(v)) return false;
    return true;
}

} // namespace

void RasterizeText(const TextRasterRequest& r, int width, int height, uint8_t* pixels, float& usedFontSize) {
    if (!r.text.empty() && core::Utf8ToUtf16(r.text).empty()) return; // not UTF-8: nothing to draw
    if (!AllFinite(r)) return;
    std::unique_ptr<os::TextCanvas> canvas = os::TextCanvas::Open(pixels, width, height);
    if (!canvas) return;

    const float fontSize = text::Clamp(r.fontSize, 1.0f, text::kMaxFontSize);
    const float outlineWidth = std::min(r.outlineWidth, kMaxOutlinePercent);
    os::TextStyle style;
    style.fontName = r.fontName;
    style.fontSize = fontSize;
    std::copy(r.color, r.color + 3, style.color);
    std::copy(r.outlineColor, r.outlineColor + 3, style.strokeColor);
    style.letterSpacing = text::Clamp(r.letterSpacing, -kMaxLetterSpacing, kMaxLetterSpacing);
    // The sign carries the mode: a 5 % outline becomes 5 for outline alone and -5 for outline with
    // fill.
    style.strokeWidth = outlineWidth <= 0 ? 0.0f : (r.outlineOnly ? outlineWidth : -outlineWidth);
    style.align = (r.align == 0 || r.align == 2 || r.align == 3) ? r.align : 1;
    style.lineHeight = text::Clamp(r.lineHeight, 0.1f, 100.0f);

    // Placement works with y pointing up from the bottom edge.
    const float ax = static_cast<float>(width) * r.anchorX;
    const float ay = (1.0f - r.anchorY) * static_cast<float>(height);
    const float sx = text::Clamp(r.scaleX, kMinScale, kMaxScale), sy = text::Clamp(r.scaleY, kMinScale, kMaxScale);
    canvas->ScaleAbout(ax, ay, sx, sy);

    if (!r.boxMode) {
        const std::string line = text::OnOneLine(r.text);
        const os::TextSize ink = canvas->MeasureLineInk(style, line);
        float x = ax;
        // x is the line's left edge: ink 100 wide anchored at 300 starts at 250 when centred or
        // justified, at 200 when right-aligned.
        if (r.align == 1 || r.align == 3) x = ax - ink.width / 2;
        if (r.align == 2) x = ax - ink.width;
        canvas->DrawLine(style, line, x, ay - ink.height / 2);
        usedFontSize = fontSize;
        return;
    }

    // The box is sized before scaling, so that after scaling it covers the
    // requested fraction of the buffer.
    const float bw = text::Clamp(std::max(r.boxWidth, 0.05f) * static_cast<float>(width) / sx, 8.0f, kMaxBoxPixels);
    float size = fontSize;
    if (r.autoFit) {
        const float bh = std::max(std::max(r.boxHeight, 0.05f) * static_cast<float>(height) / sy, 8.0f);
        // Nine halvings between 4 and the requested size: from 48 the range shrinks to 44 / 512,
        // about 0.09 pixel. If no tried size fits, lo is still 4 and the text is drawn at that
        // size.
        float lo = 4, hi = std::max(fontSize, 5.0f), mid = lo;
        bool fitted = false;
        for (int i = 0; i < 9; ++i) {
            mid = (lo + hi) / 2;
            style.fontSize = mid;
            const os::TextSize need = canvas->MeasureFrame(style, r.text, bw);
            fitted = need.width <= bw && need.height <= bh;
            (fitted ? lo : hi) = mid;
        }
        size = fitted ? mid : lo;
    }
    style.fontSize = size;
    // Measured again at the final size, since the last trial may have used another; the text's own
    // height, not boxHeight, centres it on the anchor.
    const float h = std::max(canvas->MeasureFrame(style, r.text, bw).height, 1.0f);
    canvas->DrawFrame(style, r.text, ax - bw / 2, ay - h / 2, bw, h);
    usedFontSize = size;
}

} // namespace Platform
