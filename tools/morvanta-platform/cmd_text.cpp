// "fonts" lists installed font families; "text" draws text into a PNG and
// can write its outline polygons as an SVG.
#include "Commands.h"

#include "platform/import/Import.h"
#include "platform/text/Text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace Morvanta::Cli {
namespace {

// Lists the installed families whose name contains the pattern, ignoring case. A word beginning
// with "-" counts as a mistyped option rather than a pattern and ends with exit code 2.
int RunFonts(const std::vector<std::string>& args) {
    if (args.size() > 1 || (args.size() == 1 && !args[0].empty() && args[0][0] == '-')) {
        std::fprintf(stderr, "usage: morvanta-platform fonts [pattern]\n");
        return 2;
    }
    // Both sides are lowercased before the search. With no argument the pattern is empty, and
    // find() locates an empty string at position 0 of any name, so the whole list is printed.
    const std::string pattern = args.empty() ? "" : LowerAscii(args[0]);
    int n = 0;
    for (const std::string& family : Platform::AvailableFontFamilies())
        if (LowerAscii(family).find(pattern) != std::string::npos) {
            std::printf("%s\n", family.c_str());
            ++n;
        }
    // The count goes to stderr, so that stdout holds nothing but family names and can be piped.
    std::fprintf(stderr, "%d families\n", n);
    return 0;
}

// Printed by RunText on wrong use. The registration at the end repeats the options in its own
// words, so a new option has to go into both texts and into the ParseArgs lists.
const char* kTextUsage =
    "usage: morvanta-platform text [-o out.png] [--svg out.svg] [--family name] [--size WxH]\n"
    "                              [--font-size n] [--box] [--fit] [--outline] [--align left|centre|right|justify] [--] <text>\n"
    "Draws the text centred into a white WxH picture (default 800x200) written as a PNG,\n"
    "and/or writes its outline polygons (one line, capital height 1) as an SVG path.\n"
    "  --box      wrap inside a box of 90% x 80% of the picture\n"
    "  --fit      in a box, shrink the font until the text fits\n"
    "  --outline  draw a 3% outline around filled glyphs\n"
    "  --         ends the options: a text beginning with \"-\" follows it\n";

// sscanf stores into w and h before the checks run, so they may be changed even when this returns
// false; the caller must then give up. "800x200" yields 800, 'x' and 200. The limit of 16384 per
// side keeps a picture at 4 bytes per pixel to 1 GiB at most.
bool ParseSize(const std::string& s, int& w, int& h) {
    char x = 0;
    return std::sscanf(s.c_str(), "%d%c%d", &w, &x, &h) == 3 && x == 'x' && w > 0 && h > 0 && w <= 16384 &&
           h <= 16384;
}

// Each contour is a flat list of x, y pairs. The first pass finds the bounds for the viewBox, the
// second writes the path.
bool WriteSvg(const std::string& path, const std::vector<Platform::TextContour>& contours) {
    float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
    for (const auto& c : contours)
        for (size_t i = 0; i + 1 < c.size(); i += 2) {
            minX = std::min(minX, c[i]);
            maxX = std::max(maxX, c[i]);
            minY = std::min(minY, c[i + 1]);
            maxY = std::max(maxY, c[i + 1]);
        }
    const float pad = 0.1f;
    std::ofstream out(path);
    if (!out) return false;
    char buf[128];
    // Negating y turns the highest point into the top edge, hence -(maxY + pad). For y from 0 to 1
    // the box starts at -1.1 and is 1.2 high.
    std::snprintf(buf, sizeof buf, "%.4f %.4f %.4f %.4f", minX - pad, -(maxY + pad), maxX - minX + 2 * pad,
                  maxY - minY + 2 * pad);
    // One outline unit becomes 200 pixels, so a height of 1.2 gives 240. The even-odd rule cuts
    // out the holes in letters whichever way their contours run.
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"" << buf << "\" width=\"" << 200 * (maxX - minX + 2 * pad)
        << "\" height=\"" << 200 * (maxY - minY + 2 * pad) << "\">\n<path fill=\"black\" fill-rule=\"evenodd\" d=\"";
    // y points up in the outlines and down in SVG.
    for (const auto& c : contours) {
        for (size_t i = 0; i + 1 < c.size(); i += 2) {
            std::snprintf(buf, sizeof buf, "%s%.4f %.4f ", i == 0 ? "M" : "L", c[i], -c[i + 1]);
            out << buf;
        }
        out << "Z ";
    }
    out << "\"/>\n</svg>\n";
    return static_cast<bool>(out);
}

// Accepts the string only if strtof consumed all of it, so "96pt" fails, as do "inf", "nan" and
// values too large for a float. On failure size stays as it was.
bool ParseFontSize(const std::string& s, float& size) {
    char* end = nullptr;
    const float v = std::strtof(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v) || v <= 0) return false;
    size = v;
    return true;
}

// Returns 2 for wrong arguments and 1 when the text or an output fails. All options are checked
// before anything is written, but the PNG comes first and remains if the SVG then fails.
int RunText(const std::vector<std::string>& args) {
    Morvanta::Cli::ParsedArgs parsed;
    if (!ParseArgs("text", args, {"-o", "--svg", "--family", "--size", "--font-size", "--align"},
                   {"--box", "--fit", "--outline"}, 1, parsed))
        return 2;
    if (parsed.operands.size() != 1 || (!parsed.Has("-o") && !parsed.Has("--svg"))) {
        std::fprintf(stderr, "%s", kTextUsage);
        return 2;
    }
    Platform::TextRasterRequest r;
    r.text = parsed.operands[0];
    if (!IsValidUtf8(r.text)) {
        std::fprintf(stderr, "text: the text is not valid UTF-8\n");
        return 1;
    }
    r.fontSize = 96;
    const std::string png = parsed.Get("-o"), svg = parsed.Get("--svg");
    r.fontName = parsed.Get("--family");
    int w = 800, h = 200;
    if (parsed.Has("--font-size") && !ParseFontSize(parsed.Get("--font-size"), r.fontSize)) {
        std::fprintf(stderr, "text: --font-size wants a positive number, not '%s'\n", parsed.Get("--font-size").c_str());
        return 2;
    }
    if (parsed.Has("--size") && !ParseSize(parsed.Get("--size"), w, h)) {
        std::fprintf(stderr, "text: --size wants WxH, for example 800x200\n");
        return 2;
    }
    if (parsed.Has("--align")) {
        const std::string v = parsed.Get("--align");
        // "centre" has no test of its own: it takes the final 1.
        r.align = v == "left" ? 0 : v == "right" ? 2 : v == "justify" ? 3 : 1;
    }
    // --fit implies --box, since shrinking needs a box to fit into.
    r.boxMode = parsed.Has("--box") || parsed.Has("--fit");
    r.autoFit = parsed.Has("--fit");
    if (parsed.Has("--outline")) r.outlineWidth = 3;
    if (r.boxMode) {
        // Fractions of the picture: the default 800x200 gives a box of 720x160.
        r.boxWidth = 0.9f;
        r.boxHeight = 0.8f;
    }
    // Dark text with a red outline on an opaque white picture: the layer draws
    // over what the buffer holds.
    r.color[0] = r.color[1] = 0.1f;
    r.color[2] = 0.3f;
    r.outlineColor[0] = 1.0f;
    if (!png.empty()) {
        // Opaque pixels (whole and aligned): premultiplied and straight alpha agree.
        std::vector<uint32_t> pixels(static_cast<size_t>(w) * h, 0xFFFFFFFFu);
        // All four bytes of a white pixel are 0xFF, so the byte order of the integers doesn't
        // matter here.
        auto* bytes = reinterpret_cast<uint8_t*>(pixels.data());
        float used = 0;
        Platform::RasterizeText(r, w, h, bytes, used);
        std::string error;
        if (!Platform::WriteImagePNG(png, bytes, w, h, 4, /*bottomUp=*/false, error)) {
            std::fprintf(stderr, "text: cannot write %s: %s\n", png.c_str(), error.c_str());
            return 1;
        }
        std::printf("wrote %s (%dx%d, font size %.1f)\n", png.c_str(), w, h, used);
    }
    if (!svg.empty()) {
        std::vector<Platform::TextContour> contours;
        std::string error;
        // Only the text and the family are passed on, so size, alignment, box and outline options
        // leave the SVG unchanged.
        if (!Platform::GetTextOutlines(r.text, r.fontName, 0, contours, error)) {
            std::fprintf(stderr, "text: %s\n", error.c_str());
            return 1;
        }
        if (!WriteSvg(svg, contours)) {
            std::fprintf(stderr, "text: cannot write %s\n", svg.c_str());
            return 1;
        }
        size_t points = 0;
        for (const auto& c : contours) points += c.size() / 2;
        std::printf("wrote %s (%zu contours, %zu points)\n", svg.c_str(), contours.size(), points);
    }
    return 0;
}

// These objects register the commands while they are constructed, before main looks a name up in
// AllCommands().
RegisterCommand sFonts({"fonts", "fonts [pattern]", "list installed font families", RunFonts});
RegisterCommand sText({"text",
                       "text [-o out.png] [--svg out.svg] [--family f] [--size WxH] [--font-size n] [--box] [--fit]\n"
                       "                              [--outline] [--align left|centre|right|justify] [--] <text>",
                       "draw text centred into a white PNG (wrapped in a box with --box, shrunk to fit with --fit)\n"
                       "or write its one-line outline polygons (capital height 1) as an SVG path",
                       RunText});

} // namespace
} // namespace Morvanta::Cli
