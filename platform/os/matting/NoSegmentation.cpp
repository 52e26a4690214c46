// Stands in for segmentation in a build without OpenCV.
#include "platform/os/matting/Segmentation.h"

namespace Platform::os {

SegmentationResult SegmentImage(const uint8_t*, int, int, SegmentationKind, const std::string&, SegmentationMask& mask,
                                std::string& err) {
    mask = SegmentationMask{};
    err = "matting is not available in this build";
    return SegmentationResult::Failed;
}

std::string SegmentationBackendName(const std::string&) { return std::string(); }

} // namespace Platform::os
