// HEIF/HEIC pictures are decoded by a small module of ours that links
// libheif. The module is loaded the first time such a file is met, so that
// programs that never see one do not pay for the library and its codecs.
#include "platform/os/image/ImageDecoders.h"
#include "platform/os/image/HeifModuleAbi.h"

#include <algorithm>
#include <dlfcn.h>
#include <limits.h>
#include <mutex>
#include <unistd.h>

namespace Platform::os {
namespace {

struct HeifModule {
    void* handle = nullptr;
    MorvantaHeifDecodeFn decode = nullptr;
    MorvantaHeifFreeFn release = nullptr;
    std::string error;
};

std::string ExecutableFolder() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

const HeifModule& Module() {
    static HeifModule sModule;
    static std::once_flag sOnce;
    std::call_once(sOnce, [] {
        // Beside the program (installed tools and this build's programs share
        // bin/), then the build tree and the installed library folder.
        const std::string exe = ExecutableFolder();
        const std::string candidates[] = {
            exe + "/../lib/" kMorvantaHeifModuleName,
            exe + "/" kMorvantaHeifModuleName,
            MORVANTA_HEIF_MODULE_BUILD_DIR "/" kMorvantaHeifModuleName,
            MORVANTA_HEIF_MODULE_INSTALL_DIR "/" kMorvantaHeifModuleName,
        };
        for (const std::string& path : candidates) {
            if (access(path.c_str(), R_OK) != 0) continue;
            void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!h) {
                const char* e = dlerror();
                sModule.error = e ? e : "could not load the HEIF module";
                continue;
            }
            auto decode = reinterpret_cast<MorvantaHeifDecodeFn>(dlsym(h, "morvanta_heif_decode"));
            auto release = reinterpret_cast<MorvantaHeifFreeFn>(dlsym(h, "morvanta_heif_free"));
            if (!decode || !release) {
                dlclose(h);
                sModule.error = "the HEIF module lacks its entry points";
                continue;
            }
            sModule = HeifModule{h, decode, release, {}};
            return;
        }
        if (sModule.error.empty()) sModule.error = "HEIF support is not installed";
    });
    return sModule;
}

} // namespace

bool HeifDecoderAvailable() { return Module().decode != nullptr; }

namespace image {

bool DecodeHeif(const uint8_t* data, size_t size, DecodedImage& out, std::string& err) {
    const HeifModule& module = Module();
    if (!module.decode) {
        err = module.error;
        return false;
    }
    MorvantaHeifPicture picture{};
    char message[256] = "";
    if (!module.decode(data, size, kMaxImagePixels, &picture, message, sizeof message)) {
        err = message[0] ? message : "could not decode HEIF";
        return false;
    }
    struct Release {
        const HeifModule& m;
        MorvantaHeifPicture& p;
        ~Release() { m.release(&p); }
    } release{module, picture};
    out.width = picture.width;
    out.height = picture.height;
    out.sourceBits = picture.bits;
    out.premultiplied = picture.premultiplied != 0;
    out.u8.resize(size_t(picture.width) * size_t(picture.height) * 4);
    for (int y = 0; y < picture.height; ++y) {
        const uint8_t* row = picture.pixels + size_t(y) * size_t(picture.stride);
        std::copy(row, row + size_t(picture.width) * 4, out.u8.data() + size_t(y) * size_t(picture.width) * 4);
    }
    return true;
}

} // namespace image
} // namespace Platform::os
