// Stands in for the OpenEXR decoder in a build without OpenEXR.
#include "platform/os/image/ImageDecoders.h"

namespace Platform::os::image {

bool DecodeExr(const uint8_t*, size_t, DecodedImage&, std::string& err) {
    err = "OpenEXR images are not available in this build";
    return false;
}

} // namespace Platform::os::image
