// PNG output through libpng.
#include "platform/os/camera/PngFile.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace Platform::os {
namespace {

// libpng does not allow an error handler to return, so this stores the message in the caller's
// string and jumps back to the setjmp in WritePngRgba.
void OnPngError(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    *error = message;
    png_longjmp(png, 1);
}

// Replaces libpng's default handler, which would print warnings to stderr.
void OnPngWarning(png_structp, png_const_charp) {}

} // namespace

bool WritePngRgba(const std::string& path, const std::vector<uint8_t>& pixels, int width, int height, bool bottomUp,
                  std::string& error) {
    // Dividing avoids an overflowing product. A 4 x 2 picture needs 32 bytes; with 31, 31 / 4 / 4
    // gives 1 row, fewer than 2, and is rejected.
    if (width <= 0 || height <= 0 || pixels.size() / 4 / size_t(width) < size_t(height)) {
        error = "no picture to write";
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Built before setjmp, so a jump skips no destructor. Bottom-up with height 3 yields rows 2,
    // 1, 0.
    std::vector<png_const_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[size_t(y)] = &pixels[size_t(bottomUp ? height - 1 - y : y) * size_t(width) * 4];

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    volatile bool ok = false; // set between setjmp and a possible longjmp
    if (png && info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_write_rows(png, const_cast<png_bytepp>(rows.data()), png_uint_32(height));
        png_write_end(png, nullptr);
        ok = true;
    } else if (error.empty()) {
        error = "out of memory";
    }
    png_destroy_write_struct(&png, &info);
    // Closing flushes buffered data, so a full disk may show only here. An earlier error keeps its
    // message.
    if (std::fclose(file) != 0 && ok) {
        error = path + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) std::remove(path.c_str());
    return ok;
}

} // namespace Platform::os
