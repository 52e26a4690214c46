// Stands in for the HEIF module in a build without libheif.
#include "platform/os/image/ImageDecoders.h"

namespace Platform::os {

bool HeifDecoderAvailable() { return false; }

namespace image {

bool DecodeHeif(const uint8_t*, size_t, ImageTarget, DecodedImage&, std::string& err) {
    err = "HEIF images are not available in this build";
    return false;
}

} // namespace image
} // namespace Platform::os
