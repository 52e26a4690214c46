// Subject and person masks: the picture goes to the segmentation service top
// row first, and its mask, at whatever resolution it comes, is scaled back to
// the picture by nearest neighbour with the bottom row first.
#include "platform/import/Import.h"
#include "platform/import/ImportInternal.h"
#include "platform/os/files/Files.h"
#include "platform/os/matting/Segmentation.h"

#include <algorithm>
#include <new>

namespace Platform {
namespace {

// Finds the subject or person in a picture and returns a coverage mask of the same size.
// SubjectMask flips the rows into a temporary copy, hands it to os::SegmentImage together with the
// optional model's path, and passes the result through ScaleMaskBottomUp. ModelPath and
// ModelPresent are asked again on each call, by MattingBackend too, so adding or removing the
// model file takes effect at the next call.
std::string ModelPath() {
    const std::string folder = os::ApplicationSupportDirectory();
    return folder.empty() ? std::string() : folder + "/" + kMattingModelFileName;
}

// Tests only that something other than a directory exists there, not that it is a usable model. An
// empty path, from a missing settings folder, counts as absent.
bool ModelPresent(const std::string& path) { return !path.empty() && os::PathExists(path) && !os::IsDirectory(path); }

} // namespace

namespace import {

// All four sizes must be positive: the code divides by width and height. Rows are found by stride,
// which may exceed mw when they are padded.
void ScaleMaskBottomUp(const uint8_t* mask, int mw, int mh, size_t stride, int width, int height,
                       std::vector<uint8_t>& out) {
    out.assign(size_t(width) * size_t(height), 0);
    for (int j = 0; j < height; ++j) {
        // The product is taken in 64 bits and rounded down: a mask of 2 rows stretched to 4 uses
        // rows 0, 0, 1, 1.
        const int64_t sy = std::min<int64_t>(int64_t(j) * mh / height, mh - 1);
        const uint8_t* src = mask + size_t(sy) * stride;
        uint8_t* dst = &out[size_t(height - 1 - j) * size_t(width)];
        for (int x = 0; x < width; ++x) dst[x] = src[std::min<int64_t>(int64_t(x) * mw / width, mw - 1)];
    }
}

} // namespace import

std::string MattingBackend() {
    const std::string model = ModelPath();
    return os::SegmentationBackendName(ModelPresent(model) ? model : std::string());
}

// The order must follow the values of MattingMode, as callers index by them.
const std::vector<std::string>& MattingModeNames() {
    static const std::vector<std::string> kNames = {"Subject", "Person"};
    return kNames;
}

// `mask` is written only in the final scaling step, so the failures before it leave the caller's
// vector as it was.
bool SubjectMask(const std::vector<uint8_t>& rgba, int width, int height, MattingMode mode,
                 std::vector<uint8_t>& mask, std::string& err) {
    // Sizes in 64 bits: width * height * 4 overflows int for large pictures.
    if (width <= 0 || height <= 0 || uint64_t(rgba.size()) < uint64_t(width) * uint64_t(height) * 4) {
        err = "bad image";
        return false;
    }
    const size_t rowBytes = size_t(width) * 4;
    std::vector<uint8_t> topDown;
    try {
        topDown.resize(rowBytes * size_t(height));
    } catch (const std::bad_alloc&) {
        err = "could not wrap image";
        return false;
    }
    for (int y = 0; y < height; ++y)
        std::copy_n(&rgba[size_t(height - 1 - y) * rowBytes], rowBytes, &topDown[size_t(y) * rowBytes]);

    const bool person = mode != MattingMode::Subject;
    const std::string model = ModelPath();
    os::SegmentationMask found;
    std::string detail;
    const os::SegmentationResult result =
        os::SegmentImage(topDown.data(), width, height, person ? os::SegmentationKind::Person : os::SegmentationKind::Subject,
                         ModelPresent(model) ? model : std::string(), found, detail);
    // Assigning a new vector releases the copy's memory, which clear() would keep, before the mask
    // is allocated.
    topDown = std::vector<uint8_t>();
    if (result == os::SegmentationResult::NothingFound) {
        err = person ? "no person found in this image" : "no subject found in this image";
        return false;
    }
    if (result == os::SegmentationResult::Failed) {
        err = detail.empty() ? "vision failed" : detail;
        return false;
    }
    // Even a successful result is measured, because ScaleMaskBottomUp steps through found.bytes by
    // stride for up to found.height rows without a check of its own.
    if (found.width <= 0 || found.height <= 0 || found.bytes.size() < found.stride * size_t(found.height)) {
        err = detail.empty() ? "no mask produced" : detail;
        return false;
    }
    try {
        import::ScaleMaskBottomUp(found.bytes.data(), found.width, found.height, found.stride, width, height, mask);
    } catch (const std::bad_alloc&) {
        err = "could not wrap image";
        return false;
    }
    err.clear();
    return true;
}

} // namespace Platform
