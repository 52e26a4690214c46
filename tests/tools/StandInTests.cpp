// A build without an optional library answers plainly instead of failing
// silently or claiming success.
#include "platform/os/desktop/DesktopServices.h"
#include "platform/os/image/ImageDecoders.h"
#include "platform/os/lv2/LV2Host.h"
#include "platform/os/matting/Segmentation.h"
#include "platform/os/model/ModelImporter.h"
#include "platform/os/moviewriter/MovieWriter.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Platform::os;

// Each case makes its call through a lambda that also checks the outputs, and the loop then
// compares the message. The output variables are filled with old values first where an empty
// default would hide that nothing was cleared.
TEST(StandIns, EachRefusesAndSaysWhatIsMissing) {
    const uint8_t pixel[4] = {1, 2, 3, 255};
    struct Case {
        const char* message;
        std::function<bool(std::string&)> call; // true when the stand-in refused
    };
    const Case cases[] = {
        {"matting is not available in this build",
         [&](std::string& err) {
             SegmentationMask mask;
             // The three conditions go together: the call fails, the mask stays empty and no
             // backend gives a name.
             return SegmentImage(pixel, 1, 1, SegmentationKind::Person, "", mask, err) ==
                        SegmentationResult::Failed &&
                    mask.bytes.empty() && SegmentationBackendName("").empty();
         }},
        {"recording is not available in this build",
         [](std::string& err) { return CreateMovieWriter("/tmp/x.mov", MovieFileType::QuickTime, err) == nullptr; }},
        {"LV2 plug-ins are not available in this build",
         [](std::string& err) {
             // Both lists start with one entry, so finding them empty proves that the call cleared
             // them.
             std::vector<lv2::PluginInfo> found{lv2::PluginInfo{}};
             std::vector<std::string> failures{"old"};
             lv2::EnumeratePlugins(found, failures);
             // Only Instantiate is given err. If a list were not cleared, && would stop before it,
             // err would stay empty and the message check would fail as well.
             return found.empty() && failures.empty() &&
                    lv2::Instantiate("urn:any", 48000, 512, err) == nullptr;
         }},
        {"model import is not available in this build",
         [](std::string& err) {
             // The old head and the size of 1 must both be reset by the refused read, so a caller
             // cannot mistake them for file contents.
             std::string head = "stale";
             uint64_t size = 1;
             return !ReadModelFileHead("/tmp/x.obj", 64, head, size, err) && head.empty() && size == 0 &&
                    !ModelImporterReadsExtension("obj");
         }},
        {"HEIF images are not available in this build",
         [&](std::string& err) {
             // Four arbitrary bytes are enough here: the exact message tells a missing decoder
             // from a complaint about the data.
             DecodedImage out;
             return !image::DecodeHeif(pixel, sizeof pixel, ImageTarget::Rgba8, out, err) && !HeifDecoderAvailable();
         }},
        {"OpenEXR images are not available in this build",
         [&](std::string& err) {
             DecodedImage out;
             return !image::DecodeExr(pixel, sizeof pixel, out, err);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string err;
        EXPECT_TRUE(c.call(err));
        EXPECT_EQ(c.message, err);
    }
    // Without GTK only the portal can answer: the dialog is unavailable, never chosen.
    std::string path = "stale";
    EXPECT_EQ(ChooserAnswer::Unavailable, GtkChooseFile(FileDialogRequest{}, path));
    EXPECT_TRUE(path.empty());
}
