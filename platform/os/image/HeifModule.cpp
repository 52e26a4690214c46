// The HEIF module: decodes the primary picture of a HEIF/HEIC file with
// libheif into 8-bit RGBA. Built as its own shared object so that only
// programs that meet such a file load libheif and its codecs.
#include "platform/os/image/HeifModuleAbi.h"

#include <libheif/heif.h>

#include <cstdio>
#include <new>

namespace {

void Fail(char* error, size_t errorSize, const char* message) {
    if (error && errorSize) std::snprintf(error, errorSize, "%s", message ? message : "could not decode HEIF");
}

struct Owner {
    heif_context* context = nullptr;
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    ~Owner() {
        if (image) heif_image_release(image);
        if (handle) heif_image_handle_release(handle);
        if (context) heif_context_free(context);
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) int morvanta_heif_decode(const uint8_t* data, size_t size,
                                                                            uint64_t maxPixels,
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
    e = heif_decode_image(owner->handle, &owner->image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr);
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
    picture->bits = heif_image_handle_get_luma_bits_per_pixel(owner->handle);
    picture->premultiplied = heif_image_handle_has_alpha_channel(owner->handle) &&
                             heif_image_handle_is_premultiplied_alpha(owner->handle);
    picture->pixels = pixels;
    picture->owner = owner;
    return 1;
}

extern "C" __attribute__((visibility("default"))) void morvanta_heif_free(MorvantaHeifPicture* picture) {
    if (!picture) return;
    delete static_cast<Owner*>(picture->owner);
    picture->owner = nullptr;
    picture->pixels = nullptr;
}
