// Image files of every supported kind, recognised by content, decoded from
// memory. A decoded picture has exactly the size it claims.
#include "platform/import/Import.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<uint8_t> rgba;
    int width = -1, height = -1;
    std::string err;
    if (Platform::LoadImageRGBAFromMemory(bytes, rgba, width, height, err)) {
        if (width <= 0 || height <= 0 || !err.empty()) std::abort();
        if (rgba.size() != size_t(width) * size_t(height) * 4) std::abort();
    } else if (err.empty()) {
        std::abort(); // a failure always says why
    }
    return 0;
}
