#include "platform/text/Text.h"

#include "platform/core/Strings.h"
#include "platform/os/text/TextEngine.h"
#include "platform/text/TextInput.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Platform {
namespace {

constexpr float kOutlineFontSize = 256.0f;
constexpr int kCurveSteps = 12; // curves are always split this many times
// Spacing is a factor of the font size per character: ten ems between
// characters is already far past any use, and keeps coordinates precise.
constexpr float kMaxSpacing = 10.0f;

// Walks one glyph's path and appends its closed contours.
class OutlineBuilder {
public:
    OutlineBuilder(std::vector<TextContour>& output, float offsetX, float offsetY, float scale)
        : output_(output), offsetX_(offsetX), offsetY_(offsetY), scale_(scale) {}

    void Walk(const std::vector<os::PathElement>& path) {
        for (const os::PathElement& e : path) {
            switch (e.kind) {
            case os::PathElement::Move:
                Close();
                Append(e.pts[0], e.pts[1]);
                break;
            case os::PathElement::Line:
                Append(e.pts[0], e.pts[1]);
                break;
            case os::PathElement::Quad:
                for (int i = 1; i <= kCurveSteps; ++i) {
                    const float t = static_cast<float>(i) / kCurveSteps, u = 1 - t;
                    Append(u * u * last_[0] + 2 * u * t * e.pts[0] + t * t * e.pts[2],
                           u * u * last_[1] + 2 * u * t * e.pts[1] + t * t * e.pts[3]);
                }
                break;
            case os::PathElement::Cubic:
                for (int i = 1; i <= kCurveSteps; ++i) {
                    const float t = static_cast<float>(i) / kCurveSteps, u = 1 - t;
                    Append(u * u * u * last_[0] + 3 * u * u * t * e.pts[0] + 3 * u * t * t * e.pts[2] + t * t * t * e.pts[4],
                           u * u * u * last_[1] + 3 * u * u * t * e.pts[1] + 3 * u * t * t * e.pts[3] + t * t * t * e.pts[5]);
                }
                break;
            case os::PathElement::Close:
                Close();
                break;
            }
        }
        Close();
    }

private:
    // Appends a point given in glyph units; the pen moves to it.
    void Append(float x, float y) {
        current_.push_back((x + offsetX_) * scale_);
        current_.push_back((y + offsetY_) * scale_);
        last_[0] = x;
        last_[1] = y;
    }
    void Close() {
        if (current_.size() >= 6) output_.push_back(current_);
        current_.clear();
    }

    std::vector<TextContour>& output_;
    TextContour current_;
    float last_[2] = {0, 0};
    float offsetX_, offsetY_, scale_;
};

} // namespace

const std::vector<std::string>& AvailableFontFamilies() {
    // A function-local static is filled exactly once, whichever thread asks first.
    static const std::vector<std::string> sFamilies = [] {
        std::vector<std::string> names;
        for (std::string& n : os::InstalledFontFamilies())
            if (n.empty() || n[0] != '.') names.push_back(std::move(n));
        std::sort(names.begin(), names.end());
        if (names.empty()) names.push_back("Helvetica");
        return names;
    }();
    return sFamilies;
}

bool GetTextOutlines(const std::string& text, const std::string& fontName, float spacing,
                     std::vector<TextContour>& contours, std::string& err) {
    contours.clear();
    if (text.empty()) {
        err = "no text";
        return false;
    }
    if (core::Utf8ToUtf16(text).empty()) {
        err = "text is not valid UTF-8";
        return false;
    }
    if (!std::isfinite(spacing)) {
        err = "spacing is not a finite number";
        return false;
    }
    spacing = text::Clamp(spacing, -kMaxSpacing, kMaxSpacing);
    os::LaidOutLine line;
    switch (os::LayOutLine(text::OnOneLine(text), fontName, kOutlineFontSize, line)) {
    case os::LayoutStatus::NoFont:
        err = "could not create font";
        return false;
    case os::LayoutStatus::NoLine:
        err = "could not lay out text";
        return false;
    case os::LayoutStatus::Ok:
        break;
    }
    const float scale = 1.0f / line.capHeight;
    // Spacing adds the same advance to every character of the line, whichever
    // run it belongs to, so that it also widens text set in a single font. It
    // counts clusters, not glyphs: a mark stays on the letter it belongs to.
    const float advance = kOutlineFontSize * spacing;
    int clusterIndex = -1;
    for (const os::LaidOutRun& run : line.runs) {
        for (const os::LaidOutGlyph& glyph : run.glyphs) {
            if (glyph.clusterStart || clusterIndex < 0) ++clusterIndex;
            const float offsetX = glyph.x + static_cast<float>(clusterIndex) * advance;
            if (glyph.path.empty()) continue;
            OutlineBuilder(contours, offsetX, glyph.y, scale).Walk(glyph.path);
        }
    }
    if (contours.empty()) {
        err = "text produced no outlines";
        return false;
    }
    float minX = std::numeric_limits<float>::max(), minY = minX;
    float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
    for (const TextContour& c : contours)
        for (size_t i = 0; i + 1 < c.size(); i += 2) {
            minX = std::min(minX, c[i]);
            maxX = std::max(maxX, c[i]);
            minY = std::min(minY, c[i + 1]);
            maxY = std::max(maxY, c[i + 1]);
        }
    const float cx = (minX + maxX) / 2, cy = (minY + maxY) / 2;
    for (TextContour& c : contours)
        for (size_t i = 0; i + 1 < c.size(); i += 2) {
            c[i] -= cx;
            c[i + 1] -= cy;
        }
    return true;
}

} // namespace Platform
