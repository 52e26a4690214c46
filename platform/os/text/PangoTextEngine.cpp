// The text engine on fontconfig (font names resolved through patterns, never
// parsed from strings), Pango and HarfBuzz (layout, fallback runs, glyph
// shapes) and Cairo (drawing straight into the caller's buffer).
#include "platform/os/text/TextEngine.h"

#include <fontconfig/fontconfig.h>
#include <hb-ot.h>
#include <hb.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the RGBA drawing below relies on Cairo's ARGB32 being B, G, R, A in memory"
#endif

namespace Platform::os {
namespace {

// The family DescribeFont uses for an empty name, and the second choice LayOutLine tries when the
// requested font cannot be loaded.
constexpr const char* kDefaultFont = "Helvetica";

// Frees a C object at the end of the scope with the function given as template argument; null is
// skipped, and copying is deleted so that the function runs once per object. The pointer is open
// to change, so whoever replaces a non-null p must free the old value first, as LayOutLine does
// with its description.
template <typename T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    explicit Owned(T* x = nullptr) : p(x) {}
    ~Owned() {
        if (p) Free(p);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* get() const { return p; }
};
void UnrefObject(void* o) { g_object_unref(o); }
using FontDesc = Owned<PangoFontDescription, pango_font_description_free>;
using FcPat = Owned<FcPattern, FcPatternDestroy>;
using FcSet = Owned<FcFontSet, FcFontSetDestroy>;
using FcObjSet = Owned<FcObjectSet, FcObjectSetDestroy>;

// The same idea for GObject references. It takes over the reference it is given without adding
// one, so hand it only results the caller owns, such as a new context, layout or loaded font,
// never a borrowed object like the default font map.
struct GObj {
    void* p = nullptr;
    explicit GObj(void* x = nullptr) : p(x) {}
    ~GObj() {
        if (p) UnrefObject(p);
    }
    GObj(const GObj&) = delete;
    GObj& operator=(const GObj&) = delete;
};

// The limits rise, and the first one that is not below w wins, so a value between two named
// weights moves up to the heavier one: 190 lies between demibold (180) and bold (200) and becomes
// bold. Reordering the tests would make the later ones unreachable.
PangoWeight WeightFromFontconfig(int w) {
    if (w <= FC_WEIGHT_THIN) return PANGO_WEIGHT_THIN;
    if (w <= FC_WEIGHT_LIGHT) return PANGO_WEIGHT_LIGHT;
    if (w <= FC_WEIGHT_BOOK) return PANGO_WEIGHT_BOOK;
    if (w <= FC_WEIGHT_REGULAR) return PANGO_WEIGHT_NORMAL;
    if (w <= FC_WEIGHT_MEDIUM) return PANGO_WEIGHT_MEDIUM;
    if (w <= FC_WEIGHT_DEMIBOLD) return PANGO_WEIGHT_SEMIBOLD;
    if (w <= FC_WEIGHT_BOLD) return PANGO_WEIGHT_BOLD;
    if (w <= FC_WEIGHT_EXTRABOLD) return PANGO_WEIGHT_ULTRABOLD;
    return PANGO_WEIGHT_HEAVY;
}

// Works like WeightFromFontconfig: a width between two named steps takes the wider one. For
// example 90 is above semi-condensed (87) and not above normal (100), so it is normal.
PangoStretch StretchFromFontconfig(int w) {
    if (w <= FC_WIDTH_ULTRACONDENSED) return PANGO_STRETCH_ULTRA_CONDENSED;
    if (w <= FC_WIDTH_EXTRACONDENSED) return PANGO_STRETCH_EXTRA_CONDENSED;
    if (w <= FC_WIDTH_CONDENSED) return PANGO_STRETCH_CONDENSED;
    if (w <= FC_WIDTH_SEMICONDENSED) return PANGO_STRETCH_SEMI_CONDENSED;
    if (w <= FC_WIDTH_NORMAL) return PANGO_STRETCH_NORMAL;
    if (w <= FC_WIDTH_SEMIEXPANDED) return PANGO_STRETCH_SEMI_EXPANDED;
    if (w <= FC_WIDTH_EXPANDED) return PANGO_STRETCH_EXPANDED;
    if (w <= FC_WIDTH_EXTRAEXPANDED) return PANGO_STRETCH_EXTRA_EXPANDED;
    return PANGO_STRETCH_ULTRA_EXPANDED;
}

// The defaults describe a plain family name: when ResolveName finds no matching face, only family
// is filled in.
struct ResolvedName {
    std::string family;
    PangoWeight weight = PANGO_WEIGHT_NORMAL;
    PangoStyle style = PANGO_STYLE_NORMAL;
    PangoStretch stretch = PANGO_STRETCH_NORMAL;
};

// A PostScript or full name of an installed face ("DejaVuSans-Bold",
// "DejaVu Sans Condensed Bold") selects that face's family, weight, slant and
// width; anything else is taken as a family name. Listing fonts is slow, so answers are kept
// for the life of the process.
ResolvedName ResolveName(const std::string& name) {
    static std::mutex sMutex;
    static std::map<std::string, ResolvedName> sCache;
    {
        // The lock covers the cache only, not the slow font listing below. Two threads may
        // therefore resolve the same new name at once; emplace then keeps the first entry and both
        // return their own result.
        std::lock_guard<std::mutex> lock(sMutex);
        auto it = sCache.find(name);
        if (it != sCache.end()) return it->second;
    }
    // Starts as the plain family answer and stays so unless one of the two lookups finds a face.
    // That answer is cached as well, so a name asked for once keeps its result even if a matching
    // font is installed later.
    ResolvedName resolved{name};
    for (const char* key : {FC_POSTSCRIPT_NAME, FC_FULLNAME}) {
        FcPat pattern(FcPatternCreate());
        FcPatternAddString(pattern.get(), key, reinterpret_cast<const FcChar8*>(name.c_str()));
        FcObjSet objects(FcObjectSetBuild(FC_FAMILY, FC_WEIGHT, FC_SLANT, FC_WIDTH, nullptr));
        FcSet fonts(FcFontList(nullptr, pattern.get(), objects.get()));
        if (!fonts.get() || fonts.get()->nfont == 0) continue;
        FcPattern* face = fonts.get()->fonts[0];
        FcChar8* fam = nullptr;
        // These values stand when the face lacks a property, because a failed FcPatternGetInteger
        // leaves its output untouched.
        int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN, width = FC_WIDTH_NORMAL;
        if (FcPatternGetString(face, FC_FAMILY, 0, &fam) != FcResultMatch) continue;
        FcPatternGetInteger(face, FC_WEIGHT, 0, &weight);
        FcPatternGetInteger(face, FC_SLANT, 0, &slant);
        FcPatternGetInteger(face, FC_WIDTH, 0, &width);
        // fam points into a pattern owned by fonts, so the text must be copied before this pass of
        // the loop ends and frees the set.
        resolved.family = reinterpret_cast<const char*>(fam);
        resolved.weight = WeightFromFontconfig(weight);
        resolved.style = slant == FC_SLANT_ITALIC    ? PANGO_STYLE_ITALIC
                         : slant == FC_SLANT_OBLIQUE ? PANGO_STYLE_OBLIQUE
                                                     : PANGO_STYLE_NORMAL;
        resolved.stretch = StretchFromFontconfig(width);
        break;
    }
    std::lock_guard<std::mutex> lock(sMutex);
    sCache.emplace(name, resolved);
    return resolved;
}

// The caller owns the returned description and must free it; the callers here wrap it in FontDesc.
PangoFontDescription* DescribeFont(const std::string& name, float size) {
    const ResolvedName r = ResolveName(name.empty() ? kDefaultFont : name);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, r.family.c_str());
    pango_font_description_set_weight(desc, r.weight);
    pango_font_description_set_style(desc, r.style);
    pango_font_description_set_stretch(desc, r.stretch);
    // An absolute size is in device units, so no screen resolution enters into it. Pango counts in
    // 1/1024 units: a size of 12.5 is stored as 12800.
    pango_font_description_set_absolute_size(desc, static_cast<double>(size) * PANGO_SCALE);
    return desc;
}

// Unhinted metrics and unrounded positions: outlines and measurements scale
// exactly with the size.
void UseExactMetrics(PangoContext* context) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
}

// Asks the font itself for its size, since the font of a run may be a fallback rather than the one
// requested. The absolute variant matches the absolute size set in DescribeFont.
float FontSizeOf(PangoFont* font) {
    FontDesc d(pango_font_describe_with_absolute_size(font));
    return static_cast<float>(pango_font_description_get_size(d.get())) / PANGO_SCALE;
}

// HarfBuzz reports lengths on a scale where one em is ys units, so size / ys turns them into
// pixels: with ys 1000, size 20 and a capital height of 700, the result is 14. The sources are
// tried from most to least exact, and the last resort is 0.7 of the size.
float CapHeightOf(PangoFont* font, float size) {
    hb_font_t* hb = pango_font_get_hb_font(font);
    int xs = 0, ys = 0;
    hb_font_get_scale(hb, &xs, &ys);
    // Without this test the division below would be by zero.
    if (ys == 0) return 0;
    const float toPixels = size / static_cast<float>(ys);
    hb_position_t cap = 0;
    if (hb_ot_metrics_get_position(hb, HB_OT_METRICS_TAG_CAP_HEIGHT, &cap) && cap > 0) return cap * toPixels;
    // Some fonts leave the capital height at 0: measure "H", then use the ascent.
    hb_codepoint_t h = 0;
    hb_glyph_extents_t extents{};
    if (hb_font_get_nominal_glyph(hb, 'H', &h) && hb_font_get_glyph_extents(hb, h, &extents) && extents.y_bearing > 0)
        return extents.y_bearing * toPixels;
    hb_font_extents_t fe{};
    hb_font_get_h_extents(hb, &fe);
    if (fe.ascender > 0) return fe.ascender * toPixels;
    return size * 0.7f;
}

// Collects the outline of one glyph. HarfBuzz hands it back to the callbacks in ShapeFuncs as
// their data pointer, and each callback adds one element to out.
struct ShapeSink {
    std::vector<PathElement>* out;
    float sx, sy;
    void Add(PathElement::Kind k, std::initializer_list<float> pts) {
        PathElement e{k, {0, 0, 0, 0, 0, 0}};
        int i = 0;
        for (float v : pts) {
            // The coordinates alternate x, y, so even positions scale by sx and odd ones by sy.
            // pts holds six values, enough for a cubic curve; shorter elements leave the rest at
            // 0.
            e.pts[i] = v * ((i % 2) ? sy : sx);
            ++i;
        }
        out->push_back(e);
    }
};

// Built once, on first use, and kept for the life of the process. The callbacks hold no state of
// their own, since the target arrives with each call, and the set is made immutable before it is
// shared, so several threads can use it.
hb_draw_funcs_t* ShapeFuncs() {
    static hb_draw_funcs_t* sFuncs = [] {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(
            f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
                static_cast<ShapeSink*>(d)->Add(PathElement::Move, {x, y});
            },
            nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(
            f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) {
                static_cast<ShapeSink*>(d)->Add(PathElement::Line, {x, y});
            },
            nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(
            f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
                static_cast<ShapeSink*>(d)->Add(PathElement::Quad, {cx, cy, x, y});
            },
            nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(
            f,
            [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
               float y, void*) { static_cast<ShapeSink*>(d)->Add(PathElement::Cubic, {c1x, c1y, c2x, c2y, x, y}); },
            nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(
            f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, void*) {
                static_cast<ShapeSink*>(d)->Add(PathElement::Close, {});
            },
            nullptr, nullptr);
        hb_draw_funcs_make_immutable(f);
        return f;
    }();
    return sFuncs;
}

} // namespace

std::vector<std::string> InstalledFontFamilies() {
    std::vector<std::string> names;
    // When fontconfig cannot start, the caller gets an empty list rather than an error.
    if (!FcInit()) return names;
    FcPat pattern(FcPatternCreate());
    FcObjSet objects(FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, nullptr));
    FcSet fonts(FcFontList(nullptr, pattern.get(), objects.get()));
    if (!fonts.get()) return names;
    std::set<std::string> seen;
    for (int i = 0; i < fonts.get()->nfont; ++i) {
        FcPattern* face = fonts.get()->fonts[i];
        // The first family name of a face is its primary one. Later names in
        // the same language are style-linked families ("DejaVu Sans
        // Condensed"), the only way a picker can reach width and weight
        // variants by family; names in other languages are translations.
        FcChar8* primaryLang = nullptr;
        // Stays null when the face names no language; the test below then accepts just the first
        // family name.
        FcPatternGetString(face, FC_FAMILYLANG, 0, &primaryLang);
        FcChar8* family = nullptr;
        // Index k walks the family names and their languages in parallel. A face with two English
        // names and a French one, in that order, yields the first two.
        for (int k = 0; FcPatternGetString(face, FC_FAMILY, k, &family) == FcResultMatch; ++k) {
            if (k > 0) {
                FcChar8* lang = nullptr;
                if (FcPatternGetString(face, FC_FAMILYLANG, k, &lang) != FcResultMatch || !primaryLang ||
                    FcStrCmp(lang, primaryLang) != 0)
                    continue;
            }
            std::string name = reinterpret_cast<const char*>(family);
            // Regular, bold and italic faces usually share a family name. The set filters the
            // repeats while the vector keeps the order in which fontconfig listed them.
            if (seen.insert(name).second) names.push_back(name);
        }
    }
    return names;
}

LayoutStatus LayOutLine(const std::string& utf8, const std::string& fontName, float size, LaidOutLine& line) {
    // Cleared first so that nothing from an earlier use of line survives an early return.
    line = {};
    PangoFontMap* map = pango_cairo_font_map_get_default(); // one per thread
    GObj context(pango_font_map_create_context(map));
    auto* ctx = static_cast<PangoContext*>(context.p);
    UseExactMetrics(ctx);
    FontDesc desc(DescribeFont(fontName, size));
    GObj base(pango_font_map_load_font(map, ctx, desc.get()));
    // The requested font could not be loaded, so the default family is tried before giving up with
    // NoFont.
    if (!base.p) {
        FontDesc fallback(DescribeFont(kDefaultFont, size));
        base.p = pango_font_map_load_font(map, ctx, fallback.get());
        if (!base.p) return LayoutStatus::NoFont;
        // fallback is freed at the end of this block, so desc needs its own copy for the layout
        // below. The old description is freed by hand because Owned frees just what p holds at the
        // end.
        pango_font_description_free(desc.p);
        desc.p = pango_font_description_copy(fallback.get());
    }
    // Taken from the base font, even when some runs are later shaped with fallback fonts.
    line.capHeight = CapHeightOf(static_cast<PangoFont*>(base.p), size);

    GObj layoutObj(pango_layout_new(ctx));
    auto* layout = static_cast<PangoLayout*>(layoutObj.p);
    pango_layout_set_font_description(layout, desc.get());
    pango_layout_set_single_paragraph_mode(layout, TRUE); // a line feed does not break the line
    pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
    PangoLayoutLine* pl = pango_layout_get_line_readonly(layout, 0);
    if (!pl) return LayoutStatus::NoLine;

    // A glyph starts a new character (for spacing) where the text has a
    // grapheme boundary: the shaper keeps a combining mark as a cluster of
    // its own, but it belongs to the letter before it.
    int attrCount = 0;
    const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &attrCount);
    // Pango's attributes are indexed by character but its clusters by byte, hence this table.
    // UTF-8 continuation bytes (10xxxxxx) keep the index of their character: "aéb" is four bytes
    // and gives 0, 1, 1, 2, with a final 2 for the end of the text.
    std::vector<int> charAt(utf8.size() + 1, 0); // byte offset -> character index
    for (size_t b = 0, ch = 0; b <= utf8.size(); ++b) {
        if (b > 0 && b < utf8.size() && (static_cast<unsigned char>(utf8[b]) & 0xC0) != 0x80) ++ch;
        charAt[b] = static_cast<int>(ch);
    }
    // No real offset is -1, so the first glyph is not mistaken for part of a previous cluster.
    int lastByte = -1;

    // Runs on across all runs, so glyph positions are relative to the start of the line. Summing
    // in integers and dividing per glyph keeps rounding errors from building up.
    int penX = 0; // Pango units
    for (GSList* l = pl->runs; l; l = l->next) {
        auto* run = static_cast<PangoGlyphItem*>(l->data);
        PangoFont* font = run->item->analysis.font;
        LaidOutRun out;
        out.fontSize = font ? FontSizeOf(font) : size;
        // A run without a font keeps its glyph positions and advances but gets no outlines.
        hb_font_t* hb = font ? pango_font_get_hb_font(font) : nullptr;
        int xs = 1, ys = 1;
        if (hb) hb_font_get_scale(hb, &xs, &ys);
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            const PangoGlyphInfo& g = run->glyphs->glyphs[i];
            LaidOutGlyph glyph;
            glyph.x = static_cast<float>(penX + g.geometry.x_offset) / PANGO_SCALE;
            // Pango's y grows downwards while the result's grows upwards, hence the sign.
            glyph.y = -static_cast<float>(g.geometry.y_offset) / PANGO_SCALE;
            // log_clusters counts bytes from the start of the item, so the item's offset is added
            // to get a position in the whole text.
            const int byte = run->item->offset + run->glyphs->log_clusters[i];
            if (byte == lastByte) {
                glyph.clusterStart = false;
            } else if (byte >= 0 && static_cast<size_t>(byte) < utf8.size()) {
                // For "e" followed by the combining acute U+0301, the mark may have its own
                // cluster at byte 1. Character 1 is not a cursor position, so the mark does not
                // count as a start.
                const int ch = charAt[static_cast<size_t>(byte)];
                glyph.clusterStart = !(ch < attrCount && !attrs[ch].is_cursor_position);
            }
            lastByte = byte;
            // Added for undrawn glyphs too, otherwise the text after them would move left.
            penX += g.geometry.width;
            // Empty and unknown glyphs are Pango markers, not glyph numbers of the font, so
            // HarfBuzz must not be asked for their shapes.
            const bool drawable = hb && g.glyph != PANGO_GLYPH_EMPTY && !(g.glyph & PANGO_GLYPH_UNKNOWN_FLAG);
            if (drawable && xs != 0 && ys != 0) {
                // Scales from font units to pixels. The sink points into glyph, so the outline has
                // to be complete before glyph is moved into the run below.
                ShapeSink sink{&glyph.path, out.fontSize / static_cast<float>(xs),
                               out.fontSize / static_cast<float>(ys)};
                hb_font_get_glyph_shape(hb, g.glyph, ShapeFuncs(), &sink);
            }
            out.glyphs.push_back(std::move(glyph));
        }
        line.runs.push_back(std::move(out));
    }
    return LayoutStatus::Ok;
}

namespace {

// Draws into the caller's pixels, which must outlive the canvas. Its callers count y upwards from
// the bottom edge while Cairo counts downwards from the top, so positions are converted through
// height_. Text is measured and laid out without the canvas transform; only Paint applies it.
class CairoTextCanvas final : public TextCanvas {
public:
    CairoTextCanvas(cairo_surface_t* surface, int height) : surface_(surface), cr_(cairo_create(surface)), height_(height) {}
    ~CairoTextCanvas() override {
        // The context draws on the surface, so it goes first; the flush then makes sure pending
        // drawing has reached the caller's buffer.
        cairo_destroy(cr_);
        cairo_surface_flush(surface_);
        cairo_surface_destroy(surface_);
    }

    void ScaleAbout(float x, float y, float sx, float sy) override {
        const double yd = height_ - y;
        // Cairo applies the last call to a point first: move the fixed point to the origin, scale,
        // move back. With x = 10 and sx = 2, a point at 15 becomes 5, then 10, then 20, while 10
        // stays put. Repeated calls accumulate.
        cairo_translate(cr_, x, yd);
        cairo_scale(cr_, sx, sy);
        cairo_translate(cr_, -x, -yd);
    }

    // Gives the size of the box around the visible marks, unlike MeasureFrame, which uses the
    // logical box with its advances and line heights. Neither includes stroke width or the canvas
    // scale.
    TextSize MeasureLineInk(const TextStyle& style, const std::string& text) override {
        GObj layout(MakeLayout(style, text, -1));
        PangoRectangle ink{}, logical{};
        pango_layout_line_get_extents(pango_layout_get_line_readonly(static_cast<PangoLayout*>(layout.p), 0), &ink,
                                      &logical);
        return {static_cast<float>(ink.width) / PANGO_SCALE, static_cast<float>(ink.height) / PANGO_SCALE};
    }

    void DrawLine(const TextStyle& style, const std::string& text, float x, float y) override {
        GObj layout(MakeLayout(style, text, -1));
        PangoLayoutLine* line = pango_layout_get_line_readonly(static_cast<PangoLayout*>(layout.p), 0);
        if (!line) return;
        Paint(style, [&] {
            // y is the baseline, counted from the bottom. The current point set here is where
            // Pango starts the line's path.
            cairo_move_to(cr_, x, height_ - y);
            pango_cairo_layout_line_path(cr_, line);
        });
    }

    TextSize MeasureFrame(const TextStyle& style, const std::string& text, float width) override {
        GObj layout(MakeLayout(style, text, width));
        PangoRectangle ink{}, logical{};
        pango_layout_get_extents(static_cast<PangoLayout*>(layout.p), &ink, &logical);
        return {static_cast<float>(logical.width) / PANGO_SCALE, static_cast<float>(logical.height) / PANGO_SCALE};
    }

    void DrawFrame(const TextStyle& style, const std::string& text, float x, float y, float width,
                   float height) override {
        GObj layoutObj(MakeLayout(style, text, width));
        auto* layout = static_cast<PangoLayout*>(layoutObj.p);
        // y is the bottom edge of the frame. On a canvas 100 high, y = 20 and height = 30 put the
        // top at 50, and lines run down from there. Nothing clips them, so text taller than the
        // frame continues below it.
        const double top = height_ - (y + height);
        Paint(style, [&] {
            // Pango swaps left and right for a paragraph that resolves right
            // to left; here 0 means left and 2 right for every script, so
            // each line is placed by the requested alignment itself.
            // Justified lines fill the width and keep Pango's placement.
            PangoLayoutIter* iter = pango_layout_get_iter(layout);
            do {
                PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
                PangoRectangle logical{};
                pango_layout_iter_get_line_extents(iter, nullptr, &logical);
                const double lineWidth = static_cast<double>(logical.width) / PANGO_SCALE;
                double lineX = static_cast<double>(logical.x) / PANGO_SCALE;
                // In a frame 200 wide, a line of 150 starts at 0 for left, 50 for right and 25 for
                // centred. A centred line wider than the frame starts left of it and overhangs
                // both sides equally.
                if (style.align == 0) lineX = 0;
                else if (style.align == 2) lineX = width - lineWidth;
                else if (style.align == 1) lineX = (width - lineWidth) / 2;
                const double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
                cairo_move_to(cr_, x + lineX, top + baseline);
                pango_cairo_layout_line_path(cr_, line);
            } while (pango_layout_iter_next_line(iter));
            pango_layout_iter_free(iter);
        });
    }

private:
    // The buffer is R, G, B, A in memory; Cairo's ARGB32 is B, G, R, A on
    // this machine, so red and blue swap places in every colour we set.
    void SetColor(const float rgb[3]) { cairo_set_source_rgba(cr_, rgb[2], rgb[1], rgb[0], 1.0); }

    template <typename MakePath>
    void Paint(const TextStyle& style, MakePath makePath) {
        // The sign of strokeWidth picks the mode: 0 fills only, a positive value strokes only, and
        // a negative one fills and then strokes.
        const bool fill = style.strokeWidth <= 0;
        const bool stroke = style.strokeWidth != 0;
        // The glyph path is made in device space, where the layout was made,
        // then appended under the canvas transform so that the scale applies
        // to the finished outlines.
        cairo_save(cr_);
        cairo_identity_matrix(cr_);
        cairo_new_path(cr_);
        makePath();
        // The copy is in user coordinates, which equal device coordinates under the identity
        // matrix, so appending it after the restore applies the canvas transform once. The current
        // path is not part of what cairo_save keeps, so it is cleared separately before the
        // restore.
        cairo_path_t* path = cairo_copy_path(cr_);
        cairo_new_path(cr_);
        cairo_restore(cr_);
        cairo_append_path(cr_, path);
        cairo_path_destroy(path);
        if (fill) {
            SetColor(style.color);
            // A plain cairo_fill consumes the path, which the stroke below still needs.
            if (stroke)
                cairo_fill_preserve(cr_);
            else
                cairo_fill(cr_);
        }
        if (stroke) {
            SetColor(style.strokeColor);
            cairo_set_line_width(cr_, std::abs(style.strokeWidth) / 100.0 * style.fontSize);
            cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
            cairo_stroke(cr_);
        }
        cairo_new_path(cr_);
    }

    // width < 0: one line, no wrapping.
    PangoLayout* MakeLayout(const TextStyle& style, const std::string& text, float width) {
        // Laid out without the canvas transform: Pango would otherwise pick
        // glyph sizes for the scaled device space, which a non-uniform scale
        // distorts. The transform applies when the path is painted.
        GObj context(pango_font_map_create_context(pango_cairo_font_map_get_default()));
        // Has to match LayOutLine, so that both measure text with the same unhinted metrics.
        UseExactMetrics(static_cast<PangoContext*>(context.p));
        // The layout keeps its own reference to the context, so the local one may be dropped on
        // return. The layout itself belongs to the caller.
        PangoLayout* layout = pango_layout_new(static_cast<PangoContext*>(context.p));
        FontDesc desc(DescribeFont(style.fontName, style.fontSize));
        pango_layout_set_font_description(layout, desc.get());
        PangoAttrList* attrs = pango_attr_list_new();
        if (style.letterSpacing != 0)
            pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(static_cast<int>(style.letterSpacing * PANGO_SCALE)));
        // The layout takes its own reference to the list, which is why ours is released right
        // after.
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
        // 0 is left, 2 right, 3 justified with its unfilled lines at the left, and any other value
        // is centred.
        pango_layout_set_alignment(layout, style.align == 0   ? PANGO_ALIGN_LEFT
                                           : style.align == 2 ? PANGO_ALIGN_RIGHT
                                           : style.align == 3 ? PANGO_ALIGN_LEFT
                                                              : PANGO_ALIGN_CENTER);
        pango_layout_set_justify(layout, style.align == 3);
        // A factor on the line height that sets the distance between baselines; 0 leaves Pango's
        // normal spacing in place.
        pango_layout_set_line_spacing(layout, style.lineHeight);
        if (width < 0) {
            pango_layout_set_single_paragraph_mode(layout, TRUE);
        } else {
            pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
            // Breaks between words where it can, and inside a word only when the word does not fit
            // on a line by itself.
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        }
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        return layout;
    }

    cairo_surface_t* surface_;
    cairo_t* cr_;
    int height_;
};

} // namespace

// Returns null for a buffer it cannot draw on. The pixels are used in place, as rows of width * 4
// bytes without padding, top row first.
std::unique_ptr<TextCanvas> TextCanvas::Open(uint8_t* pixels, int width, int height) {
    if (!pixels || width <= 0 || height <= 0) return nullptr;
    if (width > (1 << 29)) return nullptr;
    if (reinterpret_cast<uintptr_t>(pixels) % 4 != 0) return nullptr; // Cairo needs whole pixels
    // Cairo answers -1 for a width it cannot handle, which this comparison rejects as well as a
    // row length other than the packed one.
    if (cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width) != width * 4) return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, width * 4);
    // Cairo reports failure through an error surface rather than null, so the status has to be
    // checked and the surface released here. On success the canvas takes over the surface and
    // destroys it.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return std::make_unique<CairoTextCanvas>(surface, height);
}

} // namespace Platform::os
