// Colour management with lcms2: pictures that carry their own profile
// (Display P3 photos, Adobe RGB scans, print CMYK) are turned into the sRGB
// the rest of the layer assumes, or into linear sRGB for float samples.
#include "platform/os/image/ImageDecoders.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace Platform::os::image {
namespace {

struct Profile {
    cmsHPROFILE h = nullptr;
    explicit Profile(cmsHPROFILE p) : h(p) {}
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    ~Profile() {
        if (h) cmsCloseProfile(h);
    }
};

struct Transform {
    cmsHTRANSFORM h = nullptr;
    explicit Transform(cmsHTRANSFORM t) : h(t) {}
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
    ~Transform() {
        if (h) cmsDeleteTransform(h);
    }
};


// Float samples go to the connection space (XYZ seen under D50) and from
// there to linear sRGB by this matrix (Bradford-adapted to D65), so that
// colours outside sRGB keep their negative and above-one components, which
// lcms's output curves would clip.
constexpr float kXyzD50ToLinearSrgb[3][3] = {{3.1338561f, -1.6168667f, -0.4906146f},
                                             {-0.9787684f, 1.9161415f, 0.0334540f},
                                             {0.0719453f, -0.2289914f, 1.4052427f}};

void XyzToLinearSrgb(std::vector<float>& samples) {
    for (size_t i = 0; i + 3 < samples.size(); i += 4) {
        const float x = samples[i], y = samples[i + 1], z = samples[i + 2];
        for (int c = 0; c < 3; ++c)
            samples[i + size_t(c)] =
                kXyzD50ToLinearSrgb[c][0] * x + kXyzD50ToLinearSrgb[c][1] * y + kXyzD50ToLinearSrgb[c][2] * z;
    }
}

template <typename T>
void Unpremultiply(std::vector<T>& samples, T full) {
    for (size_t i = 0; i + 3 < samples.size(); i += 4) {
        const T a = samples[i + 3];
        if (a == full) continue;
        for (size_t c = 0; c < 3; ++c) {
            if constexpr (std::is_floating_point_v<T>) {
                samples[i + c] = a > T(0) ? samples[i + c] / a : T(0);
            } else {
                samples[i + c] = a ? T(std::min<unsigned>(full, (unsigned(samples[i + c]) * full + a / 2) / a)) : T(0);
            }
        }
    }
}

// Points the transform goes through in rows of this many pixels (lcms copes
// with any count; this keeps the count within its 32-bit argument).
constexpr size_t kChunkPixels = size_t(1) << 20;

template <typename T>
void Run(cmsHTRANSFORM transform, std::vector<T>& samples) {
    const size_t pixels = samples.size() / 4;
    for (size_t at = 0; at < pixels; at += kChunkPixels) {
        const size_t n = std::min(kChunkPixels, pixels - at);
        // In place: input and output have the same size per pixel, and the
        // alpha sample, which the transform does not write, stays as it was.
        cmsDoTransform(transform, samples.data() + at * 4, samples.data() + at * 4, cmsUInt32Number(n));
    }
}

} // namespace

void ApplyIccProfile(DecodedImage& image) {
    std::vector<uint8_t> bytes;
    bytes.swap(image.iccProfile);
    if (bytes.empty() || bytes.size() > UINT32_MAX) return;
    Profile source(cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size())));
    if (!source.h) return;
    const cmsColorSpaceSignature space = cmsGetColorSpace(source.h);
    if (space != cmsSigRgbData && space != cmsSigGrayData) return;
    const bool grey = space == cmsSigGrayData;
    Profile target(image.isFloat ? cmsCreateXYZProfile() : cmsCreate_sRGBProfile());
    if (!target.h) return;
    cmsUInt32Number in, out;
    if (image.isFloat) {
        in = grey ? (COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(4) | FLOAT_SH(1) | EXTRA_SH(3)) : TYPE_RGBA_FLT;
        out = COLORSPACE_SH(PT_XYZ) | CHANNELS_SH(3) | BYTES_SH(4) | FLOAT_SH(1) | EXTRA_SH(1);
    } else {
        in = grey ? (COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(3)) : TYPE_RGBA_8;
        out = TYPE_RGBA_8;
    }
    Transform transform(cmsCreateTransform(source.h, in, target.h, out,
                                           image.isFloat ? INTENT_RELATIVE_COLORIMETRIC : INTENT_PERCEPTUAL, 0));
    if (!transform.h) return;
    // Profiles describe colour, not colour times coverage.
    if (image.premultiplied) {
        if (image.isFloat) Unpremultiply(image.f32, 1.0f);
        else Unpremultiply(image.u8, uint8_t(255));
        image.premultiplied = false;
    }
    if (image.isFloat) {
        Run(transform.h, image.f32);
        XyzToLinearSrgb(image.f32);
        image.srgb = false;
    } else {
        Run(transform.h, image.u8);
    }
}

bool IccProfileFromPrimaries(const float primaries[8], int transfer, std::vector<uint8_t>& profile) {
    for (int i = 0; i < 8; ++i)
        if (!std::isfinite(primaries[i]) || primaries[i] <= 0.0f || primaries[i] >= 1.0f) return false;
    const bool srgbPrimaries = std::fabs(primaries[0] - 0.64f) < 0.002f && std::fabs(primaries[1] - 0.33f) < 0.002f &&
                               std::fabs(primaries[2] - 0.30f) < 0.002f && std::fabs(primaries[3] - 0.60f) < 0.002f &&
                               std::fabs(primaries[4] - 0.15f) < 0.002f && std::fabs(primaries[5] - 0.06f) < 0.002f &&
                               std::fabs(primaries[6] - 0.3127f) < 0.002f && std::fabs(primaries[7] - 0.3290f) < 0.002f;
    cmsToneCurve* curve = nullptr;
    switch (transfer) {
    case 1: case 6: case 14: case 15: {
        if (srgbPrimaries) return false;  // shown as sRGB, as every viewer does
        const double bt709[5] = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
        curve = cmsBuildParametricToneCurve(nullptr, 4, bt709);
        break;
    }
    case 2: case 13: {
        if (srgbPrimaries) return false;
        const double srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
        curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
        break;
    }
    case 8: curve = cmsBuildGamma(nullptr, 1.0); break;
    case 4: curve = cmsBuildGamma(nullptr, 2.2); break;
    case 5: curve = cmsBuildGamma(nullptr, 2.8); break;
    default: return false;  // PQ, HLG and the rest: left as decoded
    }
    if (!curve) return false;
    const cmsCIExyYTRIPLE rgb = {{primaries[0], primaries[1], 1.0}, {primaries[2], primaries[3], 1.0},
                                 {primaries[4], primaries[5], 1.0}};
    const cmsCIExyY white = {primaries[6], primaries[7], 1.0};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    Profile made(cmsCreateRGBProfile(&white, &rgb, curves));
    cmsFreeToneCurve(curve);
    if (!made.h) return false;
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(made.h, nullptr, &size) || size == 0) return false;
    profile.resize(size);
    if (!cmsSaveProfileToMem(made.h, profile.data(), &size)) {
        profile.clear();
        return false;
    }
    profile.resize(size);
    return true;
}

void CmykToRgba(uint8_t* samples, size_t pixels, bool inverted, const std::vector<uint8_t>& profile) {
    if (!profile.empty() && profile.size() <= UINT32_MAX) {
        Profile source(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())));
        if (source.h && cmsGetColorSpace(source.h) == cmsSigCmykData) {
            Profile target(cmsCreate_sRGBProfile());
            Transform transform(target.h ? cmsCreateTransform(source.h, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, target.h,
                                                              TYPE_RGBA_8, INTENT_PERCEPTUAL, 0)
                                         : nullptr);
            if (transform.h) {
                for (size_t at = 0; at < pixels; at += kChunkPixels) {
                    const size_t n = std::min(kChunkPixels, pixels - at);
                    cmsDoTransform(transform.h, samples + at * 4, samples + at * 4, cmsUInt32Number(n));
                }
                for (size_t i = 0; i < pixels; ++i) samples[i * 4 + 3] = 255;
                return;
            }
        }
    }
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t* p = samples + i * 4;
        // What is left of white after each ink.
        const unsigned k = inverted ? p[3] : 255u - p[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned left = inverted ? p[c] : 255u - p[c];
            p[c] = uint8_t((left * k + 127) / 255);
        }
        p[3] = 255;
    }
}

} // namespace Platform::os::image
