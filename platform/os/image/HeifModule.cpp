// The HEIF module: decodes the primary picture of a HEIF/HEIC file with
// libheif into 8-bit RGBA, or 16-bit for deeper pictures when asked. Built as its own shared object so that only
// programs that meet such a file load libheif and its codecs.
#include "platform/os/image/HeifModuleAbi.h"

#include <libheif/heif.h>

#include <cstdio>
#include <new>
#include <vector>

namespace {

void Fail(char* error, size_t errorSize, const char* message) {
    if (error && errorSize) std::snprintf(error, errorSize, "%s", message ? message : "could not decode HEIF");
}

struct Owner {
    heif_context* context = nullptr;
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    std::vector<uint8_t> profile;
    ~Owner() {
        if (image) heif_image_release(image);
        if (handle) heif_image_handle_release(handle);
        if (context) heif_context_free(context);
    }
};

// Where the colour of the picture is defined: an ICC profile of the file,
// or the primaries and transfer of its nclx box (or of the coded stream).
void DescribeColour(Owner& owner, MorvantaHeifPicture& picture) {
    const size_t iccSize = heif_image_handle_get_raw_color_profile_size(owner.handle);
    if (iccSize > 0 && iccSize < (size_t(16) << 20)) {
        try {
            owner.profile.resize(iccSize);
        } catch (...) {
            return;
        }
        if (heif_image_handle_get_raw_color_profile(owner.handle, owner.profile.data()).code == heif_error_Ok) {
            picture.iccProfile = owner.profile.data();
            picture.iccProfileSize = owner.profile.size();
            return;
        }
        owner.profile.clear();
    }
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(owner.handle, &nclx).code != heif_error_Ok || !nclx) {
        nclx = nullptr;
        if (heif_image_get_nclx_color_profile(owner.image, &nclx).code != heif_error_Ok) nclx = nullptr;
    }
    if (!nclx) return;
    const float values[8] = {nclx->color_primary_red_x,   nclx->color_primary_red_y,
                             nclx->color_primary_green_x, nclx->color_primary_green_y,
                             nclx->color_primary_blue_x,  nclx->color_primary_blue_y,
                             nclx->color_primary_white_x, nclx->color_primary_white_y};
    for (int i = 0; i < 8; ++i) picture.primaries[i] = values[i];
    picture.transfer = int(nclx->transfer_characteristics);
    picture.hasPrimaries = 1;
    heif_nclx_color_profile_free(nclx);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int morvanta_heif_decode_v2(const uint8_t* data, size_t size,
                                                                               uint64_t maxPixels, int deep,
                                                                               MorvantaHeifPicture* picture,
                                                                               char* error, size_t errorSize) {
    if (!data || !picture) return 0;
    auto* owner = new (std::nothrow) Owner;
    if (!owner) return Fail(error, errorSize, "out of memory"), 0;
    owner->context = heif_context_alloc();
    heif_error e = heif_context_read_from_memory_without_copy(owner->context, data, size, nullptr);
    if (e.code == heif_error_Ok) e = heif_context_get_primary_image_handle(owner->context, &owner->handle);
    if (e.code != heif_error_Ok) {
        Fail(error, errorSize, e.message);
        delete owner;
        return 0;
    }
    const uint64_t w = uint64_t(heif_image_handle_get_width(owner->handle));
    const uint64_t h = uint64_t(heif_image_handle_get_height(owner->handle));
    if (w == 0 || h == 0 || w * h > maxPixels) {
        Fail(error, errorSize, w && h ? "image too large" : "empty image");
        delete owner;
        return 0;
    }
    // Decoding applies the file's rotation and mirroring by default.
    const int lumaBits = heif_image_handle_get_luma_bits_per_pixel(owner->handle);
    const bool wide = deep && lumaBits > 8;
    e = heif_decode_image(owner->handle, &owner->image, heif_colorspace_RGB,
                          wide ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA, nullptr);
    if (e.code != heif_error_Ok) {
        Fail(error, errorSize, e.message);
        delete owner;
        return 0;
    }
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(owner->image, heif_channel_interleaved, &stride);
    if (!pixels) {
        Fail(error, errorSize, "no picture data");
        delete owner;
        return 0;
    }
    picture->width = heif_image_get_width(owner->image, heif_channel_interleaved);
    picture->height = heif_image_get_height(owner->image, heif_channel_interleaved);
    picture->stride = stride;
    picture->bits = lumaBits;
    picture->sampleBytes = wide ? 2 : 1;
    picture->sampleRange = wide ? heif_image_get_bits_per_pixel_range(owner->image, heif_channel_interleaved) : 8;
    if (picture->sampleRange < 1 || picture->sampleRange > 16) {
        Fail(error, errorSize, "unexpected sample range");
        delete owner;
        return 0;
    }
    picture->iccProfile = nullptr;
    picture->iccProfileSize = 0;
    picture->hasPrimaries = 0;
    picture->transfer = 0;
    DescribeColour(*owner, *picture);
    picture->premultiplied = heif_image_handle_has_alpha_channel(owner->handle) &&
                             heif_image_handle_is_premultiplied_alpha(owner->handle);
    picture->pixels = pixels;
    picture->owner = owner;
    return 1;
}

extern "C" __attribute__((visibility("default"))) void morvanta_heif_free_v2(MorvantaHeifPicture* picture) {
    if (!picture) return;
    delete static_cast<Owner*>(picture->owner);
    picture->owner = nullptr;
    picture->pixels = nullptr;
}
