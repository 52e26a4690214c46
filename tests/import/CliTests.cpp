/*
 * Runs the built command-line tool as a separate process and checks its exit code, its printed
 * text and the files it writes. Inputs are made on the spot in the temporary directory, and output
 * pictures are read back with LoadImageRGBA so that pixels are compared rather than file bytes.
 */
#include "platform/import/Import.h"
#include "tests/import/ImageFixtures.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace Platform::test {
namespace {

std::string Tool() { return BinDir() + "/morvanta-platform"; }

TEST(ImportCommand, DescribesImagesAndModelsAndWritesPictures) {
    const std::string png = TempRoot() + "/alpha.png", back = TempRoot() + "/back.png";
    WriteBytes(png, EncodePng(AlphaPicture()));
    ProgramResult r = RunProgram({Tool(), "import", png, "-o", back});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("PNG"), std::string::npos);
    EXPECT_NE(r.out.find("2 x 2"), std::string::npos);
    // Written back with straight alpha, it loads as the same premultiplied picture.
    std::vector<uint8_t> original, again;
    int w = 0, h = 0;
    std::string err;
    ASSERT_TRUE(LoadImageRGBA(png, original, w, h, err)) << err;
    ASSERT_TRUE(LoadImageRGBA(back, again, w, h, err)) << err;
    // Comparing after loading matters for the fully transparent green pixel: premultiplied it is
    // all zeros, so its colour may be lost on the way without failing the test.
    EXPECT_EQ(again, original);

    const std::string obj = TempRoot() + "/quad.obj";
    WriteFile(obj, "v 0 0 0\nv 2 0 0\nv 2 3 0\nv 0 3 0\nf 1 2 3 4\n");
    r = RunProgram({Tool(), "import", obj});
    ASSERT_EQ(r.code, 0) << r.err;
    // The one four-cornered face has to be split into two triangles. The corners span 0 to 2 in x
    // and 0 to 3 in y, which gives the (2, 3, 0) looked for next.
    EXPECT_NE(r.out.find("triangles   2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(2, 3, 0)"), std::string::npos) << r.out;
}

TEST(ImportCommand, MatteWritesAMaskAndArgumentsAreChecked) {
    const std::string png = TempRoot() + "/flat.png", mask = TempRoot() + "/mask.png";
    // A bright square on a dark ground.
    Picture picture{64, 32, Bytes(64 * 32 * 4)};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            // The square is 12 by 12, x 26 to 37 and y 10 to 21, so the pixel (32, 16) sampled
            // below lies well inside it.
            const uint8_t v = x >= 26 && x < 38 && y >= 10 && y < 22 ? 240 : 20;
            uint8_t* px = &picture.rgba[size_t(y * 64 + x) * 4];
            px[0] = px[1] = px[2] = v, px[3] = 255;
        }
    WriteBytes(png, EncodePng(picture));
    ProgramResult r = RunProgram({Tool(), "matte", png, "-o", mask});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<uint8_t> m;
    int w = 0, h = 0;
    std::string err;
    ASSERT_TRUE(LoadImageRGBA(mask, m, w, h, err)) << err;
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    EXPECT_EQ(m[size_t(16 * 64 + 32) * 4], 255);  // the square
    EXPECT_EQ(m[0], 0);                           // a corner

    // Expected exit codes: 2 for a bad argument list, 0 for help, 1 for a file that is missing.
    // The bad matte cases name an existing input, so a missing file can't be what fails them.
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"import", "--bogus"}, 2},      {{"import"}, 2},           {{"matte", png}, 2},
        {{"matte", png, "--nope", "-o", mask}, 2}, {{"import", "--help"}, 0}, {{"matte", "-h"}, 0},
        {{"import", TempRoot() + "/missing.png"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {Tool()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(RunProgram(argv).code, c.code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    }
}

} // namespace
} // namespace Platform::test
