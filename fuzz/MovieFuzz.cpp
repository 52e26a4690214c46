// Movie files: opened, a few frames asked for, closed; and inspected. Any
// bytes give a handle or an error, never a hang or a crash. The first byte
// picks the file name ending (the reader also sniffs the content).
#include "fuzz/FuzzSupport.h"
#include "platform/video/Video.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
const char* const kExtensions[] = {".mp4", ".mov", ".mkv", ".avi", ".webm", ".gif"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t kinds = sizeof kExtensions / sizeof kExtensions[0];
    const std::string path = fuzz::PrivateRoot() + "/movie" + kExtensions[data[0] % kinds];
    fuzz::WriteBytes(path, data + 1, size - 1);

    std::string err;
    if (Platform::VideoHandle* v = Platform::VideoOpen(path, err)) {
        const int w = Platform::VideoWidth(v), h = Platform::VideoHeight(v);
        if (w <= 0 || h <= 0) std::abort();
        std::vector<uint8_t> rgba;
        // The first request waits for the decoder's first picture (bounded).
        for (double t : {0.0, 0.5}) {
            if (Platform::VideoFrameAt(v, t, rgba) && rgba.size() != size_t(w) * size_t(h) * 4) std::abort();
        }
        Platform::VideoClose(v);
    } else if (err.empty()) {
        std::abort();
    }
    const Platform::MovieInfo info = Platform::InspectMovie(path);
    if (info.videoFrames < 0 || info.duration < 0 || info.duration != info.duration) std::abort();
    return 0;
}
