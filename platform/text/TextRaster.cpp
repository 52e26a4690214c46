#include "platform/text/Text.h"

#include "platform/core/Strings.h"
#include "platform/os/text/TextEngine.h"

#include <algorithm>

namespace Platform {

void RasterizeText(const TextRasterRequest& r, int width, int height, uint8_t* pixels, float& usedFontSize) {
    if (!r.text.empty() && core::Utf8ToUtf16(r.text).empty()) return; // not UTF-8: nothing to draw
    std::unique_ptr<os::TextCanvas> canvas = os::TextCanvas::Open(pixels, width, height);
    if (!canvas) return;

    os::TextStyle style;
    style.fontName = r.fontName;
    style.fontSize = r.fontSize;
    std::copy(r.color, r.color + 3, style.color);
    std::copy(r.outlineColor, r.outlineColor + 3, style.strokeColor);
    style.letterSpacing = r.letterSpacing;
    style.strokeWidth = r.outlineWidth <= 0 ? 0.0f : (r.outlineOnly ? r.outlineWidth : -r.outlineWidth);
    style.align = (r.align == 0 || r.align == 2 || r.align == 3) ? r.align : 1;
    style.lineHeight = std::max(r.lineHeight, 0.1f);

    // Placement works with y pointing up from the bottom edge.
    const float ax = static_cast<float>(width) * r.anchorX;
    const float ay = (1.0f - r.anchorY) * static_cast<float>(height);
    const float sx = std::max(r.scaleX, 0.01f), sy = std::max(r.scaleY, 0.01f);
    canvas->ScaleAbout(ax, ay, sx, sy);

    if (!r.boxMode) {
        const os::TextSize ink = canvas->MeasureLineInk(style, r.text);
        float x = ax;
        if (r.align == 1 || r.align == 3) x = ax - ink.width / 2;
        if (r.align == 2) x = ax - ink.width;
        canvas->DrawLine(style, r.text, x, ay - ink.height / 2);
        usedFontSize = r.fontSize;
        return;
    }

    // The box is sized before scaling, so that after scaling it covers the
    // requested fraction of the buffer.
    const float bw = std::max(std::max(r.boxWidth, 0.05f) * static_cast<float>(width) / sx, 8.0f);
    float size = r.fontSize;
    if (r.autoFit) {
        const float bh = std::max(std::max(r.boxHeight, 0.05f) * static_cast<float>(height) / sy, 8.0f);
        float lo = 4, hi = std::max(r.fontSize, 5.0f), mid = lo;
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
    const float h = std::max(canvas->MeasureFrame(style, r.text, bw).height, 1.0f);
    canvas->DrawFrame(style, r.text, ax - bw / 2, ay - h / 2, bw, h);
    usedFontSize = size;
}

} // namespace Platform
