#pragma once
// The C interface between the image service and its HEIF module
// (morvanta-heif.so), which is loaded with dlopen on first use.
#include <stddef.h>
#include <stdint.h>

#define kMorvantaHeifModuleName "morvanta-heif.so"

extern "C" {

// The primary picture of a HEIF file as RGBA, top row first, with the
// file's rotation and mirroring applied.
struct MorvantaHeifPicture {
    int width;
    int height;
    int stride;         // bytes per row
    int bits;           // bits per sample in the file
    int premultiplied;  // colour already multiplied by alpha
    // 1: 8-bit samples; 2: 16-bit little-endian samples, full scale
    // (1 << sampleRange) - 1.
    int sampleBytes;
    int sampleRange;
    const uint8_t* pixels;
    // The colour the samples are in: an ICC profile, or (hasPrimaries) the
    // primaries and white point (CIE xy: red, green, blue, white) and the
    // ITU-T H.273 transfer code of an nclx box.
    const uint8_t* iccProfile;
    size_t iccProfileSize;
    int hasPrimaries;
    float primaries[8];
    int transfer;
    void* owner;        // released by morvanta_heif_free
};

// Non-zero on success; on failure a message goes to `error` (up to errorSize
// bytes). `deep`: deliver pictures of more than 8 bits in 16-bit samples.
typedef int (*MorvantaHeifDecodeFn)(const uint8_t* data, size_t size, uint64_t maxPixels, int deep,
                                    MorvantaHeifPicture* picture, char* error, size_t errorSize);
typedef void (*MorvantaHeifFreeFn)(MorvantaHeifPicture* picture);
}

// Entry points, renamed whenever the interface above changes so that a
// module of another build is refused rather than misread.
#define kMorvantaHeifDecodeSymbol "morvanta_heif_decode_v2"
#define kMorvantaHeifFreeSymbol "morvanta_heif_free_v2"
