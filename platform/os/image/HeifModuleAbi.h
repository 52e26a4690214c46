#pragma once
// The C interface between the image service and its HEIF module
// (morvanta-heif.so), which is loaded with dlopen on first use.
#include <stddef.h>
#include <stdint.h>

#define kMorvantaHeifModuleName "morvanta-heif.so"

extern "C" {

// The primary picture of a HEIF file as 8-bit RGBA, top row first, with the
// file's rotation and mirroring applied.
struct MorvantaHeifPicture {
    int width;
    int height;
    int stride;         // bytes per row
    int bits;           // bits per sample in the file
    int premultiplied;  // colour already multiplied by alpha
    const uint8_t* pixels;
    void* owner;        // released by morvanta_heif_free
};

// Non-zero on success; on failure a message goes to `error` (up to errorSize bytes).
typedef int (*MorvantaHeifDecodeFn)(const uint8_t* data, size_t size, uint64_t maxPixels,
                                    MorvantaHeifPicture* picture, char* error, size_t errorSize);
typedef void (*MorvantaHeifFreeFn)(MorvantaHeifPicture* picture);
}
