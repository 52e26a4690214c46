#pragma once
// Text: installed font families, one line of text as closed outline polygons,
// and styled text drawn into an RGBA buffer.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// One closed polygon: interleaved x, y pairs (at least 3 points, the first not
// repeated at the end), in units of the font's capital height, y up, the
// whole text centred on the origin. Holes are contours of their own.
using TextContour = std::vector<float>;

// Installed font family names, sorted byte-wise; computed once per process
// (["Helvetica"] when none is visible). Safe to call from any thread.
const std::vector<std::string>& AvailableFontFamilies();

// Lays `text` out as one line in `fontName` ("Helvetica" when empty; line
// breaks read as spaces) and flattens every glyph into closed contours.
// `spacing` widens the text by spacing x font size per character (within
// -10..10; not finite: refused). `contours` is emptied first; true when at
// least one contour was produced, else `err` says why.
bool GetTextOutlines(const std::string& text, const std::string& fontName, float spacing,
                     std::vector<TextContour>& contours, std::string& err);

struct TextRasterRequest {
    std::string text;                   // UTF-8
    std::string fontName;               // family, PostScript or full name
    float fontSize = 48;                // pixels of the buffer
    float color[3] = {1, 1, 1};         // fill R, G, B in 0..1
    float letterSpacing = 0;            // extra space after each character, in pixels
    float anchorX = 0.5f;               // fraction of the width, from the left
    float anchorY = 0.5f;               // fraction of the height, from the top
    int32_t align = 1;                  // 0 left, 1 centre, 2 right, 3 justified; others centre
    bool boxMode = false;               // wrap inside a box centred on the anchor
    bool autoFit = false;               // in box mode, shrink until the text fits
    float boxWidth = 0.8f;              // fraction of the width (at least 0.05)
    float boxHeight = 0.8f;             // fraction of the height (at least 0.05)
    float lineHeight = 1;               // line height multiple (at least 0.1)
    float outlineWidth = 0;             // percentage of the font size; <= 0: none
    float outlineColor[3] = {0, 0, 0};  // outline R, G, B
    bool outlineOnly = false;           // outline without fill
    float scaleX = 1;                   // about the anchor (at least 0.01)
    float scaleY = 1;
};

// Draws over `pixels` (width x height premultiplied RGBA, first row at the
// top; the buffer must be 4-byte aligned) and reports the font size used.
// Nothing is drawn and usedFontSize is left alone when no surface can be made
// on the buffer, the text is not valid UTF-8 or a number of the request is
// not finite. Sizes are kept to what the engine can draw: the font size (also
// the fit's ceiling) within 1..16384 pixels, letter spacing within +-16384
// pixels, outlines up to 100 %, line heights up to 100, scales within 0.01..1000 and the box within
// 2^20 pixels. One line (no box) shows line breaks as spaces; alignment 0 is
// left and 2 right for every script.
void RasterizeText(const TextRasterRequest& request, int width, int height, uint8_t* pixels, float& usedFontSize);

} // namespace Platform
