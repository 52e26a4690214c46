// Outlines and families against the fonts the install script brings
// (DejaVu and Liberation).
#include "platform/text/Text.h"

#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace Platform::test {
namespace {

// Starts inside out, so the first point sets all four sides. With no points it stays that way and
// Width() is about -2e9, which fails any check for a positive size.
struct Bounds {
    float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
    float Width() const { return maxX - minX; }
    float Height() const { return maxY - minY; }
};

// A contour is a flat list of x, y pairs. {1, 2, 3, 4, 5, 6} holds the points (1,2), (3,4), (5,6)
// and gives x from 1 to 5 and y from 2 to 6, so 4 by 4. Testing i + 1 against the size skips an
// empty contour and a last number without a partner.
Bounds BoundsOf(const std::vector<TextContour>& contours) {
    Bounds b;
    for (const TextContour& c : contours)
        for (size_t i = 0; i + 1 < c.size(); i += 2) {
            b.minX = std::min(b.minX, c[i]);
            b.maxX = std::max(b.maxX, c[i]);
            b.minY = std::min(b.minY, c[i + 1]);
            b.maxY = std::max(b.maxY, c[i + 1]);
        }
    return b;
}

std::vector<TextContour> Outlines(const std::string& text, const std::string& font = "DejaVu Sans",
                                  float spacing = 0) {
    std::vector<TextContour> contours;
    std::string err;
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
    // the test goes on with whatever contours holds.
    EXPECT_TRUE(GetTextOutlines(text, font, spacing, contours, err)) << text << ": " << err;
    return contours;
}

TEST(TextOutlines, CapitalIIsOneContourOneUnitTallAndCentred) {
    const auto contours = Outlines("I");
    ASSERT_EQ(contours.size(), 1u);
    // Six numbers are three points, the fewest that enclose an area.
    EXPECT_GE(contours[0].size(), 6u);
    EXPECT_EQ(contours[0].size() % 2, 0u);
    const Bounds b = BoundsOf(contours);
    EXPECT_NEAR(b.Height(), 1.0f, 0.02f);
    // Opposite sides add up to 0 only when the middle of the box is at the origin, for instance
    // -0.1 and 0.1.
    EXPECT_NEAR(b.minX + b.maxX, 0.0f, 1e-4f);
    EXPECT_NEAR(b.minY + b.maxY, 0.0f, 1e-4f);
}

TEST(TextOutlines, CurvesAreSplitIntoTwelveSegmentsAndHolesAreContoursOfTheirOwn) {
    const auto contours = Outlines("o");
    ASSERT_EQ(contours.size(), 2u); // outside and hole
    // Every curve element adds exactly 12 points, so a glyph made of curves has
    // many points; "o" of DejaVu has four quadratic arcs per ring at least.
    for (const TextContour& c : contours) EXPECT_GE(c.size() / 2, 4u * 12u);
}

TEST(TextOutlines, FailuresSayWhy) {
    // Spaces are valid text but have no ink, so they fail later than the empty string and with
    // another message. The last case starts with a good letter and ends in a lead byte without its
    // continuation: a valid beginning does not save the text.
    const struct {
        std::string text;
        std::string err;
    } cases[] = {
        {"", "no text"},
        {"   ", "text produced no outlines"},
        {"\xff\xfe", "text is not valid UTF-8"},
        {"I\xc3", "text is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        // Filled with a triangle beforehand, so the emptiness check below proves that a failed
        // call clears old contours.
        std::vector<TextContour> contours = {{1, 2, 3, 4, 5, 6}};
        std::string err;
        EXPECT_FALSE(GetTextOutlines(c.text, "DejaVu Sans", 0, contours, err)) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
        EXPECT_TRUE(contours.empty());
    }
}

TEST(TextOutlines, LineBreaksReadAsOneSpace) {
    const Bounds spaced = BoundsOf(Outlines("I I"));
    for (const char* text : {"I\nI", "I\rI", "I\r\nI", "I\u2028I", "I\u2029I"}) {
        const Bounds b = BoundsOf(Outlines(text));
        EXPECT_NEAR(b.Height(), spaced.Height(), 0.02f) << text;
        // The width tells one space from two: "\r\n" must count as a single break, or its second
        // "I" would sit further right than in "I I".
        EXPECT_NEAR(b.Width(), spaced.Width(), 1e-3f) << text;
    }
}

TEST(TextOutlines, SpacingAddsTheSameAdvanceToEveryCharacter) {
    // Subtracting the width without spacing cancels the glyphs' own widths and leaves the added
    // gaps. Space after the last letter has no ink, so "II" shows one gap and "III" two, hence the
    // factor 2 below.
    const float two = BoundsOf(Outlines("II", "DejaVu Sans", 0.5f)).Width() - BoundsOf(Outlines("II")).Width();
    const float three = BoundsOf(Outlines("III", "DejaVu Sans", 0.5f)).Width() - BoundsOf(Outlines("III")).Width();
    EXPECT_GT(two, 0.1f);
    EXPECT_NEAR(three, 2 * two, 0.01f);
    // A combining mark belongs to its letter: it moves with it, and the
    // letter with its mark takes one advance.
    EXPECT_EQ(Outlines("q\u0303", "DejaVu Sans", 0.5f), Outlines("q\u0303"));
    // Three code points but two letters, so one gap is expected, as in "qq". Spacing counted by
    // code point would show up here as a wider result.
    const float marked = BoundsOf(Outlines("q\u0303q", "DejaVu Sans", 0.5f)).Width() - BoundsOf(Outlines("q\u0303q")).Width();
    const float plain = BoundsOf(Outlines("qq", "DejaVu Sans", 0.5f)).Width() - BoundsOf(Outlines("qq")).Width();
    EXPECT_NEAR(marked, plain, 1e-3f);
}

TEST(TextOutlines, SpacingMustBeFiniteAndIsKeptInRange) {
    for (float spacing : {std::nanf(""), INFINITY, -INFINITY}) {
        std::vector<TextContour> contours;
        std::string err;
        EXPECT_FALSE(GetTextOutlines("II", "DejaVu Sans", spacing, contours, err));
        EXPECT_EQ(err, "spacing is not a finite number");
        EXPECT_TRUE(contours.empty());
    }
    // A huge finite value is limited, not refused. Both calls end on the same spacing, so the
    // widths can be compared exactly.
    const Bounds huge = BoundsOf(Outlines("II", "DejaVu Sans", 1e30f));
    EXPECT_TRUE(std::isfinite(huge.Width()));
    EXPECT_EQ(huge.Width(), BoundsOf(Outlines("II", "DejaVu Sans", 10)).Width());
}

TEST(TextOutlines, FallbackRunsKeepTheirGlyphs) {
    // Liberation Sans has no braille: the six-dot pattern comes from a
    // fallback font, in a run of its own, and still adds its dots.
    const auto plain = Outlines("I", "Liberation Sans");
    const auto mixed = Outlines("I\u283f", "Liberation Sans");
    // Each of the six dots is a closed contour of its own. A dropped fallback run would add none.
    EXPECT_EQ(mixed.size(), plain.size() + 6);
}

TEST(TextOutlines, NamesResolveByFamilyPostScriptOrFullNameAndUnknownNamesStillDraw) {
    const Bounds regular = BoundsOf(Outlines("IIII", "DejaVu Sans"));
    // A PostScript name here and a full name on the next line must reach the same bold face. Four
    // letters add up the small difference per glyph, so bold stands out from regular.
    const Bounds bold = BoundsOf(Outlines("IIII", "DejaVuSans-Bold"));
    const Bounds boldFull = BoundsOf(Outlines("IIII", "DejaVu Sans Bold"));
    EXPECT_GT(bold.Width(), regular.Width() * 1.02f);
    EXPECT_NEAR(bold.Width(), boldFull.Width(), 1e-3f);
    // Width variants are faces of the same family: the full name keeps the
    // width, and the style-linked family name a picker offers reaches it too.
    const Bounds condensed = BoundsOf(Outlines("IIII", "DejaVu Sans Condensed"));
    EXPECT_LT(condensed.Width(), regular.Width() * 0.95f);
    // Compared with bold, not regular, so that the weight is equal and only the narrower width can
    // make the difference.
    EXPECT_LT(BoundsOf(Outlines("IIII", "DejaVu Sans Condensed Bold")).Width(), bold.Width() * 0.95f);
    const auto& families = AvailableFontFamilies();
    EXPECT_NE(std::find(families.begin(), families.end(), "DejaVu Sans Condensed"), families.end());
    // Outlines also expects success, so an unknown or empty name must draw with some other font
    // and not report an error.
    EXPECT_FALSE(Outlines("I", "No Such Font Anywhere").empty());
    EXPECT_FALSE(Outlines("I", "").empty());
}

TEST(TextOutlines, FontWithoutCapitalHeightStillScalesToCapitals) {
    // A copy of Liberation Sans that claims a capital height of 0, the only
    // font this process sees.
    const std::string dir = TempRoot() + "/zero-cap";
    // Besides clearing the capital height, the script renames the family, full and PostScript
    // names, so the request below can only match this copy by name. It needs fontTools and the
    // installed Liberation file; without them the exit code check stops the test.
    const std::string script =
        "import sys\n"
        "from fontTools.ttLib import TTFont\n"
        "f = TTFont('/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf')\n"
        "f['OS/2'].sCapHeight = 0\n"
        "for r in f['name'].names:\n"
        "    if r.nameID in (1, 4, 16): r.string = 'Zero Cap Sans'\n"
        "    if r.nameID == 6: r.string = 'ZeroCapSans'\n"
        "f.save(sys.argv[1] + '/ZeroCap.ttf')\n";
    ASSERT_EQ(RunProgram({"mkdir", "-p", dir}).code, 0);
    const ProgramResult made = RunProgram({"/usr/bin/python3", "-c", script, dir});
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string conf = TempRoot() + "/zero-cap.conf";
    // The cache folder lies in the test's own folder too, so fontconfig leaves nothing elsewhere.
    WriteFile(conf, "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n<dir>" + dir +
                        "</dir>\n<cachedir>" + TempRoot() + "/fc-cache</cachedir>\n</fontconfig>\n");
    // Must come before the first text call: fontconfig loads its configuration on first use and
    // keeps it. This works because the test has a process to itself.
    setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    const Bounds b = BoundsOf(Outlines("I", "Zero Cap Sans"));
    EXPECT_NEAR(b.Height(), 1.0f, 0.02f); // measured from "H" instead
}

TEST(TextFamilies, SortedVisibleAndFilledOnceForEveryThread) {
    std::vector<const std::vector<std::string>*> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of a vector that is already full size, so no lock is
    // needed. The slots are read after the joins.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &AvailableFontFamilies(); });
    for (auto& t : threads) t.join();
    // Compares addresses, not contents: all threads must get the one shared list, not equal
    // copies.
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    const auto& families = *seen[0];
    // Plain string order, by byte value, so capitals come before small letters.
    EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
    EXPECT_NE(std::find(families.begin(), families.end(), "DejaVu Sans"), families.end());
    EXPECT_NE(std::find(families.begin(), families.end(), "Liberation Serif"), families.end());
    for (const auto& f : families) EXPECT_NE(f[0], '.');
}

TEST(TextFamilies, NoVisibleFontGivesHelvetica) {
    // A configuration that names no font folder: the engine sees no fonts.
    const std::string conf = TempRoot() + "/empty-fonts.conf";
    WriteFile(conf, "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                    "<cachedir>" + TempRoot() + "/fc-cache</cachedir>\n</fontconfig>\n");
    // The list is filled once, so the variable has to be set before the first request for it.
    setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    EXPECT_EQ(AvailableFontFamilies(), std::vector<std::string>{"Helvetica"});
}

} // namespace
} // namespace Platform::test
