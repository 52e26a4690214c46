// Image decoding per format and model loading. Two comparisons:
//  - in process: LoadImageRGBA against the same library called directly in
//    this process on the same file (read into memory, or opened by libtiff),
//    with the same output (bottom row first, RGBA, premultiplied where the
//    layer premultiplies), both into a reused output vector, runs alternating;
//    on a noisy (photo-like) and a flat (smooth gradients) 2048 x 1536 picture;
//  - against the command-line decoders of the same libraries where Debian has
//    them (djpeg, dwebp, tiff2rgba, assimp info), whose times include
//    starting their process (a few ms) and writing their output to /dev/null
//    (tiff2rgba writes an uncompressed TIFF to a file).
//
//   bench_import [--runs N] [--in-process-only]
#include "bench/import/GridModel.h"
#include "platform/import/Import.h"

#include <ImfRgbaFile.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Times the platform layer's image and model loaders on files it generates itself. It first writes
// synthetic pictures and a grid model into a temporary directory, since both measuring stages read
// from there. The first stage loads a file through the layer and through a direct library call in
// turn, and also compares the two outputs byte for byte. The second stage times the layer alone
// and, where a command-line decoder is found, the whole life of that child process. Results are
// medians printed as tables; errors go to stderr, so the tables can be redirected separately.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// The table headings spell out 2048x1536 as text, so a change here has to be made there as well.
constexpr int kWidth = 2048, kHeight = 1536;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value so that sorting leaves the caller's run order alone. With an even
// count it picks the upper of the two middle values: four runs give index 2 of the sorted list.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Save(const std::string& path, const void* data, size_t size) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when Save returns.
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

// Gradients, with grain (a photo-like picture) or without (a flat one).
std::vector<uint8_t> MakePicture(bool grainy = true) {
    std::vector<uint8_t> rgba(size_t(kWidth) * kHeight * 4);
    // The fixed seed makes the noisy picture identical from one start of the benchmark to the
    // next, so timings stay comparable.
    uint32_t seed = 1;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. It advances
            // for flat pictures too, where its value goes unused.
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so grain runs from -8 to 7. One value serves all
            // three colours of a pixel, which makes the noise a change of brightness rather than
            // of hue.
            const int grain = grainy ? int(seed >> 28) - 8 : 0;
            uint8_t* p = &rgba[(size_t(y) * kWidth + size_t(x)) * 4];
            // Multiplying before dividing keeps the integer ramp from collapsing to zero: x = 1024
            // gives 261120 / 2048 = 127. The clamp matters at the edges, where x = 0 with grain -8
            // would otherwise wrap to 248.
            p[0] = uint8_t(std::clamp(x * 255 / kWidth + grain, 0, 255));
            p[1] = uint8_t(std::clamp(y * 255 / kHeight + grain, 0, 255));
            p[2] = uint8_t(std::clamp(int(128 + 100 * std::sin((x + y) * 0.01)) + grain, 0, 255));
            p[3] = 255;
        }
    return rgba;
}

// The picture as PNG (without an alpha channel, as photographs are stored),
// JPEG, WebP and LZW TIFF named `<stem>.png` and so on.
void WriteCommonFormats(const std::string& stem, const std::vector<uint8_t>& rgba) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = kWidth, png.height = kHeight, png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    // Copies three of every four bytes, dropping the alpha that MakePicture set to 255.
    for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);
    // A row stride of 0 tells libpng that the rows are tightly packed.
    png_image_write_to_file(&png, (stem + ".png").c_str(), 0, rgb.data(), 0, nullptr);

    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    // A null buffer with size 0 makes TurboJPEG allocate the output itself, which is why it must
    // be released with tjFree. Colour is stored at half resolution in both directions (4:2:0), so
    // decoders also have to upsample it.
    tjCompress2(tj, rgba.data(), kWidth, kWidth * 4, kHeight, TJPF_RGBA, &jpeg, &jpegSize, TJSAMP_420, 90, 0);
    Save(stem + ".jpg", jpeg, jpegSize);
    tjFree(jpeg);
    tjDestroy(tj);

    uint8_t* webp = nullptr;
    // This is the lossy encoder at quality 90. It allocates the result, which the caller releases
    // with WebPFree.
    const size_t webpSize = WebPEncodeRGBA(rgba.data(), kWidth, kHeight, kWidth * 4, 90, &webp);
    Save(stem + ".webp", webp, webpSize);
    WebPFree(webp);

    TIFF* tif = TIFFOpen((stem + ".tif").c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kHeight));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Strips are compressed independently, so 1536 rows at 16 per strip make 96 separate LZW
    // streams.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u);
    std::vector<uint8_t> row(size_t(kWidth) * 3);
    // LZW data has to be written in row order within a strip, so the rows go from top to bottom.
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) std::memcpy(&row[size_t(x) * 3], &rgba[(size_t(y) * kWidth + size_t(x)) * 4], 3);
        TIFFWriteScanline(tif, row.data(), uint32_t(y), 0);
    }
    // Closing writes out the last buffered strip and the directory; without it the file could not
    // be read.
    TIFFClose(tif);
}

void WriteInputs(const std::string& dir, const std::vector<uint8_t>& rgba) {
    WriteCommonFormats(dir + "/pic", rgba);
    WriteCommonFormats(dir + "/flat", MakePicture(false));

    // The two float formats are made from the noisy picture only; there is no flat variant of
    // them.
    std::vector<Imf::Rgba> half(size_t(kWidth) * kHeight);
    for (size_t i = 0; i < half.size(); ++i)
        half[i] = Imf::Rgba(rgba[i * 4] / 64.0f, rgba[i * 4 + 1] / 255.0f, rgba[i * 4 + 2] / 255.0f, 1.0f);
    Imf::RgbaOutputFile exr((dir + "/pic.exr").c_str(), kWidth, kHeight, Imf::WRITE_RGBA);
    // Strides are counted in pixels, not bytes: 1 to the next pixel, kWidth to the next row. The
    // frame buffer must be set before writePixels, and the file is finished when exr goes out of
    // scope.
    exr.setFrameBuffer(half.data(), 1, kWidth);
    exr.writePixels(kHeight);

    // Radiance HDR, flat (uncompressed) scanlines.
    std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(kHeight) + " +X " +
                      std::to_string(kWidth) + "\n";
    // Setting the top bit keeps each colour byte at 128 or more, so no pixel can look like the
    // small marker bytes that introduce a run-length encoded scanline. The shared exponent 129
    // scales by 2^(129-128), so a byte of 128 stands for 128 / 256 * 2 = 1.0 and 255 for about
    // 1.99.
    for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
        const char px[4] = {char(rgba[i * 4] | 0x80), char(rgba[i * 4 + 1] | 0x80), char(rgba[i * 4 + 2] | 0x80), char(129)};
        hdr.append(px, 4);
    }
    Save(dir + "/pic.hdr", hdr.data(), hdr.size());
}

void WriteModel(const std::string& path) { Bench::WriteGridModel(path); }

// Looks for an executable of that name in each PATH directory, so that a missing tool shows as a
// dash in the table instead of being started and failing in every run.
bool OnPath(const char* tool) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    // For "/usr/bin:/bin" the first pass takes characters 0 to 7 and moves start to 9; the second
    // finds no colon, takes the rest and leaves the loop.
    for (size_t start = 0; start <= p.size();) {
        const size_t end = p.find(':', start);
        const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Runs argv with stdout and stderr on /dev/null; milliseconds, or -1 on failure.
double TimeCommand(const std::vector<std::string>& args) {
    // The pointers borrow the strings in args, which outlive the spawn call, and the list must end
    // with a null pointer.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so the cost of creating the process is part of the
    // result.
    const auto start = Clock::now();
    pid_t pid = 0;
    // posix_spawnp returns an error number directly rather than through errno. A failed exec may
    // instead surface as a child that exits with 127, which the status check below turns into -1.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = Ms(Clock::now() - start);
    // Death by a signal or a nonzero exit code counts as failure, so a decoder that gave up early
    // cannot pass for a fast one.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// The whole file in a buffer left uninitialised until read, as a direct
// caller of a decoding library would read it.
struct FileBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

bool ReadFile(const std::string& path, FileBytes& bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    // The extra byte keeps the allocation nonzero for an empty file, which reads as success with
    // size 0.
    bytes.data.reset(new uint8_t[size_t(st.st_size) + 1]);
    bytes.size = 0;
    // read may deliver less than was asked for, so it is repeated until the size from fstat is
    // reached. An error or an early end of file leaves the loop, and the final size comparison
    // then reports failure.
    while (bytes.size < size_t(st.st_size)) {
        const ssize_t n = read(fd, bytes.data.get() + bytes.size, size_t(st.st_size) - bytes.size);
        if (n <= 0) break;
        bytes.size += size_t(n);
    }
    close(fd);
    return bytes.size == size_t(st.st_size);
}

// The libraries called directly with the layer's output layout: RGBA rows
// bottom row first, colour premultiplied where a picture has alpha below
// full (none of these pictures has), into `out`, which keeps its storage.
bool DirectJpeg(const std::string& path, std::vector<uint8_t>& out) {
    FileBytes bytes;
    if (!ReadFile(path, bytes)) return false;
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, colour = 0;
    bool ok = tjDecompressHeader3(tj, bytes.data.get(), bytes.size, &w, &h, &sub, &colour) == 0;
    if (ok) {
        // Once the warm-up has sized the vector, this resize neither allocates nor fills anything,
        // so the timed runs measure decoding alone.
        out.resize(size_t(w) * size_t(h) * 4);
        ok = tjDecompress2(tj, bytes.data.get(), bytes.size, out.data(), w, w * 4, h, TJPF_RGBA, TJFLAG_BOTTOMUP) == 0;
    }
    tjDestroy(tj);
    return ok;
}

bool DirectPng(const std::string& path, std::vector<uint8_t>& out) {
    FileBytes bytes;
    if (!ReadFile(path, bytes)) return false;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data.get(), bytes.size)) return false;
    // Must follow the begin call, which fills in the file's own format. Asking for RGBA makes
    // libpng add an opaque alpha channel to these RGB files.
    png.format = PNG_FORMAT_RGBA;
    out.resize(size_t(png.width) * png.height * 4);
    // A negative row stride makes libpng store the bottom row first, while the pointer still names
    // the start of the buffer. For a width of 2048 it is -8192.
    return png_image_finish_read(&png, nullptr, out.data(), -png_int_32(png.width * 4), nullptr) != 0;
}

bool DirectWebp(const std::string& path, std::vector<uint8_t>& out) {
    FileBytes bytes;
    if (!ReadFile(path, bytes)) return false;
    WebPDecoderConfig config;
    // The initialisation has to come first because it clears the structure; reading the features
    // then supplies the width and height that size the output.
    if (!WebPInitDecoderConfig(&config) || WebPGetFeatures(bytes.data.get(), bytes.size, &config.input) != VP8_STATUS_OK)
        return false;
    const size_t rowBytes = size_t(config.input.width) * 4;
    out.resize(rowBytes * size_t(config.input.height));
    // MODE_rgbA is libwebp's RGBA with the colour already multiplied by alpha.
    config.output.colorspace = MODE_rgbA;
    config.options.flip = 1;
    // With external memory the decoder writes straight into out, which saves a copy and leaves the
    // storage owned by the vector. The free call after decoding does not release it.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out.data();
    config.output.u.RGBA.stride = int(rowBytes);
    config.output.u.RGBA.size = out.size();
    const bool ok = WebPDecode(bytes.data.get(), bytes.size, &config) == VP8_STATUS_OK;
    WebPFreeDecBuffer(&config.output);
    return ok;
}

bool DirectTiff(const std::string& path, std::vector<uint8_t>& out) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    out.resize(size_t(w) * h * 4);
    // libtiff packs a pixel into a 32-bit word with red in the lowest byte, which on a
    // little-endian machine lies in memory as R, G, B, A. The last argument makes it stop at the
    // first decoding error.
    const bool ok =
        TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(out.data()), ORIENTATION_BOTLEFT, 1) != 0;
    TIFFClose(tif);
    return ok;
}

// The callable does its own timing and returns milliseconds, so it can leave out work that should
// not count. TimeCommand's -1 sorts first: with nine runs, five failures make the median -1.
template <typename F>
double MedianOf(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(f());
    return Median(t);
}

} // namespace

int main(int argc, char** argv) {
    int runs = 9;
    bool inProcessOnly = false;
    for (int i = 1; i < argc; ++i) {
        // A value that is not a number becomes 0 and is raised to 1, so there is at least one
        // sample. A trailing --runs without a value falls through to the usage message.
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--in-process-only")) inProcessOnly = true;
        else {
            std::fprintf(stderr, "usage: bench_import [--runs N] [--in-process-only]\n");
            return 2;
        }
    }
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/morvanta-bench-import-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::fprintf(stderr, "bench_import: writing inputs to %s ...\n", dir.c_str());
    WriteInputs(dir, MakePicture());
    WriteModel(dir + "/grid.ply");

    std::printf("In process, against the library called directly (same file, same output layout, reused output\n"
                "vector, runs alternating); speed = direct time / LoadImageRGBA time, median of %d\n", runs);
    std::printf("%-22s %12s %14s %10s\n", "input 2048x1536", "ours (ms)", "direct (ms)", "speed");
    const struct {
        const char* name;
        const char* stem;
        const char* ext;
        bool (*direct)(const std::string&, std::vector<uint8_t>&);
    } directRows[] = {
        {"JPEG noisy", "pic", ".jpg", DirectJpeg},   {"JPEG flat", "flat", ".jpg", DirectJpeg},
        {"PNG noisy", "pic", ".png", DirectPng},     {"PNG flat", "flat", ".png", DirectPng},
        {"WebP noisy", "pic", ".webp", DirectWebp},  {"WebP flat", "flat", ".webp", DirectWebp},
        {"TIFF LZW noisy", "pic", ".tif", DirectTiff}, {"TIFF LZW flat", "flat", ".tif", DirectTiff},
    };
    for (const auto& r : directRows) {
        const std::string file = dir + "/" + r.stem + r.ext;
        std::vector<uint8_t> mine, theirs;
        int w = 0, h = 0;
        std::string err;
        // One warm-up each, which also sizes the output vectors.
        bool ok = Platform::LoadImageRGBA(file, mine, w, h, err) && r.direct(file, theirs);
        if (!ok || mine.size() != theirs.size()) {
            std::fprintf(stderr, "bench_import: %s: %s\n", r.name, ok ? "sizes differ" : err.c_str());
            continue;
        }
        std::vector<double> ours, direct;
        // Which side goes first alternates too: the one that follows the
        // other finds the processor's caches and clock as the other left them.
        for (int i = 0; i < runs; ++i) {
            for (int side = 0; side < 2; ++side) {
                const auto start = Clock::now();
                // In run 0 the layer goes first and in run 1 the direct call does; each side still
                // gets exactly one sample per run.
                if ((side + i) % 2 == 0) {
                    Platform::LoadImageRGBA(file, mine, w, h, err);
                    ours.push_back(Ms(Clock::now() - start));
                } else {
                    r.direct(file, theirs);
                    direct.push_back(Ms(Clock::now() - start));
                }
            }
        }
        size_t apart = 0;
        // Compares what the last timed runs left behind, outside the timing. The indices are valid
        // for both because the sizes were found equal after the warm-up.
        for (size_t i = 0; i < mine.size(); ++i) apart += mine[i] != theirs[i];
        std::printf("%-22s %12.1f %14.1f %9.2fx%s\n", r.name, Median(ours), Median(direct),
                    Median(direct) / Median(ours), apart ? "  (outputs differ)" : "");
    }
    if (inProcessOnly) {
        std::filesystem::remove_all(dir);
        return 0;
    }
    std::printf("\nAgainst command-line decoders (their process start included); ratio = our time / theirs\n");

    struct Row {
        const char* name;
        std::string file;
        bool asFloat;
        // The command line to time, with the program first; empty where there is no command to
        // compare with.
        std::vector<std::string> peer;
    };
    const std::vector<Row> rows = {
        {"PNG", dir + "/pic.png", false, {}},
        {"JPEG", dir + "/pic.jpg", false, {"djpeg", "-outfile", "/dev/null", dir + "/pic.jpg"}},
        {"WebP", dir + "/pic.webp", false, {"dwebp", dir + "/pic.webp", "-pam", "-o", "/dev/null"}},
        {"TIFF (LZW)", dir + "/pic.tif", false, {"tiff2rgba", "-c", "none", dir + "/pic.tif", dir + "/out.tif"}},
        {"OpenEXR (float)", dir + "/pic.exr", true, {}},
        {"Radiance HDR (float)", dir + "/pic.hdr", true, {}},
    };
    std::printf("%-22s %12s %14s %10s\n", "input 2048x1536", "ours (ms)", "peer (ms)", "ratio");
    for (const Row& r : rows) {
        std::vector<uint8_t> rgba;
        std::vector<float> rgb;
        int w = 0, h = 0;
        std::string err;
        // The output vectors live outside the lambda, so later runs can reuse their storage. A
        // failed load is reported but its time still enters the median.
        const double ours = MedianOf(runs, [&] {
            const auto start = Clock::now();
            const bool ok = r.asFloat ? Platform::LoadImageFloatRGB(r.file, rgb, w, h, err)
                                      : Platform::LoadImageRGBA(r.file, rgba, w, h, err);
            if (!ok) std::fprintf(stderr, "bench_import: %s: %s\n", r.name, err.c_str());
            return Ms(Clock::now() - start);
        });
        double peer = -1;
        if (!r.peer.empty() && OnPath(r.peer[0].c_str())) peer = MedianOf(runs, [&] { return TimeCommand(r.peer); });
        // A peer that is absent or mostly failed leaves -1 here and is shown as a dash. Below 1 in
        // the ratio column means the layer was faster, the reverse of the speed column in the
        // first table.
        if (peer > 0)
            std::printf("%-22s %12.1f %14.1f %9.2fx  (%s)\n", r.name, ours, peer, ours / peer, r.peer[0].c_str());
        else
            std::printf("%-22s %12.1f %14s %10s\n", r.name, ours, "-", "-");
    }

    std::vector<Platform::ModelVertex> vertices;
    std::vector<uint32_t> indices;
    std::string err;
    // The model gets a third of the image runs: 9 become 3, and 1 or 2 still give one.
    const int modelRuns = std::max(1, runs / 3);
    const double ours = MedianOf(modelRuns, [&] {
        const auto start = Clock::now();
        if (!Platform::LoadModel(dir + "/grid.ply", vertices, indices, err))
            std::fprintf(stderr, "bench_import: model: %s\n", err.c_str());
        return Ms(Clock::now() - start);
    });
    double peer = -1;
    if (OnPath("assimp")) peer = MedianOf(modelRuns, [&] { return TimeCommand({"assimp", "info", dir + "/grid.ply"}); });
    // The temporary strings behind the c_str calls live until the end of this statement, long
    // enough for printf. Cutting to four characters turns 0.532100 into 0.53. The counts come from
    // the last load.
    std::printf("%-22s %12.1f %14s %10s  (%zu vertices, %zu triangles)\n", "PLY 1M triangles", ours,
                peer > 0 ? std::to_string(int(peer)).c_str() : "-",
                peer > 0 ? (std::to_string(ours / peer).substr(0, 4) + "x").c_str() : "-", vertices.size(),
                indices.size() / 3);

    std::filesystem::remove_all(dir);
    return 0;
}
