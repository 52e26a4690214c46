// PNG output through libpng.
#include "platform/os/png/PngWriter.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Platform::os {

// The picture is never copied: libpng gets a table of row pointers that runs through the caller's
// buffer backwards.
bool WriteRgbaPng(const std::string& path, const uint8_t* pixels, int width, int height, std::string& err) {
    if (!pixels || width <= 0 || height <= 0 || width > 1000000 || height > 1000000) {
        err = "no picture to write";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        err = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Built before setjmp so that no object with a destructor is skipped by longjmp.
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    // PNG stores the top row first. For height 3, table entries 0, 1 and 2 point at source rows 2,
    // 1 and 0.
    for (int y = 0; y < height; ++y)
        rows[static_cast<size_t>(y)] = const_cast<png_bytep>(pixels + rowBytes * static_cast<size_t>(height - 1 - y));
    // Volatile because a plain local changed after setjmp has an indeterminate value once longjmp
    // returns there.
    volatile bool ok = false;
    // With no error callbacks given, a libpng failure jumps back here with a nonzero value,
    // skipping to the cleanup with ok still false.
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // Closing flushes buffered bytes, so a full disk may show up only here.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
        err = "cannot write " + path;
        std::remove(path.c_str());
    }
    return ok;
}

} // namespace Platform::os
