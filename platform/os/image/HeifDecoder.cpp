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

// A non-null decode means the module is loaded; otherwise error says why not. The handle stays
// open because both function pointers lead into the module.
struct HeifModule {
    void* handle = nullptr;
    MorvantaHeifDecodeFn decode = nullptr;
    MorvantaHeifFreeFn release = nullptr;
    std::string error;
};

std::string ExecutableFolder() {
    char buf[PATH_MAX];
    // readlink does not terminate the text, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The outcome is settled once per process, thread-safely. A failure is remembered as well, so a
// module installed later is not noticed until a restart.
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
            // Absent candidates are passed over without an error, so a recorded message concerns a
            // module that was found but could not be used.
            if (access(path.c_str(), R_OK) != 0) continue;
            // RTLD_NOW resolves function symbols at load time, so an unresolved one fails here and
            // not in the middle of a decode; RTLD_LOCAL keeps the module's symbols from serving
            // libraries loaded later.
            void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!h) {
                const char* e = dlerror();
                sModule.error = e ? e : "could not load the HEIF module";
                continue;
            }
            auto decode = reinterpret_cast<MorvantaHeifDecodeFn>(dlsym(h, kMorvantaHeifDecodeSymbol));
            auto release = reinterpret_cast<MorvantaHeifFreeFn>(dlsym(h, kMorvantaHeifFreeSymbol));
            if (!decode || !release) {
                dlclose(h);
                sModule.error = "the HEIF module lacks its entry points";
                continue;
            }
            // Replacing the whole struct also clears the error left by an earlier candidate.
            sModule = HeifModule{h, decode, release, {}};
            return;
        }
        if (sModule.error.empty()) sModule.error = "HEIF support is not installed";
    });
    return sModule;
}

} // namespace

// May itself load the module, if nothing has asked for it before.
bool HeifDecoderAvailable() { return Module().decode != nullptr; }

namespace image {

bool DecodeHeif(const uint8_t* data, size_t size, ImageTarget target, DecodedImage& out, std::string& err) {
    const HeifModule& module = Module();
    if (!module.decode) {
        err = module.error;
        return false;
    }
    MorvantaHeifPicture picture{};
    char message[256] = "";
    // Requests deep samples for a linear float target; the layout that actually came back is read
    // from sampleBytes below.
    const int deep = target == ImageTarget::LinearFloat ? 1 : 0;
    if (!module.decode(data, size, MaxImagePixels(), deep, &picture, message, sizeof message)) {
        err = message[0] ? message : "could not decode HEIF";
        return false;
    }
    // Gives the picture back to the module on each return from here on, so pixels and profile must
    // be copied into out before the function ends.
    struct Release {
        const HeifModule& m;
        MorvantaHeifPicture& p;
        ~Release() { m.release(&p); }
    } release{module, picture};
    out.width = picture.width;
    out.height = picture.height;
    out.sourceBits = picture.bits;
    out.premultiplied = picture.premultiplied != 0;
    // The stride is in bytes and must hold four samples per pixel: a width of 100 with 2-byte
    // samples needs at least 800.
    if (!SizeAcceptable(picture.width, picture.height) || picture.stride < 0 ||
        size_t(picture.stride) < size_t(picture.width) * 4 * size_t(picture.sampleBytes)) {
        err = "could not decode HEIF";
        return false;
    }
    const size_t w = size_t(picture.width), h = size_t(picture.height);
    if (picture.sampleBytes == 2) {
        out.isFloat = true;
        out.f32.resize(w * h * 4);
        // sampleRange is a bit count: 10 gives 1/1023, so a sample of 1023 becomes 1.0.
        const float scale = 1.0f / float((1u << picture.sampleRange) - 1u);
        for (size_t y = 0; y < h; ++y) {
            const uint8_t* row = picture.pixels + y * size_t(picture.stride);
            float* dst = out.f32.data() + y * w * 4;
            // Samples are stored low byte first: 0xFF, 0x03 reads as 1023.
            for (size_t i = 0; i < w * 4; ++i) dst[i] = float(row[i * 2] | (row[i * 2 + 1] << 8)) * scale;
        }
    } else {
        out.u8.resize(w * h * 4);
        // Copies row by row because the source stride may include padding, while the output is
        // tightly packed.
        for (size_t y = 0; y < h; ++y) {
            const uint8_t* row = picture.pixels + y * size_t(picture.stride);
            std::copy(row, row + w * 4, out.u8.data() + y * w * 4);
        }
    }
    // An embedded profile takes precedence; one is built from the primaries only when there is
    // none.
    if (picture.iccProfile && picture.iccProfileSize > 0)
        out.iccProfile.assign(picture.iccProfile, picture.iccProfile + picture.iccProfileSize);
    else if (picture.hasPrimaries)
        IccProfileFromPrimaries(picture.primaries, picture.transfer, out.iccProfile);
    return true;
}

} // namespace image
} // namespace Platform::os
