// What the front end needs of the layer, asked through the public headers
// alone, as any application would.
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

// The pixels are written as a PNG and loaded back to compare single bytes, then a table of bad
// calls has to be refused with a message for each.
TEST(PublicApi, WriteImagePngRoundTripsAndRefusesWhatItCannotWrite) {
    // HOME has to be set, since a std::string cannot be built from the null pointer getenv returns
    // otherwise.
    const std::string home = std::getenv("HOME");
    // Two rows, given bottom row first: red below, half-transparent green above.
    const uint8_t pixels[] = {255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 128, 0, 255, 0, 128};
    const std::string path = home + "/two-rows.png";
    std::string err;
    ASSERT_TRUE(Platform::WriteImagePNG(path, pixels, 2, 2, 4, /*bottomUp=*/true, err)) << err;
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    ASSERT_TRUE(Platform::LoadImageRGBA(path, rgba, w, h, err)) << err;
    ASSERT_EQ(2, w);
    ASSERT_EQ(2, h);
    EXPECT_EQ(255, rgba[0]); // the loader's first row is the bottom row: red, opaque
    EXPECT_EQ(255, rgba[3]);
    // A row is 2 pixels of 4 bytes, so index 8 is the red byte of the second row's first pixel and
    // 11 is its alpha.
    EXPECT_EQ(0, rgba[8]);   // the top row: green, half transparent (premultiplied)
    EXPECT_EQ(128, rgba[11]);

    struct Refused {
        const char* why;
        std::string path;
        const uint8_t* pixels;
        int width, height, channels;
    };
    // The pixel buffer holds only 16 bytes, so the oversized width must be refused before any
    // pixel is read. The explicit length 3 keeps the NUL inside the last path.
    const Refused refused[] = {
        {"null pixels", path, nullptr, 2, 2, 4},
        {"no width", path, pixels, 0, 2, 4},
        {"negative height", path, pixels, 2, -1, 4},
        {"three channels", path, pixels, 2, 2, 3},
        {"a side past the limit", path, pixels, std::numeric_limits<int>::max(), 1, 4},
        {"no path", "", pixels, 2, 2, 4},
        {"a path with a NUL", std::string("a\0b", 3), pixels, 2, 2, 4},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.why);
        // Cleared for each row, so a message left by the row before cannot satisfy the check
        // below.
        err.clear();
        EXPECT_FALSE(Platform::WriteImagePNG(r.path, r.pixels, r.width, r.height, r.channels, false, err));
        EXPECT_FALSE(err.empty());
    }
}

TEST(PublicApi, BackendOrderKeepsOnlyKnownNames) {
    // The unknown name comes first, so getting "virtual" shows that it was skipped and did not end
    // the search.
    Platform::AudioSetBackendOrder({"no-such-backend", "virtual"});
    EXPECT_EQ("virtual", Platform::AudioBackendName());
    std::string why;
    EXPECT_TRUE(Platform::AudioUsingSilentDevice(&why));
    const std::vector<Platform::AudioDeviceInfo> devices = Platform::AudioListDevices();
    // Fatal on an empty list, because the next line reads devices[0].
    ASSERT_FALSE(devices.empty());
    EXPECT_GT(Platform::AudioDeviceNominalRate(devices[0].id), 0.0);
    EXPECT_EQ(0.0, Platform::AudioDeviceNominalRate(0xFFFFFFF0u));

    Platform::MidiSetBackendOrder({"no-such-backend", "virtual"});
    std::string error;
    ASSERT_TRUE(Platform::MidiStart(error)) << error;
    EXPECT_EQ("virtual", Platform::MidiBackendName());
    Platform::MidiStop();
}

TEST(PublicApi, CameraDetailsListTheTestPatternCameraWithItsFormats) {
    const std::string id = Platform::CameraAddTestPatternDevice("Pattern");
    ASSERT_FALSE(id.empty());
    bool found = false;
    for (const Platform::CameraDeviceDetails& d : Platform::CameraListDeviceDetails()) {
        // Other cameras may be listed too, so the device is matched by the id it was given when
        // added, not by name or position.
        if (d.uniqueId != id) continue;
        found = true;
        EXPECT_EQ("Pattern", d.name);
        EXPECT_EQ("virtual", d.backend);
        ASSERT_FALSE(d.formats.empty());
        // The extra parentheses keep the comma in the template arguments from splitting the
        // macro's arguments; at() throws on an empty list instead of reading past it.
        EXPECT_EQ((std::pair<int, int>(1920, 1080)), d.formats[0].sizes.at(0));
    }
    // Without this flag a list lacking the camera would skip the checks in the loop and pass.
    EXPECT_TRUE(found);
    EXPECT_TRUE(Platform::CameraAccessHint().empty());
}
