/*
 * These tests encode small known pictures in many formats, load them back through the image
 * loaders and compare pixels, sizes and error texts. Byte output is RGBA and float output is
 * linear RGB without alpha; both are premultiplied and stored bottom row first, so expected values
 * list the bottom row before the top one. Fixture writes encoded bytes to a temporary file for the
 * path-based loaders, while LoadBytes takes the in-memory route; a few tests call DecodeImage
 * directly to see the more detailed error below the loaders. The pixel limit is process-wide
 * state, so the test that lowers it has to put the old value back.
 */
#include "platform/import/Import.h"
#include "platform/os/image/ImageDecoder.h"
#include "tests/import/ImageFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

namespace Platform::test {
namespace {

// Result of one load into 8-bit RGBA, four bytes per pixel. Keeping the error beside the pixels
// lets an assertion on ok print the loader's reason.
struct Loaded {
    bool ok = false;
    std::vector<uint8_t> rgba;
    int width = 0, height = 0;
    std::string err;
};

// The members go to the loader by reference, so the width, height and text seen by a test are what
// the call left there. A call that leaves them alone shows up as 0, 0 and an empty string.
Loaded LoadFile(const std::string& path) {
    Loaded l;
    l.ok = LoadImageRGBA(path, l.rgba, l.width, l.height, l.err);
    return l;
}

// Same shape of result as LoadFile, so that a test can compare the two routes byte for byte.
Loaded LoadBytes(const Bytes& bytes) {
    Loaded l;
    l.ok = LoadImageRGBAFromMemory(bytes, l.rgba, l.width, l.height, l.err);
    return l;
}

// Result of one float load: three values per pixel and no alpha, so a 2 x 2 picture gives 12
// floats. Values may lie above 1 or below 0, as the HDR and wide-gamut tests require.
struct LoadedFloat {
    bool ok = false;
    std::vector<float> rgb;
    int width = 0, height = 0;
    std::string err;
};

LoadedFloat LoadFloat(const std::string& path) {
    LoadedFloat l;
    l.ok = LoadImageFloatRGB(path, l.rgb, l.width, l.height, l.err);
    return l;
}

// Names share one temporary folder, so a second call with the same name refers to the same path.
// Load the file before reusing its name.
std::string Fixture(const std::string& name, const Bytes& bytes) {
    const std::string path = TempRoot() + "/" + name;
    WriteBytes(path, bytes);
    return path;
}

// Premultiplied bottom-up rows of AlphaPicture: half-transparent blue and
// white, then red and the transparent pixel as zeros.
const std::vector<uint8_t> kAlphaExpected = {0, 0, 128, 128, 255, 255, 255, 255, 255, 0, 0, 255, 0, 0, 0, 0};

// The 2 x 2 picture has a different colour or alpha in each pixel, so a flipped row order, a
// swapped column or a missed premultiplication changes the result. Blue at alpha 128 comes out as
// 255 x 128 / 255 = 128, and the transparent green must lose its colour altogether.
TEST(ImageLoading, AlphaIsPremultipliedAndRowsAreBottomUpInEveryFormatWithAlpha) {
    const Picture p = AlphaPicture();
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"alpha.png", EncodePng(p)},        {"alpha.webp", EncodeWebpLossless(p)}, {"alpha.tif", EncodeTiff({p})},
        {"alpha.tga", EncodeTga(p)},        {"alpha.bmp", EncodeBmp(p)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded file = LoadFile(Fixture(c.name, c.bytes));
        // An ASSERT leaves the whole test at once, which protects the indexing below from a vector
        // of the wrong size. An EXPECT records the failure and lets the remaining bytes and cases
        // run.
        ASSERT_TRUE(file.ok) << file.err;
        EXPECT_TRUE(file.err.empty());
        ASSERT_EQ(file.width, 2);
        ASSERT_EQ(file.height, 2);
        ASSERT_EQ(file.rgba.size(), 16u);
        // One step of slack allows for different rounding of the premultiplied blue between
        // decoders.
        for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(file.rgba[i], kAlphaExpected[i], 1) << "byte " << i;
        const Loaded memory = LoadBytes(c.bytes);
        ASSERT_TRUE(memory.ok) << memory.err;
        // No tolerance here: the file and memory routes have to agree exactly, even where rounding
        // may differ from the expected table.
        EXPECT_EQ(memory.rgba, file.rgba);
    }
}

// Noise in every channel; with `alpha`, a third of the pixels transparent,
// a third partly and a third fully opaque, otherwise all opaque.
Picture NoisePicture(int width, int height, bool alpha) {
    Picture p{width, height, Bytes(size_t(width) * size_t(height) * 4)};
    // The fixed seed gives the same picture on each run, so a failure can be reproduced. The
    // partly transparent pixels draw one extra number, so the alpha and opaque pictures of one
    // size differ in colour too, not just in alpha.
    std::mt19937 rng(11);
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
        for (int c = 0; c < 3; ++c) p.rgba[i + size_t(c)] = uint8_t(rng());
        // The kind follows the pixel's index: 0 transparent, 1 partial, 2 opaque. With a width of
        // 37, which is not a multiple of 3, the pattern shifts by one pixel from row to row, so
        // columns hold mixed kinds.
        const unsigned kind = unsigned(i / 4) % 3;
        // The partial range is 1 to 254, so this branch can never produce a fully transparent or
        // fully opaque pixel by chance.
        p.rgba[i + 3] = !alpha || kind == 2 ? 255 : kind == 0 ? 0 : uint8_t(1 + rng() % 254);
    }
    return p;
}

// The picture as an RGB PNG: no alpha channel in the file at all.
Bytes EncodeRgbPng(const Picture& p) {
    Bytes rgb;
    // Copies three of each four bytes; the alpha is dropped, not blended, so the caller should
    // pass an opaque picture if the result is to look the same.
    for (size_t i = 0; i < p.rgba.size(); i += 4) rgb.insert(rgb.end(), &p.rgba[i], &p.rgba[i] + 3);
    png_image png{};
    // libpng's simplified API rejects a png_image whose version is not set, and expects the rest
    // of the structure to start zeroed.
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(p.width);
    png.height = png_uint_32(p.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed. The second call then encodes again
    // into a buffer of that size. The row stride of 0 means tightly packed rows, here width x 3
    // bytes.
    png_image_write_to_memory(&png, nullptr, &size, 0, rgb.data(), 0, nullptr);
    Bytes out(size);
    EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, rgb.data(), 0, nullptr));
    // The second call stores the number of bytes really written in size, so the vector is cut to
    // match and carries no trailing filler.
    out.resize(size);
    return out;
}

// Premultiplied (rounded to nearest) and bottom row first.
Bytes TextureLayout(const Picture& p) {
    // This is the reference that decoder output is measured against, so it is written in plain
    // loops without using the loader at all.
    Bytes out(p.rgba.size());
    const size_t rowBytes = size_t(p.width) * 4;
    for (int y = 0; y < p.height; ++y)
        for (size_t x = 0; x < rowBytes; x += 4) {
            const uint8_t* src = &p.rgba[size_t(y) * rowBytes + x];
            // Row y goes to row height - 1 - y: with 23 rows, row 0 lands in row 22 and row 11
            // stays where it is.
            uint8_t* dst = &out[size_t(p.height - 1 - y) * rowBytes + x];
            // Adding 127 before the integer division rounds to nearest. A sample of 3 at alpha 128
            // gives (384 + 127) / 255 = 2, where plain truncation would give 1. Alpha 255 returns
            // the sample unchanged, and alpha 0 gives 0.
            for (int c = 0; c < 3; ++c) dst[c] = uint8_t((src[c] * src[3] + 127) / 255);
            dst[3] = src[3];
        }
    return out;
}

// Decoders write into the caller's vector as they find it, store rows in
// either order and premultiply or not; whatever the format, the result is
// the same texture, also in a vector that held another picture before.
TEST(ImageLoading, EveryFormatGivesTheSameTextureInAFreshOrAReusedVector) {
    // Odd sizes are deliberate test values: an RGB row takes 111 bytes, not a multiple of four, so
    // mistakes in row padding show, and the odd height leaves a middle row that an in-place flip
    // must not disturb. The pictures must outlive the table below, which points at them.
    const Picture alpha = NoisePicture(37, 23, true), opaque = NoisePicture(37, 23, false);
    const Picture jpegSource = TwoColourPicture(37, 23);
    const struct {
        const char* name;
        Bytes bytes;
        const Picture* exact;  // the picture the file holds losslessly, or null
        int tolerance;
    } cases[] = {
        {"png with alpha", EncodePng(alpha), &alpha, 0},
        {"png without alpha", EncodeRgbPng(opaque), &opaque, 0},
        {"lossless webp with alpha", EncodeWebpLossless(alpha), &alpha, 1},  // libwebp rounds its own way
        {"lossless webp without alpha", EncodeWebpLossless(opaque), &opaque, 0},
        {"tiff with alpha", EncodeTiff({alpha}), &alpha, 1},
        {"tga", EncodeTga(alpha), &alpha, 0},
        {"bmp", EncodeBmp(alpha), &alpha, 0},
        {"psd", EncodePsd(opaque, 8), &opaque, 0},
        {"jpeg", EncodeJpeg(jpegSource, 95), nullptr, 0},
        {"jpeg turned by exif", WithExifOrientation(EncodeJpeg(jpegSource, 95), 6), nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded fresh = LoadBytes(c.bytes);
        ASSERT_TRUE(fresh.ok) << fresh.err;
        // JPEG is lossy, so its cases have no exact picture to compare with. They still go through
        // the reuse check below, where the fresh load serves as the reference.
        if (c.exact) {
            const Bytes expected = TextureLayout(*c.exact);
            ASSERT_EQ(fresh.rgba.size(), expected.size());
            size_t apart = 0;
            // Both bytes are promoted to int before the subtraction, so the difference can go
            // negative without wrapping. Counting the bytes that are off yields one failure
            // message rather than thousands.
            for (size_t i = 0; i < expected.size(); ++i) apart += std::abs(fresh.rgba[i] - expected[i]) > c.tolerance;
            EXPECT_EQ(apart, 0u);
        }
        // The vector starts at the right size, too small and too large: 3404, 1134 and 6808 bytes
        // for this picture. These cover a resize that does nothing, one that grows and one that
        // shrinks.
        for (const size_t before : {fresh.rgba.size(), fresh.rgba.size() / 3, fresh.rgba.size() * 2}) {
            // The 0xAB filler makes leftovers visible: a decoder that skips transparent pixels or
            // assumes zeroed memory would leave it in the result.
            std::vector<uint8_t> reused(before, 0xAB);
            int w = 0, h = 0;
            std::string err;
            ASSERT_TRUE(LoadImageRGBAFromMemory(c.bytes, reused, w, h, err)) << err;
            EXPECT_EQ(w, fresh.width);
            EXPECT_EQ(h, fresh.height);
            // Comparing inside EXPECT_TRUE keeps a failure from dumping both vectors; the added
            // message says which starting size went wrong.
            EXPECT_TRUE(reused == fresh.rgba) << "held " << before << " bytes before";
        }
    }
}

TEST(ImageLoading, AFailedLoadLeavesTheVectorEmpty) {
    // The vector starts out filled, so finding it empty proves that the failing load cleared it. A
    // caller can then never take old or half-decoded pixels for a picture.
    std::vector<uint8_t> rgba(64, 0xAB);
    int w = 0, h = 0;
    std::string err;
    const Bytes png = EncodePng(TwoColourPicture(64, 64));
    // Half of the file still has its PNG header, so the failure comes from the missing pixel data
    // and not from an unknown format.
    EXPECT_FALSE(LoadImageRGBAFromMemory(Bytes(png.begin(), png.begin() + long(png.size() / 2)), rgba, w, h, err));
    EXPECT_TRUE(rgba.empty());
}

// With blue made opaque, each pixel is either fully opaque or fully transparent, which GIF can
// hold, so the comparison is exact. The green of the transparent pixel must not survive as colour.
TEST(ImageLoading, GifWithTransparentIndexGivesZerosThere) {
    Picture p = AlphaPicture();
    p.rgba[11] = 255;  // GIF has no partial transparency: make blue opaque
    const Loaded l = LoadBytes(EncodeGif(p));
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.rgba, (std::vector<uint8_t>{0, 0, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 0, 0, 0}));
}

TEST(ImageLoading, OpaqueFormatsKeepOrientationAndColour) {
    const Picture p = TwoColourPicture(16, 8);
    const struct {
        const char* name;
        Bytes bytes;
        // The lossless formats must return 0 and 255 exactly, and only JPEG gets slack. The 16-bit
        // PSD is held to the same standard, so narrowing its samples may not shift the end values.
        int tolerance;
    } cases[] = {
        {"jpeg", EncodeJpeg(p, 95), 12}, {"psd8", EncodePsd(p, 8), 0}, {"psd16", EncodePsd(p, 16), 0},
        {"png", EncodePng(p), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = LoadBytes(c.bytes);
        ASSERT_TRUE(l.ok) << l.err;
        ASSERT_EQ(l.width, 16);
        ASSERT_EQ(l.height, 8);
        // Only the outermost columns are sampled, far from the colour edge in the middle where
        // JPEG smears. The rows of this picture are alike, so this tells left from right; row
        // order is covered by the alpha and noise pictures.
        for (int y = 0; y < 8; ++y)
            for (int x : {0, 15}) {
                const uint8_t* px = &l.rgba[size_t(y * 16 + x) * 4];
                EXPECT_NEAR(px[0], x == 0 ? 255 : 0, c.tolerance);
                EXPECT_NEAR(px[2], x == 0 ? 0 : 255, c.tolerance);
                EXPECT_EQ(px[3], 255);
            }
    }
}

TEST(ImageLoading, HeifIsDecodedThroughItsModule) {
    const Bytes heic = EncodeHeic(TwoColourPicture(64, 32));
    // A missing HEVC encoder fails the test rather than skipping it, so the machine running the
    // tests must have one in its libheif.
    ASSERT_FALSE(heic.empty()) << "libheif has no HEVC encoder here";
    const Loaded l = LoadBytes(heic);
    ASSERT_TRUE(l.ok) << l.err;
    ASSERT_EQ(l.width, 64);
    ASSERT_EQ(l.height, 32);
    // The points lie two pixels in from the border and far from the edge at x = 32, since lossy
    // coding blurs colour there. The slack of 24 covers what loss remains.
    for (int y : {2, 29})
        for (int x : {2, 61}) {
            const uint8_t* px = &l.rgba[size_t(y * 64 + x) * 4];
            EXPECT_NEAR(px[0], x < 32 ? 255 : 0, 24);
            EXPECT_NEAR(px[2], x < 32 ? 0 : 255, 24);
            EXPECT_EQ(px[3], 255);
        }
    // Half a HEIC file is still recognised by its start, so the expected text is the decoding
    // error and not the one for unknown data.
    const Loaded cut = LoadBytes(Bytes(heic.begin(), heic.begin() + long(heic.size() / 2)));
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.err, "could not decode image");
}

TEST(ImageLoading, ExifOrientationTurnsJpegUpright) {
    const Bytes jpeg = EncodeJpeg(TwoColourPicture(16, 8), 95);
    // For each orientation: size, then whether the red half is at the top
    // (for turned pictures) or left (for the others).
    const struct {
        int orientation;
        int width, height;
        // Orientation 6 makes the stored left column the top row, so 16 x 8 turns into 8 x 16 with
        // red on top, while 8 puts that column at the bottom. Orientation 2 mirrors and 3 turns by
        // half a circle; both keep the size and move red to the right.
        bool redFirst;
    } cases[] = {{1, 16, 8, true}, {2, 16, 8, false}, {3, 16, 8, false}, {6, 8, 16, true}, {8, 8, 16, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const Loaded l = LoadBytes(WithExifOrientation(jpeg, c.orientation));
        ASSERT_TRUE(l.ok) << l.err;
        ASSERT_EQ(l.width, c.width);
        ASSERT_EQ(l.height, c.height);
        // Bottom-up rows: the top-left pixel is in the last row.
        const uint8_t* topLeft = &l.rgba[size_t(l.height - 1) * size_t(l.width) * 4];
        // The second sample is the far end along the direction in which the colours change: the
        // top-right pixel for a wide picture, or the bottom-left one, which is the first in
        // memory, for a tall one.
        const uint8_t* other = c.width > c.height ? topLeft + size_t(l.width - 1) * 4 : l.rgba.data();
        // Index 0 is red and 2 is blue. If red comes first, the top-left pixel must be strong in
        // red and the far one strong in blue; otherwise the two swap.
        EXPECT_GT(topLeft[c.redFirst ? 0 : 2], 200);
        EXPECT_GT(other[c.redFirst ? 2 : 0], 200);
    }
}

TEST(ImageLoading, FloatOutputIsLinearAndPremultiplied) {
    const LoadedFloat alpha = LoadFloat(Fixture("alpha.png", EncodePng(AlphaPicture())));
    ASSERT_TRUE(alpha.ok) << alpha.err;
    ASSERT_EQ(alpha.rgb.size(), 12u);
    // Full blue is 1.0 in linear light too, so premultiplying afterwards gives 128 / 255 = 0.502.
    // Doing it the other way round, multiplying first and then linearising, would give about 0.216
    // and fail.
    const float half = 128.0f / 255.0f;
    const std::vector<float> expected = {0, 0, half, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(alpha.rgb[i], expected[i], 1e-4) << i;

    Picture grey{1, 1, {128, 128, 128, 255}};
    const LoadedFloat g = LoadFloat(Fixture("grey.png", EncodePng(grey)));
    ASSERT_TRUE(g.ok) << g.err;
    // The sRGB curve turns 128 / 255 = 0.502 into ((0.502 + 0.055) / 1.055) ^ 2.4 = 0.2158. A
    // loader that skipped the curve would return 0.502.
    EXPECT_NEAR(g.rgb[0], 0.2158, 1e-3);
}

TEST(ImageLoading, SixteenBitPngIsSrgbWithOrWithoutItsColourChunk) {
    // Top pixel sRGB 0.5 opaque; bottom pixel white at half alpha. Without an
    // sRGB chunk the samples were once taken as linear light (too bright).
    for (const bool chunk : {true, false}) {
        SCOPED_TRACE(chunk ? "sRGB chunk" : "no colour chunk");
        const std::string path = Fixture(chunk ? "deep.png" : "deep-plain.png",
                                         EncodePng16(1, 2, {32768, 32768, 32768, 65535, 65535, 65535, 65535, 32768}, chunk));
        const LoadedFloat f = LoadFloat(path);
        ASSERT_TRUE(f.ok) << f.err;
        ASSERT_EQ(f.rgb.size(), 6u);
        EXPECT_NEAR(f.rgb[0], 0.5, 2e-3);      // bottom: white x alpha 0.5
        // top: sRGB 0.5 in linear light (libpng's conversion of 16-bit samples
        // uses a 2.2 power curve, within 0.004 of the sRGB curve)
        EXPECT_NEAR(f.rgb[3], 0.2140, 5e-3);
        const Loaded b = LoadFile(path);
        ASSERT_TRUE(b.ok) << b.err;
        // The byte route keeps the sRGB encoding, so the opaque 32768 becomes 128 and not its
        // linear value. White at half alpha is also 128, but with alpha 128 beside it.
        EXPECT_EQ(b.rgba, (std::vector<uint8_t>{128, 128, 128, 128, 128, 128, 128, 255}));
    }
    // A colour, as a 48-bit file written by another program would hold it.
    const Loaded c = LoadBytes(EncodePng16(1, 1, {10 * 257, 20 * 257, 100 * 257, 65535}, false));
    ASSERT_TRUE(c.ok) << c.err;
    // Multiplying by 257 widens a byte to 16 bits exactly, since 255 x 257 = 65535. Narrowing must
    // therefore give back 10, 20 and 100 with no tolerance, which a rough trip through linear
    // light could miss.
    EXPECT_EQ(c.rgba, (std::vector<uint8_t>{10, 20, 100, 255}));
}

TEST(ImageLoading, FirstPageOfMultiPageTiff) {
    // The pages differ in size, 2 x 1 against 4 x 4, so the dimensions alone reveal which one was
    // loaded.
    const Picture red{2, 1, {255, 0, 0, 255, 255, 0, 0, 255}};
    const Picture second = TwoColourPicture(4, 4);
    const std::string path = Fixture("pages.tif", EncodeTiff({red, second}));
    const LoadedFloat f = LoadFloat(path);
    ASSERT_TRUE(f.ok) << f.err;
    EXPECT_EQ(f.width, 2);
    EXPECT_EQ(f.height, 1);
    // Exact comparison of floats works here because samples 0 and 255 map to precisely 0 and 1.
    EXPECT_EQ(f.rgb, (std::vector<float>{1, 0, 0, 1, 0, 0}));
}

TEST(ImageLoading, HighDynamicRangeValuesSurviveInFloat) {
    // EXR: top row (4, 0.5, 0.25) opaque and a transparent pixel; bottom row
    // (0.18 grey, 2.0 at half alpha, premultiplied as EXR stores it).
    const std::string exr = TempRoot() + "/bright.exr";
    // The data window starts at (3, -2), away from the origin. The loader has to return the 2 x 2
    // window itself, neither padded out nor shifted by the offset.
    WriteExr(exr, 2, 2, {4, 0.5f, 0.25f, 1, 0, 0, 0, 0, 0.18f, 0.18f, 0.18f, 1, 1, 1, 1, 0.5f}, 3, -2);
    const LoadedFloat f = LoadFloat(exr);
    ASSERT_TRUE(f.ok) << f.err;
    ASSERT_EQ(f.width, 2);
    ASSERT_EQ(f.height, 2);
    // The pixel at half alpha is stored as 1, 1, 1 and must stay so: EXR is already premultiplied,
    // and multiplying again would give 0.5. The slack below covers half floats, which cannot hold
    // 0.18 exactly.
    const std::vector<float> expected = {0.18f, 0.18f, 0.18f, 1, 1, 1, 4, 0.5f, 0.25f, 0, 0, 0};
    for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(f.rgb[i], expected[i], 2e-3) << i;
    // The byte check takes bytes 4 to 11, the bottom-right and top-left pixels. For the first,
    // colour has to be divided by alpha before encoding: 1 / 0.5 = 2, clipped to 255, then times
    // 0.5 gives 128.
    const Loaded b = LoadFile(exr);
    ASSERT_TRUE(b.ok) << b.err;
    // Bytes are sRGB-encoded and clipped: 4.0 -> 255, 0.5 -> 188, 0.25 -> 137;
    // 2.0 at half alpha -> 255 x 0.5.
    EXPECT_EQ(std::vector<uint8_t>(b.rgba.begin() + 4, b.rgba.begin() + 12),
              (std::vector<uint8_t>{128, 128, 128, 128, 255, 188, 137, 255}));

    // Radiance: 1 x 2, bright top pixel (RGBE 128 64 32 e131 = 4, 2, 1), black bottom.
    std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 1\n";
    // The explicit lengths are needed because a plain literal would end at its first zero byte,
    // leaving the black pixel out. The shared exponent scales each mantissa by 2 ^ (131 - 136), so
    // 128 / 32 = 4, 64 / 32 = 2 and 32 / 32 = 1.
    hdr += std::string("\x80\x40\x20\x83", 4) + std::string("\0\0\0\0", 4);
    const std::string hdrPath = TempRoot() + "/sky.hdr";
    WriteFile(hdrPath, hdr);
    const LoadedFloat h = LoadFloat(hdrPath);
    ASSERT_TRUE(h.ok) << h.err;
    EXPECT_EQ(h.rgb, (std::vector<float>{0, 0, 0, 4, 2, 1}));
}

TEST(ImageLoading, CapacityOfTheCallersVectorIsReused) {
    std::vector<uint8_t> rgba;
    // The capacity is far above the 16 bytes needed, so a resize cannot reallocate. An unchanged
    // data pointer then proves that the loader wrote into the caller's storage and did not swap in
    // a vector of its own.
    rgba.reserve(1024);
    const uint8_t* before = rgba.data();
    int w = 0, h = 0;
    std::string err;
    ASSERT_TRUE(LoadImageRGBAFromMemory(EncodePng(AlphaPicture()), rgba, w, h, err)) << err;
    EXPECT_EQ(rgba.data(), before);
    EXPECT_EQ(rgba.size(), 16u);
}

TEST(ImageLoading, FailuresNameTheirCause) {
    const Bytes png = EncodePng(TwoColourPicture(64, 64));
    const Bytes jpeg = EncodeJpeg(TwoColourPicture(64, 64), 90);
    const Bytes gif = EncodeGif(AlphaPicture());
    std::mt19937 rng(7);
    Bytes noise(4096);
    for (uint8_t& b : noise) b = uint8_t(rng());
    // Two thirds of a file keeps the header, so the format is recognised and the failure falls in
    // the pixel data. That is what separates "could not decode image" from "not an image this Mac
    // can read".
    auto cut = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + long(b.size() * 2 / 3)); };
    const struct {
        const char* name;
        // A function rather than a string, so that each file is made only when its case runs. It
        // also lets the path with a NUL inside be built with an explicit length, which a plain C
        // string would cut short after the first letter.
        std::function<std::string()> path;
        const char* err;
    } cases[] = {
        {"missing", [] { return TempRoot() + "/nothing-here.png"; }, "not an image this Mac can read"},
        {"folder", [] { return TempRoot(); }, "not an image this Mac can read"},
        {"empty file", [] { return Fixture("empty.png", {}); }, "not an image this Mac can read"},
        {"random bytes", [&] { return Fixture("noise.png", noise); }, "not an image this Mac can read"},
        {"nul in path", [] { return std::string("a\0b.png", 7); }, "bad path"},
        {"truncated png", [&] { return Fixture("cut.png", cut(png)); }, "could not decode image"},
        {"truncated jpeg", [&] { return Fixture("cut.jpg", cut(jpeg)); }, "could not decode image"},
        {"truncated webp", [&] { return Fixture("cut.webp", cut(EncodeWebpLossless(TwoColourPicture(64, 64)))); },
         "could not decode image"},
        {"truncated tiff", [&] { return Fixture("cut.tif", cut(EncodeTiff({TwoColourPicture(64, 64)}))); },
         "could not decode image"},
        {"header only gif", [&] { return Fixture("cut.gif", Bytes(gif.begin(), gif.begin() + 13)); },
         "could not decode image"},
        {"truncated tga", [&] { return Fixture("cut.tga", cut(EncodeTga(TwoColourPicture(64, 64)))); },
         "could not decode image"},
        // Found by fuzzing: 35 bytes that claim a 17992 x 4152 picture.
        {"tga header of a huge picture", [] {
             return Fixture("huge.tga", {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x7e, 0x00, 0x00, 0x00, 0x00, 0x1f,
                                         0x48, 0x46, 0x38, 0x10, 0x08, 0x80, 0x08, 0x00, 0x18, 0x20, 0x00, 0x00,
                                         0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x7f, 0x00});
         },
         "could not decode image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path();
        // Both outputs are tried on the same path and must report the same text, so a caller can
        // rely on the message whichever one it asks for.
        Loaded l = LoadFile(path);
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.err, c.err);
        LoadedFloat f = LoadFloat(path);
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.err, c.err);
    }
    // Empty memory has a message of its own, whereas an empty file on disk is reported above as
    // unreadable.
    const Loaded none = LoadBytes({});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.err, "empty image data");
    const Loaded randomBytes = LoadBytes(noise);
    EXPECT_EQ(randomBytes.err, "not an image this Mac can read");
}

TEST(ImageLoading, JpegWithRecoverableDamageDecodes) {
    // Every viewer shows these pictures; libjpeg only warns. (A file cut
    // short inside its picture still fails: see FailuresNameTheirCause.)
    const Bytes jpeg = EncodeJpeg(TwoColourPicture(16, 8), 95);
    Bytes stray = jpeg;
    // A JPEG ends in a two-byte end marker, so inserting two bytes from the end puts the stray
    // bytes after the picture data and before that marker. The second case below drops the same
    // two bytes.
    stray.insert(stray.end() - 2, {0x00, 0x13, 0x37});
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {{"stray bytes before the end marker", stray}, {"no end marker", Bytes(jpeg.begin(), jpeg.end() - 2)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = LoadBytes(c.bytes);
        ASSERT_TRUE(l.ok) << l.err;
        ASSERT_EQ(l.width, 16);
        // Index 0 is the bottom-left pixel and 15 the last of the bottom row. The picture's rows
        // are alike, so one row is enough to show that the colours survived.
        EXPECT_GT(l.rgba[0], 200);           // red at the left
        EXPECT_GT(l.rgba[15 * 4 + 2], 200);  // blue at the right
    }
}

TEST(ImageLoading, FourColourJpegsBecomeRgb) {
    // Left half cyan ink, right half magenta and yellow (red); 255 = full ink.
    const int w = 16, h = 8;
    Bytes ink(size_t(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &ink[size_t(y * w + x) * 4];
            // Cyan alone absorbs red and should give (0, 255, 255); magenta with yellow leaves
            // red, (255, 0, 0). Black ink is zero throughout, so a loader that missed the
            // inversion of the Adobe files would read it as full and turn both halves black.
            px[0] = x < w / 2 ? 255 : 0, px[1] = px[2] = x < w / 2 ? 0 : 255, px[3] = 0;
        }
    const struct {
        const char* name;
        bool ycck, adobe;
    } cases[] = {{"CMYK, Adobe (inverted)", false, true}, {"YCCK, Adobe (inverted)", true, true}, {"plain CMYK", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = LoadBytes(EncodeCmykJpeg(w, h, ink, c.ycck, c.adobe));
        ASSERT_TRUE(l.ok) << l.err;
        ASSERT_EQ(l.width, w);
        // The samples sit in row 3 at columns 1 and 14, well away from the colour edge at column
        // 8, where compression mixes the halves.
        const uint8_t* left = &l.rgba[size_t(3 * w + 1) * 4];
        const uint8_t* right = &l.rgba[size_t(3 * w + w - 2) * 4];
        EXPECT_NEAR(left[0], 0, 12);
        EXPECT_NEAR(left[1], 255, 12);
        EXPECT_NEAR(left[2], 255, 12);
        EXPECT_NEAR(right[0], 255, 12);
        EXPECT_NEAR(right[1], 0, 12);
        EXPECT_NEAR(right[2], 0, 12);
        EXPECT_EQ(left[3], 255);
    }
}

TEST(ImageLoading, EmbeddedColourProfilesAreHonoured) {
    // The profile swaps red and blue: stored red is meant as blue.
    const Bytes icc = SwappedPrimariesProfile();
    const Picture red{2, 1, {255, 0, 0, 255, 255, 0, 0, 255}};
    // Encoded before the loop but checked only after it, so a libheif without an HEVC encoder does
    // not keep the other formats from being tested.
    const Bytes heic = EncodeHeic(TwoColourPicture(16, 16), icc);
    const struct {
        const char* name;
        Bytes bytes;
        int tolerance;
    } cases[] = {
        {"png", EncodePngWithProfile(red, icc), 1},
        {"jpeg", EncodeJpegWithProfile(red, icc), 6},
        {"tiff", EncodeTiffPage({2, 1, 3, 8, 1, 1, 1, {255, 0, 0, 255, 0, 0}, icc}), 1},
        {"webp", EncodeWebpWithProfile(red, icc), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Fixture(std::string("profile.") + c.name, c.bytes);
        const Loaded l = LoadFile(path);
        ASSERT_TRUE(l.ok) << l.err;
        // Stored red has to come out as blue. Ignoring the profile would leave 255 in the first
        // channel and 0 in the third, far outside even JPEG's slack.
        EXPECT_NEAR(l.rgba[0], 0, c.tolerance);
        EXPECT_NEAR(l.rgba[2], 255, c.tolerance);
        // The float route is checked on the same file, since honouring the profile in bytes alone
        // would make the two outputs disagree on colour.
        const LoadedFloat f = LoadFloat(path);
        ASSERT_TRUE(f.ok) << f.err;
        EXPECT_NEAR(f.rgb[0], 0.0, 0.02);
        EXPECT_NEAR(f.rgb[2], 1.0, 0.02);
    }
    ASSERT_FALSE(heic.empty()) << "libheif has no HEVC encoder here";
    const Loaded h = LoadBytes(heic);
    ASSERT_TRUE(h.ok) << h.err;
    // Row 8, column 2 lies inside the stored red half, clear of the edge at column 8 and of the
    // picture's border.
    const uint8_t* left = &h.rgba[size_t(8 * 16 + 2) * 4];
    EXPECT_LT(left[0], 40);   // stored red, shown blue
    EXPECT_GT(left[2], 200);
}

TEST(ImageLoading, DeepHeifKeepsItsPrecisionAndItsWideGamut) {
    // Grey 10/1023 (between two 8-bit steps) and Display P3 red, which lies
    // outside sRGB: in linear sRGB its red exceeds 1 and its green is below 0.
    const int w = 8, h = 8;
    std::vector<uint16_t> grey(size_t(w * h * 3), 10);
    std::vector<uint16_t> red(size_t(w * h * 3), 0);
    for (size_t i = 0; i < red.size(); i += 3) red[i] = 1023;
    const Bytes greyHeic = EncodeHeic10(w, h, grey, 1);
    // In ITU-T H.273, primaries 12 are those of Display P3 and 1 those of BT.709, which sRGB
    // shares. The same full red sample therefore means a more saturated colour here than it would
    // in the grey file.
    const Bytes redHeic = EncodeHeic10(w, h, red, 12);
    ASSERT_FALSE(greyHeic.empty() || redHeic.empty()) << "libheif cannot encode 10-bit HEVC here";
    const LoadedFloat g = LoadFloat(Fixture("grey10.heic", greyHeic));
    ASSERT_TRUE(g.ok) << g.err;
    // 10 / 1023 = 0.0098 lies on the straight part of the sRGB curve, where linear light is the
    // value divided by 12.92. Passing through 8 bits would round 2.49 to 2 and land about 20
    // percent low, against the 2 percent allowed below.
    const float expected = 10.0f / 1023.0f / 12.92f;  // 8 bits would give 2/255/12.92
    EXPECT_NEAR(g.rgb[0], expected, expected * 0.02f);
    const LoadedFloat r = LoadFloat(Fixture("p3red.heic", redHeic));
    ASSERT_TRUE(r.ok) << r.err;
    // Clamping to sRGB's gamut would return (1, 0, 0), which misses all three of these ranges.
    // Out-of-range values must therefore pass through, negative ones included.
    EXPECT_NEAR(r.rgb[0], 1.2249, 0.02);
    EXPECT_NEAR(r.rgb[1], -0.0420, 0.01);
    EXPECT_NEAR(r.rgb[2], -0.0197, 0.01);
}

TEST(ImageLoading, TiffTurningOrientationsSwapTheSides) {
    // Stored 4 x 2, red left and blue right; for each orientation whether red
    // ends up at the top of the upright 2 x 4 picture.
    const Picture p = TwoColourPicture(4, 2);
    Bytes rgb;
    // Drops the alpha byte of each pixel, because the page below is declared with three samples
    // and its data must have exactly that layout.
    for (size_t i = 0; i < p.rgba.size(); i += 4) rgb.insert(rgb.end(), p.rgba.begin() + long(i), p.rgba.begin() + long(i) + 3);
    const struct {
        int orientation;
        // In orientations 5 and 6 the stored left column is the top of the upright picture, so red
        // ends up there. In 7 and 8 that column is the bottom.
        bool redOnTop;
    } cases[] = {{5, true}, {6, true}, {7, false}, {8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const Loaded l = LoadBytes(EncodeTiffPage({4, 2, 3, 8, 1, 1, c.orientation, rgb, {}}));
        ASSERT_TRUE(l.ok) << l.err;
        ASSERT_EQ(l.width, 2);
        ASSERT_EQ(l.height, 4);
        const uint8_t* top = &l.rgba[size_t(3 * 2) * 4];  // bottom-up: the last row is the top
        const uint8_t* bottom = l.rgba.data();
        // The page is stored uncompressed, so 0 and 255 must return exactly. Checking the red
        // channel at both ends also catches a picture that is red throughout.
        EXPECT_EQ(top[0], c.redOnTop ? 255 : 0);
        EXPECT_EQ(bottom[0], c.redOnTop ? 0 : 255);
    }
}

TEST(ImageLoading, DeepTiffsKeepTheirRangeAndPrecision) {
    // One opaque pixel (2.0, 0.5, 0.25) of linear light in float samples; and
    // in 16-bit integers the sRGB-encoded sample 300/65535, which 8 bits
    // cannot hold (it would come back as 1/255).
    auto floats = [](const std::vector<float>& v) {
        // The samples are copied as they lie in memory, which is the native byte order that
        // TiffPage asks for.
        Bytes b(v.size() * 4);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    auto halves = [](const std::vector<float>& v) {
        Bytes b;
        for (float f : v) {
            const uint16_t h = FloatToHalf(f);
            // Low byte first, which equals native order on a little-endian machine; this helper
            // relies on that.
            b.push_back(uint8_t(h)), b.push_back(uint8_t(h >> 8));
        }
        return b;
    };
    const std::vector<float> bright = {2.0f, 0.5f, 0.25f};
    const uint16_t deep[3] = {300, 32768, 65535};
    Bytes deepBytes(6);
    std::memcpy(deepBytes.data(), deep, 6);
    // 300 / 65535 = 0.0046 is on the straight part of the sRGB curve, so it becomes about
    // 0.000354. Rounded to 8 bits first, it would be 1 / 255 and come back as 0.000304.
    const float dim = 300.0f / 65535.0f / 12.92f;
    const struct {
        const char* name;
        TiffPage page;
        std::vector<float> linear;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"32-bit float", {1, 1, 3, 32, 3, 1, 1, floats(bright), {}}, {2.0f, 0.5f, 0.25f}, {255, 188, 137, 255}},
        {"16-bit half float", {1, 1, 3, 16, 3, 1, 1, halves(bright), {}}, {2.0f, 0.5f, 0.25f}, {255, 188, 137, 255}},
        {"16-bit integer, LZW", {1, 1, 3, 16, 1, 5, 1, deepBytes, {}}, {dim, 0.2140f, 1.0f}, {1, 128, 255, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file name. This works because both loads of a case finish before the
        // next case writes its own page there.
        const std::string path = Fixture("deep.tif", EncodeTiffPage(c.page));
        const LoadedFloat f = LoadFloat(path);
        ASSERT_TRUE(f.ok) << f.err;
        ASSERT_EQ(f.rgb.size(), 3u);
        // The slack scales with the value, so the dim sample is held to about 0.0000017 and a loss
        // to 8 bits, some 0.00005 off, is caught. The small constant keeps the range from
        // shrinking below float rounding.
        for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(f.rgb[i], c.linear[i], c.linear[i] * 2e-3f + 1e-6f) << i;
        const Loaded b = LoadFile(path);
        ASSERT_TRUE(b.ok) << b.err;
        // The byte output has no room for 2.0, so it clips to 255, while 0.5 and 0.25 are
        // sRGB-encoded to 188 and 137. The integer page is already encoded and is only narrowed.
        for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(b.rgba[i], c.bytes[i], 1) << i;
    }
}

TEST(ImageLoading, TiffsCompressedBeyondLzwsReachDecode) {
    // A flat picture squeezes far below 1/4096 of its size with Zstandard
    // and LZMA.
    const int w = 2048, h = 2048;
    Bytes rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 100, rgb[i + 2] = 50;
    for (const int compression : {50000 /* ZSTD */, 34925 /* LZMA */}) {
        SCOPED_TRACE(compression);
        const Bytes tiff = EncodeTiffPage({w, h, 3, 8, 1, compression, 1, rgb, {}});
        // Checks the premise of the test: 2048 x 2048 x 3 is 12582912 bytes, so the file must be
        // smaller than 3072 bytes. Without this, a weaker compression would let the test pass
        // without trying the extreme ratio.
        ASSERT_LT(tiff.size() * 4096, rgb.size());
        const Loaded l = LoadBytes(tiff);
        ASSERT_TRUE(l.ok) << l.err;
        ASSERT_EQ(l.width, w);
        // The last four bytes are the top-right pixel, the end of the last row in memory. Finding
        // the right colour there shows that the decode ran through to the end of the buffer.
        EXPECT_EQ(std::vector<uint8_t>(l.rgba.end() - 4, l.rgba.end()), (std::vector<uint8_t>{200, 100, 50, 255}));
    }
}

TEST(ImageLoading, AnimatedWebpGivesItsFirstFrame) {
    const Picture red{2, 2, {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255}};
    const Picture blue{2, 2, {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255}};
    const Loaded l = LoadBytes(EncodeAnimatedWebp({red, blue}));
    ASSERT_TRUE(l.ok) << l.err;
    ASSERT_EQ(l.width, 2);
    // The frame is one opaque colour, so flipping and premultiplying leave it as it was and it can
    // be compared directly. The second frame is blue, so a wrong frame or a blend would show.
    EXPECT_EQ(l.rgba, red.rgba);
}

TEST(ImageLoading, PixelLimitAppliesToEveryFormatAndBothOutputs) {
    // The limit outlasts this test, so the value found here is kept and set again at the end;
    // otherwise later tests would load under a limit of 128 pixels.
    const uint64_t before = ImageMaxPixels();
    EXPECT_EQ(before, uint64_t(1) << 28);
    EXPECT_FALSE(SetImageMaxPixels(0));
    // Zero and anything above 2 ^ 31 are refused, and a refused call must leave the limit as it
    // was, which the next line checks.
    EXPECT_FALSE(SetImageMaxPixels((uint64_t(1) << 31) + 1));
    EXPECT_EQ(ImageMaxPixels(), before);
    const std::string exr = TempRoot() + "/limit.exr";
    WriteExr(exr, 16, 8, std::vector<float>(16 * 8 * 4, 0.5f), 0, 0);
    const Picture p = TwoColourPicture(16, 8);
    const std::string paths[] = {Fixture("limit.png", EncodePng(p)), Fixture("limit.jpg", EncodeJpeg(p, 90)),
                                 Fixture("limit.tif", EncodeTiff({p})), Fixture("limit.webp", EncodeWebpLossless(p)),
                                 Fixture("limit.bmp", EncodeBmp(p)), Fixture("limit.psd", EncodePsd(p, 16)), exr};
    // The pictures have 16 x 8 = 128 pixels, so 127 is one too few and 128 just enough. Together
    // the two loops pin the limit as inclusive.
    ASSERT_TRUE(SetImageMaxPixels(127));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(LoadFile(path).err, "could not decode image");
        // The float route is checked separately, so neither output can get round the limit.
        EXPECT_EQ(LoadFloat(path).err, "could not decode image");
    }
    ASSERT_TRUE(SetImageMaxPixels(128));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(LoadFile(path).ok);
        EXPECT_TRUE(LoadFloat(path).ok);
    }
    ASSERT_TRUE(SetImageMaxPixels(before));
}

// Headers found by fuzzing that claim far more pixels than their few bytes can
// hold: refused before the reader fills a huge picture with what is missing
// (which took seconds and hundreds of megabytes, ending in the same error).
TEST(ImageLoading, HeadersClaimingMorePixelsThanTheDataHoldsAreRefusedAtOnce) {
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"run-length TGA of 20 bytes claiming 21024 x 8265",
         {0x00, 0x00, 0x0a, 0x00, 0x00, 0x30, 0x20, 0x52, 0x49, 0x04, 0x00, 0x30,
          0x20, 0x52, 0x49, 0x20, 0x18, 0x18, 0x00, 0x00}},
        {"BMP of 68 bytes claiming 520 x 65531",
         {0x42, 0x4d, 0xf6, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x1f, 0x36, 0x00,
          0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0xfb, 0xff,
          0x00, 0x00, 0x01, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00,
          0xff, 0x00, 0xff, 0x4d, 0xf6, 0x00, 0x00, 0x00}},
        {"GIF of 43 bytes claiming a screen of 8962 x 21055",
         {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x23, 0x3f, 0x52, 0x41, 0x44,
          0x49, 0x41, 0x4e, 0x43, 0x00, 0x00, 0x0a, 0x00, 0x29, 0x57, 0x45, 0x50,
          0x0b, 0x00, 0x04, 0x00, 0x02, 0x45, 0x00, 0x01, 0x00, 0x18, 0x61, 0x7f,
          0x00, 0x00, 0x10, 0x61, 0x00, 0x00, 0x20}},
        {"PackBits TIFF of 388 bytes claiming 8 x 2097160",
         {0x49, 0x49, 0x2a, 0x00, 0xd6, 0x00, 0x00, 0x00, 0xfe, 0x00, 0x00, 0xff,
          0xfe, 0x00, 0x03, 0xff, 0x00, 0xff, 0xff, 0xfe, 0x00, 0xff, 0xff, 0x02,
          0x00, 0xff, 0x00, 0xfc, 0xff, 0xfe, 0x00, 0x07, 0xff, 0x00, 0x00, 0xff,
          0x00, 0xff, 0x00, 0x00, 0xfe, 0xff, 0xff, 0x00, 0x04, 0xff, 0x00, 0xff,
          0x00, 0x00, 0xfe, 0xff, 0xfd, 0x00, 0xfe, 0xff, 0x03, 0x00, 0xff, 0x00,
          0x9a, 0xfe, 0xff, 0xff, 0x00, 0x02, 0xff, 0x00, 0xff, 0xfc, 0x00, 0xfd,
          0x00, 0xfe, 0xff, 0x03, 0x00, 0xff, 0x00, 0x00, 0xfe, 0xff, 0xff, 0x00,
          0x02, 0xff, 0x00, 0xff, 0xfc, 0x00, 0xfd, 0x00, 0xfe, 0xff, 0x03, 0x00,
          0xff, 0x00, 0x00, 0xfe, 0xff, 0xff, 0x00, 0x02, 0xff, 0x00, 0xff, 0xfc,
          0x27, 0xfd, 0x00, 0xfe, 0xff, 0x03, 0x00, 0xff, 0x00, 0x00, 0xfe, 0xff,
          0xff, 0x00, 0x02, 0xff, 0x00, 0xff, 0xfc, 0x00, 0x17, 0xff, 0x00, 0x00,
          0xff, 0xc0, 0x00, 0x7f, 0xff, 0x00, 0x00, 0xff, 0x40, 0x00, 0xff, 0xff,
          0x00, 0x3f, 0xff, 0x80, 0x00, 0xff, 0xff, 0x00, 0xbf, 0x17, 0xff, 0x00,
          0x00, 0xff, 0xc0, 0x00, 0x7f, 0xff, 0x00, 0x00, 0xff, 0x40, 0x00, 0xff,
          0xff, 0x00, 0x3f, 0xff, 0x80, 0x00, 0xff, 0xff, 0x00, 0xbf, 0x08, 0x00,
          0x08, 0x00, 0x08, 0x00, 0x48, 0xe8, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
          0x48, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x4c, 0x61, 0x76, 0x63,
          0x35, 0x39, 0x2e, 0x33, 0x37, 0x2e, 0x31, 0x30, 0x30, 0x00, 0x0e, 0x00,
          0xfe, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
          0x01, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x20, 0x00,
          0x02, 0x01, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0xb2, 0x00, 0x00, 0x00,
          0x03, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x80, 0x00, 0x00,
          0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
          0x11, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
          0x15, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
          0x16, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x47, 0x01, 0x00, 0x00,
          0x17, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xaa, 0x00, 0xfc, 0x00,
          0xfd, 0x00, 0xfe, 0xff, 0x03, 0x00, 0xff, 0x00, 0x00, 0xfe, 0xff, 0xff,
          0x00, 0x02, 0xff, 0x00, 0xff, 0xfc, 0x00, 0xfd, 0xc0, 0x00, 0x00, 0x00,
          0x28, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
          0xd7, 0x01, 0x02, 0x00, 0x0e, 0x41, 0x00, 0x00, 0xc8, 0x00, 0x00, 0x00,
          0xfe, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::os::DecodedImage out;
        std::string err;
        // DecodeImage is called directly because its text tells a truncation from other failures,
        // where the loaders only say "could not decode image". The claimed sizes are all below the
        // default limit of 2 ^ 28 pixels, so that limit alone would not turn these files away.
        EXPECT_FALSE(Platform::os::DecodeImage(c.bytes.data(), c.bytes.size(), Platform::os::ImageTarget::Rgba8, out, err));
        EXPECT_EQ("image data truncated", err);
    }
}

// Small real files whose headers were changed to claim 16384 x 16384 (or, for
// the BMP, a compression the reader does not know): each cost seconds and a
// gigabyte, and the PSD and BMP came back as blank pictures.
TEST(ImageLoading, SmallFilesClaimingHugePicturesAreRefusedBeforeDecoding) {
    auto be32 = [](Bytes& b, size_t at, uint32_t v) {
        // Most significant byte first, as PNG and PSD store numbers: 16384 is written as 0x00,
        // 0x00, 0x40, 0x00.
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    Bytes png = EncodePng(TwoColourPicture(4, 4));
    // A PNG's width follows 8 bytes of signature, 4 of chunk length and 4 of chunk type, hence
    // offset 16, with the height at 20. 16384 x 16384 is exactly 2 ^ 28, which the inclusive
    // default limit still admits.
    be32(png, 16, 16384), be32(png, 20, 16384);
    // The checksum covers the 4-byte chunk type and 13 bytes of data, 17 bytes from offset 12. It
    // must be computed after the new size is in place, or libpng would reject the header for a bad
    // checksum and the size check would not be reached.
    be32(png, 29, uint32_t(crc32(0, png.data() + 12, 17)));
    Bytes jpeg = EncodeJpeg(TwoColourPicture(16, 16), 90);
    // Looks for the baseline frame header, which starts with 0xFF 0xC0, beginning after the
    // two-byte start marker. Two bytes of marker, two of length and one of precision put the
    // height at +5 and the width at +7. The bound keeps at + 8 inside the file.
    for (size_t at = 2; at + 9 < jpeg.size(); ++at)
        if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
            jpeg[at + 5] = 0x40, jpeg[at + 6] = 0x00, jpeg[at + 7] = 0x40, jpeg[at + 8] = 0x00;
            break;
        }
    Bytes psd = EncodePsd(TwoColourPicture(2, 2), 8);
    // The PSD header has 4 bytes of signature, 2 of version, 6 reserved and 2 for the channel
    // count, so the height is at 14 and the width at 18.
    be32(psd, 14, 16384), be32(psd, 18, 16384);
    Bytes bmp = EncodeBmp(TwoColourPicture(2, 2));
    // BMP is little-endian, so the lowest byte goes first. Offset 30 is the 14-byte file header
    // plus 16 bytes into the info header.
    for (int i = 0; i < 4; ++i) bmp[30 + size_t(i)] = uint8_t(0x80000005u >> (8 * i));  // compression
    // The header is complete and valid as text, but only 64 bytes follow it, far too few for the
    // claimed picture.
    const std::string hdrText = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 16384 +X 16384\n" + std::string(64, '\x01');
    const Bytes hdr(hdrText.begin(), hdrText.end());
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {{"png", png}, {"jpeg", jpeg}, {"psd", psd}, {"bmp with an unknown compression", bmp}, {"hdr", hdr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::os::DecodedImage out;
        std::string err;
        EXPECT_FALSE(Platform::os::DecodeImage(c.bytes.data(), c.bytes.size(), Platform::os::ImageTarget::Rgba8, out, err));
        EXPECT_EQ("image data truncated", err);
        // The same bytes through the loader give its general text, which shows that the detailed
        // reason stays below that layer.
        EXPECT_EQ(LoadBytes(c.bytes).err, "could not decode image");
    }
}

// Found by fuzzing: 152 bytes of WebP that claim 16383 x 16383. The decode
// fails without touching a picture's worth of memory (a gigabyte used to be
// cleared for it first, which took seconds).
TEST(ImageLoading, AWebpClaimingAHugePictureFailsWithoutTouchingIt) {
    const Bytes bytes = {
        0x52, 0x49, 0x46, 0x46, 0x90, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50,
        0x56, 0x50, 0x38, 0x20, 0x84, 0x00, 0x00, 0x00, 0x90, 0x02, 0x00, 0x9d,
        0x01, 0x2a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x41,
        0xfb, 0xef, 0xf9, 0xb7, 0x30, 0x00, 0x00, 0x00, 0xa9, 0xd1, 0xff, 0xfc,
        0xa0, 0x70, 0xff, 0x49, 0xf4, 0x1f, 0x95, 0x0f, 0xe4, 0x3d, 0xf1, 0x43,
        0xd6, 0xdd, 0xcf, 0xf9, 0xa1, 0x9f, 0x48, 0x00, 0x00};
    rusage before{}, after{};
    // ru_maxrss is the peak of resident memory, not the current use, so memory that the decoder
    // touches and frees before returning still counts. The first reading is taken right before the
    // call to leave out what the test itself has set up.
    getrusage(RUSAGE_SELF, &before);
    Platform::os::DecodedImage out;
    std::string err;
    EXPECT_FALSE(Platform::os::DecodeImage(bytes.data(), bytes.size(), Platform::os::ImageTarget::Rgba8, out, err));
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024); // KiB
}

} // namespace
} // namespace Platform::test
