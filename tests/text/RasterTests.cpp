// Drawing into RGBA buffers: placement, colours, fitting and styles.
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Platform::test {
namespace {

constexpr int kW = 256, kH = 128;

struct Canvas {
    int w = kW, h = kH;
    std::vector<uint32_t> words; // keeps the bytes 4-byte aligned
    explicit Canvas(int width = kW, int height = kH, uint32_t fill = 0) : w(width), h(height), words(size_t(width) * height, fill) {}
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
    const uint8_t* At(int x, int y) const { return reinterpret_cast<const uint8_t*>(&words[size_t(y) * w + x]); }
};

struct Ink {
    int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
    bool empty() const { return maxX < 0; }
    float CentreX() const { return (minX + maxX + 1) / 2.0f; }
    float CentreY() const { return (minY + maxY + 1) / 2.0f; }
    int Width() const { return maxX - minX + 1; }
    int Height() const { return maxY - minY + 1; }
};

Ink InkOf(const Canvas& c) {
    Ink ink;
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
            if (c.At(x, y)[3] != 0) {
                ink.minX = std::min(ink.minX, x);
                ink.maxX = std::max(ink.maxX, x);
                ink.minY = std::min(ink.minY, y);
                ink.maxY = std::max(ink.maxY, y);
            }
    return ink;
}

TextRasterRequest Request(const std::string& text, float size = 40) {
    TextRasterRequest r;
    r.text = text;
    r.fontName = "DejaVu Sans";
    r.fontSize = size;
    return r;
}

Canvas Draw(const TextRasterRequest& r, float* used = nullptr, Canvas c = Canvas()) {
    float u = -1;
    RasterizeText(r, c.w, c.h, c.bytes(), u);
    if (used) *used = u;
    return c;
}

TEST(TextRaster, CentredLineSitsOnTheAnchorAndColoursArePremultipliedRgba) {
    TextRasterRequest r = Request("HIH", 60);
    r.color[0] = 1;
    r.color[1] = 0.5f;
    r.color[2] = 0;
    float used = 0;
    const Canvas c = Draw(r, &used);
    EXPECT_EQ(used, 60);
    const Ink ink = InkOf(c);
    ASSERT_FALSE(ink.empty());
    // Capitals sit on the baseline, which is half an ink height below the
    // middle row: the ink is centred vertically.
    EXPECT_NEAR(ink.CentreY(), kH / 2.0f, 1.5f);
    // The pen origin, not the ink, is placed: the ink starts one side
    // bearing to the right of the centred position.
    EXPECT_NEAR(ink.CentreX(), kW / 2.0f, 8.0f);
    // A fully covered pixel carries the fill colour byte for byte.
    bool found = false;
    for (int y = ink.minY; y <= ink.maxY && !found; ++y)
        for (int x = ink.minX; x <= ink.maxX && !found; ++x) {
            const uint8_t* p = c.At(x, y);
            if (p[3] == 255) {
                EXPECT_EQ(p[0], 255);
                EXPECT_NEAR(p[1], 128, 1);
                EXPECT_EQ(p[2], 0);
                found = true;
            }
        }
    EXPECT_TRUE(found);
    // Partly covered pixels are premultiplied: no channel above alpha.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int ch = 0; ch < 3; ++ch) ASSERT_LE(c.At(x, y)[ch], c.At(x, y)[3]);
}

TEST(TextRaster, AlignmentPlacesTheLineAgainstTheAnchor) {
    TextRasterRequest r = Request("HH");
    const Ink centred = InkOf(Draw(r));
    r.align = 0;
    const Ink left = InkOf(Draw(r));
    r.align = 2;
    const Ink right = InkOf(Draw(r));
    EXPECT_NEAR(left.minX, kW / 2, 6);   // starts at the anchor (plus the side bearing)
    EXPECT_NEAR(right.maxX, kW / 2, 6);  // ends there
    // A single justified line is centred; unknown values place the pen at
    // the anchor, as left alignment does.
    for (auto [align, like] : {std::pair{3, 1}, {7, 0}, {-1, 0}}) {
        r.align = align;
        const Canvas a = Draw(r);
        r.align = like;
        EXPECT_EQ(a.words, Draw(r).words) << align;
    }
    EXPECT_LT(left.minX, right.minX + 100);
    EXPECT_NEAR(centred.CentreX(), kW / 2.0f, 8.0f);
}

TEST(TextRaster, DrawsOverTheBufferAndLeavesTheRestAlone) {
    const uint32_t blue = 0xFFFF0000u; // bytes 00 00 FF FF: opaque blue
    const Canvas c = Draw(Request("I", 60), nullptr, Canvas(kW, kH, blue));
    const uint8_t* corner = c.At(0, 0);
    EXPECT_EQ(corner[0], 0);
    EXPECT_EQ(corner[2], 255);
    EXPECT_EQ(corner[3], 255);
    // Covered pixels are white over blue; partly covered ones blend the two.
    int white = 0, blended = 0;
    for (uint32_t w : c.words) {
        const auto* p = reinterpret_cast<const uint8_t*>(&w);
        ASSERT_EQ(p[3], 255);
        if (p[0] == 255 && p[1] == 255 && p[2] == 255) ++white;
        else if (p[0] > 0) {
            ++blended;
            EXPECT_EQ(p[0], p[1]);
            EXPECT_EQ(p[2], 255);
        }
    }
    EXPECT_GT(white, 100);
    EXPECT_GT(blended, 0);
}

TEST(TextRaster, ScaleIsAboutTheAnchorAndHasAFloor) {
    TextRasterRequest r = Request("HH");
    const Ink plain = InkOf(Draw(r));
    r.scaleX = 2;
    const Ink wide = InkOf(Draw(r));
    EXPECT_NEAR(wide.Width(), plain.Width() * 2, 4);
    // Everything, side bearing included, doubles its distance from the anchor.
    EXPECT_NEAR(wide.CentreX() - kW / 2.0f, 2 * (plain.CentreX() - kW / 2.0f), 2);
    r.scaleX = 0; // treated as 0.01
    const Ink thin = InkOf(Draw(r));
    EXPECT_LE(thin.Width(), 2);
    EXPECT_EQ(thin.Height(), plain.Height());
}

TEST(TextRaster, AutoFitShrinksIntoTheBoxWithinItsBounds) {
    TextRasterRequest r = Request("a long paragraph of words that cannot fit at this size", 80);
    r.boxMode = true;
    r.autoFit = true;
    r.boxWidth = 0.5f;
    r.boxHeight = 0.5f;
    float used = 0;
    const Ink ink = InkOf(Draw(r, &used));
    EXPECT_LT(used, 80);
    EXPECT_GE(used, 4);
    EXPECT_GE(ink.minX, kW / 4 - 2);
    EXPECT_LE(ink.maxX, 3 * kW / 4 + 2);
    EXPECT_GE(ink.minY, kH / 4 - 2);
    EXPECT_LE(ink.maxY, 3 * kH / 4 + 2);

    // Text that fits keeps close to its size and never grows above it.
    TextRasterRequest small = Request("ok", 20);
    small.boxMode = small.autoFit = true;
    Draw(small, &used);
    EXPECT_LE(used, 20);
    EXPECT_GT(used, 19.9f);
    small.fontSize = 2; // the search ceiling is max(size, 5)
    Draw(small, &used);
    EXPECT_LE(used, 5);
    EXPECT_GT(used, 4.9f);

    // Text that cannot fit even at the floor is drawn at 4 and overflows.
    TextRasterRequest huge = Request(std::string(400, 'W'), 40);
    huge.boxMode = huge.autoFit = true;
    huge.boxWidth = huge.boxHeight = 0.05f;
    Draw(huge, &used);
    EXPECT_EQ(used, 4);
}

TEST(TextRaster, BoxWrapsCentredOnTheAnchor) {
    TextRasterRequest r = Request("one two three four five six", 20);
    r.boxMode = true;
    r.boxWidth = 0.4f;
    float used = 0;
    const Ink ink = InkOf(Draw(r, &used));
    EXPECT_EQ(used, 20);
    EXPECT_GT(ink.Height(), 40); // several lines
    EXPECT_LE(ink.Width(), kW * 0.4f + 2);
    EXPECT_NEAR(ink.CentreY(), kH / 2.0f, 6);
}

TEST(TextRaster, OutlineOnlyLeavesTheInsideEmpty) {
    TextRasterRequest r = Request("I", 100);
    r.color[0] = r.color[1] = r.color[2] = 1;
    r.outlineColor[0] = 1;
    r.outlineColor[1] = r.outlineColor[2] = 0;
    r.outlineWidth = 3;
    const Canvas both = Draw(r);
    const Ink ink = InkOf(both);
    const int cx = (ink.minX + ink.maxX) / 2, cy = (ink.minY + ink.maxY) / 2;
    EXPECT_EQ(both.At(cx, cy)[1], 255); // filled white inside
    bool red = false;                   // with a red edge
    for (int x = ink.minX; x <= ink.maxX; ++x) red |= both.At(x, cy)[0] > 200 && both.At(x, cy)[1] < 60;
    EXPECT_TRUE(red);
    r.outlineOnly = true;
    const Canvas outline = Draw(r);
    EXPECT_EQ(outline.At(cx, cy)[3], 0);
    EXPECT_FALSE(InkOf(outline).empty());
}

TEST(TextRaster, HugeFontSizesAreCappedAndLeaveLaterTextDrawing) {
    const Canvas before = Draw(Request("HIH"));
    ASSERT_FALSE(InkOf(before).empty());
    for (float size : {70000.0f, 1e9f, 3e38f}) {
        float used = 0;
        Draw(Request("HIH", size), &used);
        EXPECT_EQ(used, 16384) << size;
        TextRasterRequest fit = Request("HIH", size);
        fit.boxMode = fit.autoFit = true;
        Draw(fit, &used);
        EXPECT_LE(used, 16384) << size;
        EXPECT_EQ(Draw(Request("HIH")).words, before.words) << "after size " << size;
    }
}

TEST(TextRaster, NumbersThatAreNotFiniteDrawNothingAndHugeOnesAreClamped) {
    using Field = void (*)(TextRasterRequest&, float);
    const Field fields[] = {
        [](TextRasterRequest& r, float v) { r.fontSize = v; },
        [](TextRasterRequest& r, float v) { r.letterSpacing = v; },
        [](TextRasterRequest& r, float v) { r.scaleX = v; },
        [](TextRasterRequest& r, float v) { r.scaleY = v; },
        [](TextRasterRequest& r, float v) { r.outlineWidth = v; },
        [](TextRasterRequest& r, float v) { r.boxWidth = v; },
        [](TextRasterRequest& r, float v) { r.lineHeight = v; },
        [](TextRasterRequest& r, float v) { r.anchorX = v; },
        [](TextRasterRequest& r, float v) { r.color[1] = v; },
    };
    for (size_t i = 0; i < std::size(fields); ++i) {
        for (bool box : {false, true}) {
            for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
                TextRasterRequest r = Request("HIH");
                r.boxMode = box;
                fields[i](r, bad);
                float used = 0;
                const Canvas c = Draw(r, &used);
                EXPECT_EQ(used, -1) << "field " << i << " value " << bad; // left alone
                EXPECT_TRUE(InkOf(c).empty()) << "field " << i << " value " << bad;
            }
            // Huge but finite: drawn with the value kept in range (the
            // sanitizers watch the conversions on the way).
            TextRasterRequest r = Request("HIH", 20);
            r.boxMode = box;
            fields[i](r, 1e10f);
            float used = 0;
            Draw(r, &used);
            EXPECT_GT(used, 0) << "field " << i;
        }
    }
}

TEST(TextRaster, OneLineShowsLineBreaksAsSpacesInTheTextColour) {
    TextRasterRequest r = Request("", 24);
    r.color[0] = 1;
    r.color[1] = r.color[2] = 0;
    r.text = "Line one Line two";
    const Canvas spaced = Draw(r);
    for (const char* text : {"Line one\r\nLine two", "Line one\nLine two", "Line one\u2028Line two"}) {
        r.text = text;
        const Canvas c = Draw(r);
        EXPECT_EQ(c.words, spaced.words) << text;
        // No glyph of another colour (a missing-glyph box drawn in black).
        for (uint32_t w : c.words) {
            const auto* p = reinterpret_cast<const uint8_t*>(&w);
            ASSERT_EQ(p[1], 0) << text;
            ASSERT_EQ(p[2], 0) << text;
        }
    }
}

TEST(TextRaster, BoxAlignmentMeansTheSameSideForEveryScript) {
    for (const char* text : {"Hello world", "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd"}) {
        TextRasterRequest r = Request(text, 20);
        r.boxMode = true;
        r.boxWidth = 0.8f; // from x = 25.6 to 230.4
        r.align = 0;
        const Ink left = InkOf(Draw(r));
        r.align = 2;
        const Ink right = InkOf(Draw(r));
        r.align = 1;
        const Ink centre = InkOf(Draw(r));
        EXPECT_NEAR(left.minX, 26, 4) << text;
        EXPECT_NEAR(right.maxX, 230, 4) << text;
        EXPECT_NEAR(centre.CentreX(), kW / 2.0f, 4) << text;
    }
}

TEST(TextRaster, NoSurfaceNoDrawing) {
    float used = -7;
    RasterizeText(Request("I"), 0, 0, nullptr, used);
    RasterizeText(Request("I"), 10, 10, nullptr, used);
    Canvas c(4, 4);
    RasterizeText(Request("I"), -4, 4, c.bytes(), used);
    RasterizeText(Request("I"), 3, 4, c.bytes() + 1, used); // not on a pixel boundary
    EXPECT_EQ(used, -7);
    for (uint32_t w : c.words) EXPECT_EQ(w, 0u);
    RasterizeText(Request("\xff"), 4, 4, c.bytes(), used);
    EXPECT_EQ(used, -7);
}

} // namespace
} // namespace Platform::test
