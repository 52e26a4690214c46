// PNG files of pictures the application made (snapshots, masks, renders).
#include "platform/import/Import.h"
#include "platform/os/image/ImageDecoder.h"

namespace Platform {

bool WriteImagePNG(const std::string& path, const uint8_t* pixels, int width, int height, int channels,
                   bool bottomUp, std::string& err) {
    err.clear();
    if (path.empty() || path.find('\0') != std::string::npos) {
        err = "no file name";
        return false;
    }
    // The row length in bytes is handed on as a 32-bit int: a side past the
    // limit could overflow it.
    if (!pixels || width <= 0 || height <= 0 || width > kMaxWrittenImageSide || height > kMaxWrittenImageSide ||
        (channels != 1 && channels != 4)) {
        err = "nothing to write";
        return false;
    }
    return os::WritePng(path, pixels, width, height, channels, bottomUp, err);
}

} // namespace Platform
