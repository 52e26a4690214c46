#include "platform/import/Import.h"
#include "platform/import/ImportInternal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace Platform::test {
namespace {

// The settings folder of this test process, where the model file is looked for.
std::string ModelDestination() {
    const std::string folder = std::string(std::getenv("XDG_DATA_HOME")) + "/Morvanta";
    std::filesystem::create_directories(folder);
    return folder + "/" + kMattingModelFileName;
}

void InstallModel() {
    std::filesystem::copy_file(MORVANTA_MATTING_TEST_MODEL, ModelDestination(),
                               std::filesystem::copy_options::overwrite_existing);
}

// Every test starts and ends without a model file, so that none sees another's.
class Matting : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::remove(ModelDestination()); }
    void TearDown() override { std::filesystem::remove(ModelDestination()); }
};

// Bottom-up RGBA of `width` x `height` where fill(x, yFromTop) gives the colour.
template <typename Fill>
std::vector<uint8_t> Picture(int width, int height, Fill fill) {
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &rgba[(size_t(height - 1 - y) * size_t(width) + size_t(x)) * 4];
            const uint32_t c = fill(x, y);
            px[0] = uint8_t(c >> 16), px[1] = uint8_t(c >> 8), px[2] = uint8_t(c), px[3] = 255;
        }
    return rgba;
}

TEST_F(Matting, BadImagesAreRefusedWithoutTouchingTheMask) {
    const struct {
        int width, height;
        size_t bytes;
    } cases[] = {{0, 4, 16}, {4, 0, 16}, {-2, -2, 16}, {4, 4, 63}, {65536, 65536, 64}, {1 << 30, 8, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " with " << c.bytes << " bytes");
        std::vector<uint8_t> mask = {42};
        std::string err;
        EXPECT_FALSE(SubjectMask(std::vector<uint8_t>(c.bytes, 255), c.width, c.height, MattingMode::Subject, mask, err));
        EXPECT_EQ(err, "bad image");
        EXPECT_EQ(mask, std::vector<uint8_t>{42});
    }
}

TEST_F(Matting, MaskScalingRepeatsLastRowAndColumnAndFlipsRows) {
    // Masks are top row first; results bottom row first.
    const struct {
        std::vector<uint8_t> mask;
        int mw, mh, width, height;
        std::vector<uint8_t> expected;
    } cases[] = {
        // Half size: each mask pixel covers 2 x 2.
        {{1, 2, 3, 4}, 2, 2, 4, 4, {3, 3, 4, 4, 3, 3, 4, 4, 1, 1, 2, 2, 1, 1, 2, 2}},
        // 2 x 2 onto 3 x 3: rows/columns 0, 0, 1 (integer arithmetic).
        {{1, 2, 3, 4}, 2, 2, 3, 3, {3, 3, 4, 1, 1, 2, 1, 1, 2}},
        // A larger mask is sampled down.
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, 3, 1, 2, {4, 1}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        import::ScaleMaskBottomUp(c.mask.data(), c.mw, c.mh, size_t(c.mw), c.width, c.height, out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(Matting, ModelFileReplacesTheBuiltInBackEnd) {
    EXPECT_NE(MattingBackend().find("GrabCut"), std::string::npos);
    InstallModel();
    EXPECT_NE(MattingBackend().find("ONNX"), std::string::npos);
    EXPECT_EQ(MattingModeNames(), (std::vector<std::string>{"Subject", "Person"}));

    // Red in the top-left quadrant only; the model's mask is its red channel
    // at half resolution.
    const int w = 40, h = 20;
    const auto rgba = Picture(w, h, [](int x, int y) { return x < 20 && y < 10 ? 0xFF0000u : 0x0000FFu; });
    std::vector<uint8_t> mask;
    std::string err = "stale";
    ASSERT_TRUE(SubjectMask(rgba, w, h, MattingMode::Subject, mask, err)) << err;
    EXPECT_TRUE(err.empty());
    ASSERT_EQ(mask.size(), size_t(w * h));
    // Away from the quadrant's edges (the network sees a smoothly resized picture).
    auto at = [&](int x, int yFromTop) { return mask[size_t(h - 1 - yFromTop) * w + size_t(x)]; };
    EXPECT_EQ(mask[0], 0);  // the first byte is the bottom-left pixel
    EXPECT_EQ(at(0, 0), 255);
    EXPECT_EQ(at(5, 5), 255);
    EXPECT_EQ(at(30, 5), 0);
    EXPECT_EQ(at(5, 15), 0);
    EXPECT_EQ(at(w - 1, 0), 0);

    std::vector<uint8_t> one;
    ASSERT_TRUE(SubjectMask({255, 0, 0, 255}, 1, 1, MattingMode::Person, one, err)) << err;
    EXPECT_EQ(one, std::vector<uint8_t>{255});

    // Nothing red: nothing found, named after the mode; 7 counts as Person.
    const auto blue = Picture(8, 8, [](int, int) { return 0x0000FFu; });
    EXPECT_FALSE(SubjectMask(blue, 8, 8, MattingMode::Subject, mask, err));
    EXPECT_EQ(err, "no subject found in this image");
    EXPECT_FALSE(SubjectMask(blue, 8, 8, static_cast<MattingMode>(7), mask, err));
    EXPECT_EQ(err, "no person found in this image");
}

TEST_F(Matting, DamagedModelFileLeavesTheBuiltInMethodInChargeWithAWarning) {
    WriteFile(ModelDestination(), "not a network");
    ::testing::internal::CaptureStderr();
    EXPECT_NE(MattingBackend().find("GrabCut"), std::string::npos);
    std::vector<uint8_t> mask;
    std::string err;
    const bool ok = SubjectMask({255, 0, 0, 255}, 1, 1, MattingMode::Subject, mask, err);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << err;
    EXPECT_EQ(mask, std::vector<uint8_t>{255});
    EXPECT_NE(warnings.find("[matting] "), std::string::npos) << warnings;
    EXPECT_NE(warnings.find(kMattingModelFileName), std::string::npos) << warnings;
    // Said once for this version of the file, not on every call.
    EXPECT_EQ(warnings.find("[matting] ", warnings.find("[matting] ") + 1), std::string::npos) << warnings;
}

TEST_F(Matting, NetworkIsParsedOncePerVersionOfTheFile) {
    InstallModel();
    const std::string path = ModelDestination();
    const auto red = Picture(8, 8, [](int, int) { return 0xFF0000u; });
    std::vector<uint8_t> mask;
    std::string err;
    ASSERT_TRUE(SubjectMask(red, 8, 8, MattingMode::Subject, mask, err)) << err;
    EXPECT_EQ(mask.front(), 255);

    // Same size and modification time, other bytes: still the network parsed before.
    const auto stamp = std::filesystem::last_write_time(path);
    const auto size = std::filesystem::file_size(path);
    WriteFile(path, std::string(size, 'x'));
    std::filesystem::last_write_time(path, stamp);
    ASSERT_TRUE(SubjectMask(red, 8, 8, MattingMode::Subject, mask, err)) << err;
    EXPECT_EQ(mask.front(), 255);
    EXPECT_NE(MattingBackend().find("ONNX"), std::string::npos);

    // A new modification time: the file is read again, and found damaged.
    std::filesystem::last_write_time(path, stamp + std::chrono::seconds(5));
    ::testing::internal::CaptureStderr();
    EXPECT_NE(MattingBackend().find("GrabCut"), std::string::npos);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[matting] "), std::string::npos);
}

TEST_F(Matting, OnePixelPictureGivesAOneByteMaskWithTheBuiltInMethod) {
    for (const MattingMode mode : {MattingMode::Subject, MattingMode::Person}) {
        std::vector<uint8_t> mask;
        std::string err;
        ASSERT_TRUE(SubjectMask({10, 200, 30, 255}, 1, 1, mode, mask, err)) << err;
        EXPECT_EQ(mask, std::vector<uint8_t>{255});
        EXPECT_TRUE(err.empty());
    }
}

TEST_F(Matting, SubjectModeCutsADiscOutOfNoise) {
    const int size = 96, cx = 56, cy = 40, r = 20;
    std::mt19937 rng(3);
    std::vector<uint32_t> noise(size * size);
    for (uint32_t& n : noise) {
        const uint32_t v = 90 + rng() % 60;
        n = (v << 16) | (v << 8) | v;
    }
    auto inDisc = [&](int x, int y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
    const auto rgba = Picture(size, size, [&](int x, int y) { return inDisc(x, y) ? 0xF03010u : noise[size_t(y * size + x)]; });
    std::vector<uint8_t> mask;
    std::string err;
    ASSERT_TRUE(SubjectMask(rgba, size, size, MattingMode::Subject, mask, err)) << err;
    ASSERT_EQ(mask.size(), size_t(size * size));
    int inside = 0, insideSet = 0, outside = 0, outsideSet = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const bool set = mask[size_t(size - 1 - y) * size + size_t(x)] > 127;
            if (inDisc(x, y)) ++inside, insideSet += set;
            else ++outside, outsideSet += set;
        }
    EXPECT_GT(insideSet, inside * 9 / 10);
    EXPECT_LT(outsideSet, outside / 20);

    // The same picture holds no person.
    EXPECT_FALSE(SubjectMask(rgba, size, size, MattingMode::Person, mask, err));
    EXPECT_EQ(err, "no person found in this image");
}

TEST_F(Matting, FlatPictureHasNoSubject) {
    std::vector<uint8_t> mask;
    std::string err;
    EXPECT_FALSE(SubjectMask(Picture(64, 64, [](int, int) { return 0x808080u; }), 64, 64, MattingMode::Subject, mask, err));
    EXPECT_EQ(err, "no subject found in this image");
}

} // namespace
} // namespace Platform::test
