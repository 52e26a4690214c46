#pragma once
// The machine's text engine: installed font families, one line of text laid
// out into glyph paths, and styled text drawn into an RGBA buffer. Layout and
// glyph shapes come from the engine; placement rules live above this layer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform::os {

// Family names of every installed font, in the engine's order, duplicates
// removed; hidden families (names beginning with ".") are kept for the caller
// to judge.
std::vector<std::string> InstalledFontFamilies();

// One element of a glyph's outline, in glyph units with y pointing up.
struct PathElement {
    enum Kind : uint8_t { Move, Line, Quad, Cubic, Close } kind;
    float pts[6]; // Move/Line: end; Quad: control, end; Cubic: c1, c2, end
};

struct LaidOutGlyph {
    float x = 0, y = 0; // position within the line, y up
    bool clusterStart = true; // false for marks and other glyphs that belong to the previous glyph's character
    std::vector<PathElement> path; // empty when the glyph draws nothing
};

struct LaidOutRun {
    float fontSize = 0;
    std::vector<LaidOutGlyph> glyphs;
};

struct LaidOutLine {
    float capHeight = 0; // of the base font; never 0 (falls back to "H", then the ascent)
    std::vector<LaidOutRun> runs;
};

enum class LayoutStatus { Ok, NoFont, NoLine };

// Lays `utf8` (valid UTF-8, without line breaks: callers map them first) out
// as a single line with the font `fontName` at `size` pixels, "Helvetica" when the name is
// empty. Runs in visual order; font fallback may give a run another font.
LayoutStatus LayOutLine(const std::string& utf8, const std::string& fontName, float size, LaidOutLine& line);

// Style of drawn text; colours are R, G, B in 0..1.
struct TextStyle {
    std::string fontName;
    float fontSize = 12;
    float color[3] = {0, 0, 0};
    float letterSpacing = 0; // extra space after each character, in pixels
    int align = 1;           // 0 left, 1 centre, 2 right, 3 justified
    float lineHeight = 1;    // line height multiple
    // Percentage of the font size: positive strokes only, negative fills and
    // strokes, 0 fills only.
    float strokeWidth = 0;
    float strokeColor[3] = {0, 0, 0};
};

struct TextSize {
    float width = 0, height = 0;
};

// A drawing surface over a caller's buffer of width x height RGBA pixels
// (premultiplied, first row at the top). Coordinates are in pixels with y
// pointing UP from the bottom edge, as the text placement rules are written.
class TextCanvas {
public:
    // Null when no surface can be made on the buffer.
    static std::unique_ptr<TextCanvas> Open(uint8_t* pixels, int width, int height);
    virtual ~TextCanvas() = default;

    // Scales everything drawn later by (sx, sy) about the point (x, y).
    virtual void ScaleAbout(float x, float y, float sx, float sy) = 0;
    // Ink bounds of `text` laid out as one line.
    virtual TextSize MeasureLineInk(const TextStyle& style, const std::string& text) = 0;
    // Draws one line with its text position (pen origin on the baseline) at (x, y).
    virtual void DrawLine(const TextStyle& style, const std::string& text, float x, float y) = 0;
    // Size the text needs when wrapped at `width` with unlimited height.
    virtual TextSize MeasureFrame(const TextStyle& style, const std::string& text, float width) = 0;
    // Draws the wrapped text inside the rectangle whose lower-left corner is
    // (x, y), lines starting at its top and aligned by the style.
    virtual void DrawFrame(const TextStyle& style, const std::string& text, float x, float y, float width,
                           float height) = 0;
};

} // namespace Platform::os
