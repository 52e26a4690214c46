/*
 * Makes the image files that import tests read, starting from small raw pixel arrays. Most
 * encoders return the finished file as Bytes, built by the format's usual library or, for GIF, PSD
 * and the Exif segment, written byte by byte. The TIFF encoders go through a temporary file that
 * they read back and remove, and WriteExr writes straight to the path it is given. Profile bytes,
 * such as those from SwappedPrimariesProfile, can be passed to the encoders that embed one.
 */
#include "tests/import/ImageFixtures.h"

#include <ImfRgbaFile.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <png.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstddef>
#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdlib.h>
#include <cstring>
#include <fstream>
#include <stdexcept>

// The HEVC encoder keeps one allocation for the life of the process; it
// belongs to making the HEIC fixture, not to the code under test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace Platform::test {
namespace {

void Append(Bytes& out, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}

// Has the signature of an stb write callback. stb may deliver a file in several pieces, so each
// call adds to the Bytes behind the context pointer.
void AppendToBytes(void* context, void* data, int size) {
    Append(*static_cast<Bytes*>(context), data, size_t(size));
}

// These writers shift the value instead of copying its memory, so the byte order doesn't depend on
// the host. Be16 and Le16 keep the low 16 bits: 0x0112 becomes 01 12 in Be16 and 12 01 in Le16.
void Be16(Bytes& out, unsigned v) { out.push_back(uint8_t(v >> 8)), out.push_back(uint8_t(v)); }
void Be32(Bytes& out, uint32_t v) { Be16(out, v >> 16), Be16(out, v & 0xFFFF); }
void Le16(Bytes& out, unsigned v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); }

} // namespace

// Straight alpha, row by row: opaque red, fully transparent green, blue at alpha 128, opaque
// white. The green pixel shows whether colour under zero alpha leaks through.
Picture AlphaPicture() {
    return {2, 2, {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128, 255, 255, 255, 255}};
}

Picture TwoColourPicture(int width, int height) {
    Picture p{width, height, Bytes(size_t(width) * size_t(height) * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &p.rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
            // Integer division gives the odd column to the right half: at width 5, two columns are
            // red and three are blue.
            const bool left = x < width / 2;
            px[0] = left ? 255 : 0, px[1] = 0, px[2] = left ? 0 : 255, px[3] = 255;
        }
    return p;
}

Bytes EncodePng(const Picture& p) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(p.width);
    png.height = png_uint_32(p.height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng just reports the size needed. The second call does the writing and
    // sets size to the bytes really used, hence the resize after it.
    png_image_write_to_memory(&png, nullptr, &size, 0, p.rgba.data(), 0, nullptr);
    Bytes out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, p.rgba.data(), 0, nullptr))
        throw std::runtime_error(png.message);
    out.resize(size);
    return out;
}

Bytes EncodePng16(int width, int height, const std::vector<uint16_t>& rgba, bool srgbChunk) {
    // The simplified writer treats 16-bit data as linear; write the samples
    // through the classic interface so they are stored as given.
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, [](png_structp s, png_bytep data, png_size_t n) {
        Append(*static_cast<Bytes*>(png_get_io_ptr(s)), data, n);
    }, nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The chunk has to be set before png_write_info, which writes it out. Without it the file says
    // nothing about its colour space.
    if (srgbChunk) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    // PNG stores 16-bit samples with the high byte first, while the vector holds them in host
    // order, low byte first on a little-endian machine. The swap affects the rows, so it has to be
    // set before the first one.
    png_set_swap(png);
    for (int y = 0; y < height; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(rgba.data() + size_t(y) * size_t(width) * 4));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes EncodePngWithProfile(const Picture& p, const Bytes& icc) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, [](png_structp s, png_bytep data, png_size_t n) {
        Append(*static_cast<Bytes*>(png_get_io_ptr(s)), data, n);
    }, nullptr);
    png_set_IHDR(png, info, png_uint_32(p.width), png_uint_32(p.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The profile goes in ahead of png_write_info because its chunk must precede the image data.
    // "swapped" is just the profile name stored in the chunk.
    png_set_iCCP(png, info, "swapped", PNG_COMPRESSION_TYPE_BASE, icc.data(), png_uint_32(icc.size()));
    png_write_info(png, info);
    for (int y = 0; y < p.height; ++y) png_write_row(png, p.rgba.data() + size_t(y) * size_t(p.width) * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

// libjpeg writes into a buffer it grows with malloc; `fill` sets up the
// compressor between the defaults and the first scanline.
template <typename Setup>
Bytes CompressJpeg(int width, int height, int components, J_COLOR_SPACE space, const Bytes& samples, Setup setup) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The standard handler prints a message and exits the process on a fatal libjpeg error, so no
    // error return is checked below.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    // Factors of 1 for each component turn off chroma subsampling, which would otherwise blend
    // colours across neighbouring pixels.
    for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    // The callback has to call jpeg_start_compress itself. That lets it change settings before the
    // start and write markers between the start and the first scanline.
    setup(cinfo);
    for (int y = 0; y < height; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + size_t(y) * size_t(width) * size_t(components));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest allocated this buffer with malloc, outside the compressor's own pools, so it
    // survives the destroy and is freed separately. The size is final once jpeg_finish_compress
    // has run.
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

} // namespace

Bytes EncodeJpegWithProfile(const Picture& p, const Bytes& icc) {
    Bytes rgb;
    // Takes the first three of each four bytes, so alpha is dropped rather than blended in.
    for (size_t i = 0; i < p.rgba.size(); i += 4) rgb.insert(rgb.end(), p.rgba.begin() + long(i), p.rgba.begin() + long(i) + 3);
    return CompressJpeg(p.width, p.height, 3, JCS_RGB, rgb, [&](jpeg_compress_struct& cinfo) {
        jpeg_start_compress(&cinfo, TRUE);
        // libjpeg accepts the profile markers just here, after the start and before any scanline.
        // An empty profile leaves the file untagged.
        if (!icc.empty()) jpeg_write_icc_profile(&cinfo, icc.data(), unsigned(icc.size()));
    });
}

Bytes EncodeCmykJpeg(int width, int height, const Bytes& ink, bool ycck, bool adobe) {
    Bytes stored = ink;
    // Files with the Adobe marker hold inverted samples, so an ink value of 200 is stored as 55.
    // Without the marker the values are stored as given.
    if (adobe)
        for (uint8_t& v : stored) v = uint8_t(255 - v);
    return CompressJpeg(width, height, 4, JCS_CMYK, stored, [&](jpeg_compress_struct& cinfo) {
        // jpeg_set_colorspace resets the sampling factors and turns the Adobe marker on for both
        // of these colour spaces. The two settings after it therefore have to follow it, and the
        // sampling loop in CompressJpeg isn't enough.
        jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
        for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
        cinfo.write_Adobe_marker = adobe ? TRUE : FALSE;
        jpeg_start_compress(&cinfo, TRUE);
    });
}

Bytes EncodeJpeg(const Picture& p, int quality) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // TurboJPEG ignores the alpha byte, and 4:4:4 sampling keeps colour at full resolution. As buf
    // starts out null the library allocates it, which is why tjFree releases it.
    if (tjCompress2(tj, p.rgba.data(), p.width, p.width * 4, p.height, TJPF_RGBA, &buf, &size, TJSAMP_444, quality,
                    0) != 0)
        throw std::runtime_error(tjGetErrorStr2(tj));
    Bytes out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

Bytes EncodeTiff(const std::vector<Picture>& pages) {
    // mkstemp replaces the X characters in place, so this has to be a writable array.
    char path[] = "/tmp/morvanta-tiff-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    // The TIFF handle takes over the descriptor: TIFFClose closes it, so there is no separate
    // close.
    TIFF* tif = TIFFFdOpen(fd, path, "w");
    for (const Picture& p : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(p.height));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // Marks the fourth sample as alpha that has not been multiplied into the colours, which is
        // how Picture holds it.
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(p.height));
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        for (int y = 0; y < p.height; ++y)
            TIFFWriteScanline(tif, const_cast<uint8_t*>(p.rgba.data() + size_t(y) * size_t(p.width) * 4),
                              uint32_t(y), 0);
        // Ends this page and starts an empty directory, which is why the loop sets the full list
        // of tags again for each picture.
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    // Read back after TIFFClose, which flushes what libtiff still holds.
    std::ifstream in(path, std::ios::binary);
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    return out;
}

uint16_t FloatToHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const uint32_t sign = (x >> 16) & 0x8000;
    // Moves the exponent from the float bias of 127 to the half bias of 15. For 1.0 the stored 127
    // becomes 15, and 15 << 10 gives 0x3C00.
    const int exponent = int((x >> 23) & 0xFF) - 127 + 15;
    const uint32_t mantissa = x & 0x7FFFFF;
    // Magnitudes below 2^-14 end up here, zero included, and become a zero that keeps its sign.
    if (exponent <= 0) return uint16_t(sign);  // the tests use no tiny values
    // 65536 is 2^16, so its exponent is 16 + 15 = 31 and it becomes infinity. Larger values,
    // infinity and NaN take the same path.
    if (exponent >= 31) return uint16_t(sign | 0x7C00);
    return uint16_t(sign | uint32_t(exponent) << 10 | ((mantissa + 0x1000) >> 13));
}

// Writes a single page whose sample count, depth, format, compression and orientation come from
// the caller. page.data must already hold height rows of packed samples in host byte order, since
// no conversion is done here.
Bytes EncodeTiffPage(const TiffPage& page) {
    char path[] = "/tmp/morvanta-tiff-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    TIFF* tif = TIFFFdOpen(fd, path, "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(page.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(page.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, page.sampleFormat);
    // One or two samples make a grey picture with 0 as black; three or more make RGB.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, page.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, page.orientation);
    // With two or four samples the last one is alpha, and TIFF wants a sample beyond the colour
    // ones declared.
    if (page.samples == 4 || page.samples == 2) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (!page.icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(page.icc.size()), page.icc.data());
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(page.height));  // one strip: the best any codec can do
    // Three pixels of four 16-bit samples take 3 * 4 * 2 = 24 bytes. The depth is expected to be a
    // multiple of 8, as bits / 8 would round anything else down.
    const size_t rowBytes = size_t(page.width) * size_t(page.samples) * size_t(page.bits / 8);
    for (int y = 0; y < page.height; ++y)
        if (TIFFWriteScanline(tif, const_cast<uint8_t*>(page.data.data() + size_t(y) * rowBytes), uint32_t(y), 0) < 0)
            throw std::runtime_error("TIFFWriteScanline");
    // Closing also writes the pending directory, so a single page needs no TIFFWriteDirectory.
    TIFFClose(tif);
    std::ifstream in(path, std::ios::binary);
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    return out;
}

Bytes EncodeAnimatedWebp(const std::vector<Picture>& frames) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    // The first frame fixes the canvas size, so the list must not be empty and the other frames
    // need the same dimensions.
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(frames[0].width, frames[0].height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    int timestamp = 0;
    for (const Picture& p : frames) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        // Lossless coding works on ARGB pixels; without this flag the import would convert to YUV
        // and lose colour precision.
        picture.use_argb = 1;
        picture.width = p.width;
        picture.height = p.height;
        WebPPictureImportRGBA(&picture, p.rgba.data(), p.width * 4);
        WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    // A null frame marks the end and gives the last picture its duration. Three frames start at 0,
    // 100 and 200 ms, and this call passes 300.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(encoder, &data);
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return out;
}

Bytes EncodeWebpWithProfile(const Picture& p, const Bytes& icc) {
    const Bytes still = EncodeWebpLossless(p);
    WebPData image = {still.data(), still.size()};
    // The 1 asks the mux to copy its input, here and for the profile below, so it doesn't depend
    // on the callers' buffers.
    WebPMux* mux = WebPMuxCreate(&image, 1);
    WebPData profile = {icc.data(), icc.size()};
    WebPMuxSetChunk(mux, "ICCP", &profile, 1);
    WebPData assembled;
    WebPDataInit(&assembled);
    WebPMuxAssemble(mux, &assembled);
    Bytes out(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return out;
}

// The library's default settings apply, under which the colour of fully transparent pixels may be
// changed to compress better. Other pixels come back exactly. On failure the size is 0 and the
// result is empty.
Bytes EncodeWebpLossless(const Picture& p) {
    uint8_t* buf = nullptr;
    const size_t size = WebPEncodeLosslessRGBA(p.rgba.data(), p.width, p.height, p.width * 4, &buf);
    Bytes out(buf, buf + size);
    WebPFree(buf);
    return out;
}

Bytes EncodeBmp(const Picture& p) {
    Bytes out;
    stbi_write_bmp_to_func(AppendToBytes, &out, p.width, p.height, 4, p.rgba.data());
    return out;
}

Bytes EncodeTga(const Picture& p) {
    Bytes out;
    // This is a global of stb_image_write, so it stays off for later TGA writes in the process
    // too. Off means uncompressed pixels.
    stbi_write_tga_with_rle = 0;
    stbi_write_tga_to_func(AppendToBytes, &out, p.width, p.height, 4, p.rgba.data());
    return out;
}

Bytes EncodeGif(const Picture& p) {
    // Palette of the distinct opaque colours plus one transparent entry; LZW
    // data that clears the table before every pixel, so that every code keeps
    // the starting width of 3 bits (at most 4 palette entries).
    std::vector<uint32_t> colours;
    std::vector<uint8_t> indices;
    int transparent = -1;
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
        const uint8_t* px = &p.rgba[i];
        if (px[3] == 0) {
            // Fully transparent pixels share one palette slot, whatever their colour. The 0 stored
            // there is a placeholder.
            if (transparent < 0) transparent = int(colours.size()), colours.push_back(0);
            indices.push_back(uint8_t(transparent));
            continue;
        }
        const uint32_t c = (uint32_t(px[0]) << 16) | (uint32_t(px[1]) << 8) | px[2];
        // The search passes over the transparent slot. Otherwise opaque black, whose packed value
        // is also 0, would match the placeholder and turn transparent. Pixels with partial alpha
        // are treated as opaque.
        size_t k = 0;
        while (k < colours.size() && (colours[k] != c || int(k) == transparent)) ++k;
        if (k == colours.size()) colours.push_back(c);
        indices.push_back(uint8_t(k));
    }
    if (colours.size() > 4) throw std::runtime_error("too many colours for the test GIF writer");
    // The header announces four entries, so a shorter palette is padded with black.
    colours.resize(4, 0);
    Bytes out;
    Append(out, "GIF89a", 6);
    Le16(out, unsigned(p.width)), Le16(out, unsigned(p.height));
    // The low three bits of 0xF1 hold 1, which GIF reads as a table of 2^(1 + 1) = 4 entries.
    out.push_back(0xF1), out.push_back(0), out.push_back(0);  // global table of 4 entries
    for (uint32_t c : colours) out.push_back(uint8_t(c >> 16)), out.push_back(uint8_t(c >> 8)), out.push_back(uint8_t(c));
    if (transparent >= 0) {
        // Graphic control extension naming the transparent index. It applies to the image that
        // follows, so it has to come before the image descriptor.
        const uint8_t gce[] = {0x21, 0xF9, 4, 1, 0, 0, uint8_t(transparent), 0};
        Append(out, gce, sizeof gce);
    }
    out.push_back(0x2C);
    Le16(out, 0), Le16(out, 0), Le16(out, unsigned(p.width)), Le16(out, unsigned(p.height));
    out.push_back(0);
    out.push_back(2);  // minimum code size
    Bytes data;
    uint32_t bits = 0;
    int count = 0;
    // Packs 3-bit codes from the low end up and moves out full bytes. Codes 4, 1, 4 give 4 + (1 <<
    // 3) + (4 << 6) = 268: byte 0x0C goes out and one bit, a 1, stays behind.
    auto emit = [&](unsigned code) {
        bits |= code << count;
        count += 3;
        while (count >= 8) data.push_back(uint8_t(bits)), bits >>= 8, count -= 8;
    };
    // With a minimum code size of 2, code 4 clears the table and code 5 ends the data.
    for (uint8_t index : indices) emit(4), emit(index);
    emit(5);
    if (count > 0) data.push_back(uint8_t(bits));
    // GIF splits the data into blocks with a length byte in front, at most 255 bytes each: 300
    // bytes become 255 and 45. The 0 pushed after the loop ends the sequence.
    for (size_t at = 0; at < data.size(); at += 255) {
        const size_t n = std::min<size_t>(255, data.size() - at);
        out.push_back(uint8_t(n));
        Append(out, data.data() + at, n);
    }
    out.push_back(0);
    out.push_back(0x3B);
    return out;
}

Bytes EncodeHeic(const Picture& p, const Bytes& icc) {
    Bytes out;
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    // A libheif without an HEVC encoder gives an empty result rather than an exception, so callers
    // need to check for that.
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(ctx);
        return out;
    }
    heif_encoder_set_lossy_quality(encoder, 95);
    heif_image* image = nullptr;
    heif_image_create(p.width, p.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, p.width, p.height, 8);
    if (!icc.empty()) heif_image_set_raw_color_profile(image, "prof", icc.data(), icc.size());
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            std::memcpy(plane + y * stride + x * 3, &p.rgba[(size_t(y) * size_t(p.width) + size_t(x)) * 4], 3);
    heif_context_encode_image(ctx, image, encoder, nullptr, nullptr);
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
        Append(*static_cast<Bytes*>(userdata), data, size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
    };
    // Hands the finished file to the callback above, which appends it to out.
    heif_context_write(ctx, &writer, &out);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    return out;
}

Bytes EncodeHeic10(int width, int height, const std::vector<uint16_t>& rgb, int primaries) {
    Bytes out;
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(ctx);
        return out;
    }
    heif_encoder_set_lossless(encoder, 1);
    heif_encoder_set_parameter_string(encoder, "chroma", "444");
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RRGGBB_LE, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 10);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
        std::memcpy(plane + y * stride, rgb.data() + size_t(y) * size_t(width) * 3, size_t(width) * 6);
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(primaries));
    heif_nclx_color_profile_set_transfer_characteristics(nclx, 13);
    heif_nclx_color_profile_set_matrix_coefficients(nclx, 1);
    nclx->full_range_flag = 1;
    heif_image_set_nclx_color_profile(image, nclx);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->output_nclx_profile = nclx;
    options->macOS_compatibility_workaround_no_nclx_profile = 0;  // write the nclx box
    const heif_error e = heif_context_encode_image(ctx, image, encoder, options, nullptr);
    heif_encoding_options_free(options);
    heif_nclx_color_profile_free(nclx);
    if (e.code == heif_error_Ok) {
        heif_writer writer{};
        writer.writer_api_version = 1;
        writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
            Append(*static_cast<Bytes*>(userdata), data, size);
            return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
        };
        heif_context_write(ctx, &writer, &out);
    }
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    return out;
}

Bytes EncodePsd(const Picture& p, int bits) {
    Bytes out;
    Append(out, "8BPS", 4);
    Be16(out, 1);
    Append(out, "\0\0\0\0\0\0", 6);
    Be16(out, 3);
    Be32(out, uint32_t(p.height)), Be32(out, uint32_t(p.width));
    Be16(out, unsigned(bits)), Be16(out, 3);
    Be32(out, 0), Be32(out, 0), Be32(out, 0);  // colour mode data, resources, layers
    Be16(out, 0);                              // raw image data, one plane per channel
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < size_t(p.width) * size_t(p.height); ++i) {
            const uint8_t v = p.rgba[i * 4 + size_t(c)];
            if (bits == 16) Be16(out, v * 257u);
            else out.push_back(v);
        }
    return out;
}

void WriteExr(const std::string& path, int width, int height, const std::vector<float>& rgba, int originX,
              int originY) {
    const Imath::Box2i data(Imath::V2i(originX, originY), Imath::V2i(originX + width - 1, originY + height - 1));
    Imf::RgbaOutputFile file(path.c_str(), data, data, Imf::WRITE_RGBA);
    std::vector<Imf::Rgba> pixels(size_t(width) * size_t(height));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = Imf::Rgba(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2], rgba[i * 4 + 3]);
    file.setFrameBuffer(pixels.data() - originX - size_t(originY) * size_t(width), 1, size_t(width));
    file.writePixels(height);
}

Bytes WithExifOrientation(const Bytes& jpeg, int orientation) {
    Bytes exif;
    Append(exif, "Exif\0\0", 6);
    Append(exif, "MM\0*", 4);
    Be32(exif, 8);                    // first IFD
    Be16(exif, 1);                    // one entry
    Be16(exif, 0x0112), Be16(exif, 3), Be32(exif, 1);
    Be16(exif, unsigned(orientation)), Be16(exif, 0);
    Be32(exif, 0);                    // no next IFD
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.push_back(0xFF), out.push_back(0xE1);
    Be16(out, unsigned(exif.size() + 2));
    out.insert(out.end(), exif.begin(), exif.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

Bytes SwappedPrimariesProfile() {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.15, 0.06, 1.0}, {0.30, 0.60, 1.0}, {0.64, 0.33, 1.0}};
    const double srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes out(size);
    cmsSaveProfileToMem(profile, out.data(), &size);
    cmsCloseProfile(profile);
    return out;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace Platform::test
