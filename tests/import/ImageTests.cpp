#include "platform/import/Import.h"
#include "platform/os/image/ImageDecoder.h"
#include "tests/import/ImageFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

namespace Platform::test {
namespace {

struct Loaded {
    bool ok = false;
    std::vector<uint8_t> rgba;
    int width = 0, height = 0;
    std::string err;
};

Loaded LoadFile(const std::string& path) {
    Loaded l;
    l.ok = LoadImageRGBA(path, l.rgba, l.width, l.height, l.err);
    return l;
}

Loaded LoadBytes(const Bytes& bytes) {
    Loaded l;
    l.ok = LoadImageRGBAFromMemory(bytes, l.rgba, l.width, l.height, l.err);
    return l;
}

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

std::string Fixture(const std::string& name, const Bytes& bytes) {
    const std::string path = TempRoot() + "/" + name;
    WriteBytes(path, bytes);
    return path;
}

// Premultiplied bottom-up rows of AlphaPicture: half-transparent blue and
// white, then red and the transparent pixel as zeros.
const std::vector<uint8_t> kAlphaExpected = {0, 0, 128, 128, 255, 255, 255, 255, 255, 0, 0, 255, 0, 0, 0, 0};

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
        ASSERT_TRUE(file.ok) << file.err;
        EXPECT_TRUE(file.err.empty());
        ASSERT_EQ(file.width, 2);
        ASSERT_EQ(file.height, 2);
        ASSERT_EQ(file.rgba.size(), 16u);
        for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(file.rgba[i], kAlphaExpected[i], 1) << "byte " << i;
        const Loaded memory = LoadBytes(c.bytes);
        ASSERT_TRUE(memory.ok) << memory.err;
        EXPECT_EQ(memory.rgba, file.rgba);
    }
}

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
    ASSERT_FALSE(heic.empty()) << "libheif has no HEVC encoder here";
    const Loaded l = LoadBytes(heic);
    ASSERT_TRUE(l.ok) << l.err;
    ASSERT_EQ(l.width, 64);
    ASSERT_EQ(l.height, 32);
    for (int y : {2, 29})
        for (int x : {2, 61}) {
            const uint8_t* px = &l.rgba[size_t(y * 64 + x) * 4];
            EXPECT_NEAR(px[0], x < 32 ? 255 : 0, 24);
            EXPECT_NEAR(px[2], x < 32 ? 0 : 255, 24);
            EXPECT_EQ(px[3], 255);
        }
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
        const uint8_t* other = c.width > c.height ? topLeft + size_t(l.width - 1) * 4 : l.rgba.data();
        EXPECT_GT(topLeft[c.redFirst ? 0 : 2], 200);
        EXPECT_GT(other[c.redFirst ? 2 : 0], 200);
    }
}

TEST(ImageLoading, FloatOutputIsLinearAndPremultiplied) {
    const LoadedFloat alpha = LoadFloat(Fixture("alpha.png", EncodePng(AlphaPicture())));
    ASSERT_TRUE(alpha.ok) << alpha.err;
    ASSERT_EQ(alpha.rgb.size(), 12u);
    const float half = 128.0f / 255.0f;
    const std::vector<float> expected = {0, 0, half, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(alpha.rgb[i], expected[i], 1e-4) << i;

    Picture grey{1, 1, {128, 128, 128, 255}};
    const LoadedFloat g = LoadFloat(Fixture("grey.png", EncodePng(grey)));
    ASSERT_TRUE(g.ok) << g.err;
    EXPECT_NEAR(g.rgb[0], 0.2158, 1e-3);
}

TEST(ImageLoading, SixteenBitPngKeepsPrecisionInFloatAndRoundsForBytes) {
    // Top pixel sRGB 0.5 opaque; bottom pixel white at half alpha.
    const std::string path = Fixture("deep.png", EncodePng16(1, 2, {32768, 32768, 32768, 65535, 65535, 65535, 65535, 32768}));
    const LoadedFloat f = LoadFloat(path);
    ASSERT_TRUE(f.ok) << f.err;
    ASSERT_EQ(f.rgb.size(), 6u);
    EXPECT_NEAR(f.rgb[0], 0.5, 2e-3);      // bottom: white x alpha 0.5
    // top: sRGB 0.5 in linear light (libpng's conversion of 16-bit samples
    // uses a 2.2 power curve, within 0.004 of the sRGB curve)
    EXPECT_NEAR(f.rgb[3], 0.2140, 5e-3);
    const Loaded b = LoadFile(path);
    ASSERT_TRUE(b.ok) << b.err;
    EXPECT_EQ(b.rgba, (std::vector<uint8_t>{128, 128, 128, 128, 128, 128, 128, 255}));
}

TEST(ImageLoading, FirstPageOfMultiPageTiff) {
    const Picture red{2, 1, {255, 0, 0, 255, 255, 0, 0, 255}};
    const Picture second = TwoColourPicture(4, 4);
    const std::string path = Fixture("pages.tif", EncodeTiff({red, second}));
    const LoadedFloat f = LoadFloat(path);
    ASSERT_TRUE(f.ok) << f.err;
    EXPECT_EQ(f.width, 2);
    EXPECT_EQ(f.height, 1);
    EXPECT_EQ(f.rgb, (std::vector<float>{1, 0, 0, 1, 0, 0}));
}

TEST(ImageLoading, HighDynamicRangeValuesSurviveInFloat) {
    // EXR: top row (4, 0.5, 0.25) opaque and a transparent pixel; bottom row
    // (0.18 grey, 2.0 at half alpha, premultiplied as EXR stores it).
    const std::string exr = TempRoot() + "/bright.exr";
    WriteExr(exr, 2, 2, {4, 0.5f, 0.25f, 1, 0, 0, 0, 0, 0.18f, 0.18f, 0.18f, 1, 1, 1, 1, 0.5f}, 3, -2);
    const LoadedFloat f = LoadFloat(exr);
    ASSERT_TRUE(f.ok) << f.err;
    ASSERT_EQ(f.width, 2);
    ASSERT_EQ(f.height, 2);
    const std::vector<float> expected = {0.18f, 0.18f, 0.18f, 1, 1, 1, 4, 0.5f, 0.25f, 0, 0, 0};
    for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(f.rgb[i], expected[i], 2e-3) << i;
    const Loaded b = LoadFile(exr);
    ASSERT_TRUE(b.ok) << b.err;
    // Bytes are sRGB-encoded and clipped: 4.0 -> 255, 0.5 -> 188, 0.25 -> 137;
    // 2.0 at half alpha -> 255 x 0.5.
    EXPECT_EQ(std::vector<uint8_t>(b.rgba.begin() + 4, b.rgba.begin() + 12),
              (std::vector<uint8_t>{128, 128, 128, 128, 255, 188, 137, 255}));

    // Radiance: 1 x 2, bright top pixel (RGBE 128 64 32 e131 = 4, 2, 1), black bottom.
    std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 1\n";
    hdr += std::string("\x80\x40\x20\x83", 4) + std::string("\0\0\0\0", 4);
    const std::string hdrPath = TempRoot() + "/sky.hdr";
    WriteFile(hdrPath, hdr);
    const LoadedFloat h = LoadFloat(hdrPath);
    ASSERT_TRUE(h.ok) << h.err;
    EXPECT_EQ(h.rgb, (std::vector<float>{0, 0, 0, 4, 2, 1}));
}

TEST(ImageLoading, CapacityOfTheCallersVectorIsReused) {
    std::vector<uint8_t> rgba;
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
    auto cut = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + long(b.size() * 2 / 3)); };
    const struct {
        const char* name;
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
        Loaded l = LoadFile(path);
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.err, c.err);
        LoadedFloat f = LoadFloat(path);
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.err, c.err);
    }
    const Loaded none = LoadBytes({});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.err, "empty image data");
    const Loaded randomBytes = LoadBytes(noise);
    EXPECT_EQ(randomBytes.err, "not an image this Mac can read");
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
        EXPECT_FALSE(Platform::os::DecodeImage(c.bytes.data(), c.bytes.size(), Platform::os::ImageTarget::Rgba8, out, err));
        EXPECT_EQ("image data truncated", err);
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
    getrusage(RUSAGE_SELF, &before);
    Platform::os::DecodedImage out;
    std::string err;
    EXPECT_FALSE(Platform::os::DecodeImage(bytes.data(), bytes.size(), Platform::os::ImageTarget::Rgba8, out, err));
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024); // KiB
}

} // namespace
} // namespace Platform::test
