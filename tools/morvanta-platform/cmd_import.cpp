// "import" and "matte": what an image or model file yields, and masks cut out of pictures.
#include "Commands.h"

#include "platform/import/Import.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

namespace Morvanta::Cli {
namespace {

// Two commands that read pictures and models. "import" first asks for an image report and turns to
// the model loader only when the file is refused as an image; with -o it then decodes the pixels,
// undoes premultiplication and writes a PNG. "matte" decodes a picture the same way, has a
// coverage mask computed from it and writes that as a one-channel PNG. Both treat rows as running
// from the bottom up, so reading and writing have to agree on that. Handlers return 0 for success,
// 1 for a failed operation and 2 for bad usage.
bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

// Stream and status travel together: requested help goes to stdout with 0, a usage error to stderr
// with 2.
int ImportUsage(FILE* to, int code) {
    std::fprintf(to,
                 "usage: morvanta-platform import <file> [-o out.png]\n"
                 "  prints what an image (size, format, premultiplication, colour) or a 3D model\n"
                 "  (vertices, triangles, bounds) yields; -o writes a decoded image back as PNG\n");
    return code;
}

int MatteUsage(FILE* to, int code) {
    std::fprintf(to,
                 "usage: morvanta-platform matte <image> [--person] -o mask.png\n"
                 "  cuts the main subject (or, with --person, the people) out of an image and\n"
                 "  writes the coverage mask as a grey PNG\n");
    return code;
}

// Straight-alpha copy of premultiplied RGBA, for a PNG that looks like the picture.
std::vector<uint8_t> Unpremultiply(const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> out(rgba);
    for (size_t i = 0; i < out.size(); i += 4) {
        const unsigned a = out[i + 3];
        // Alpha 0 would divide by zero and has no colour to recover; at 255 straight and
        // premultiplied values are equal.
        if (a == 0 || a == 255) continue;
        // Adding half of alpha rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128
        // = 128. The cap handles colour greater than its alpha, where 200 at alpha 100 would give
        // 510 and wrap in a byte.
        for (size_t c = 0; c < 3; ++c) out[i + c] = uint8_t(std::min(255u, (out[i + c] * 255u + a / 2) / a));
    }
    return out;
}

// Reached from RunImport once the image reader has turned the file down. Geometry is loaded only
// to be measured, and nothing is written.
int DescribeModel(const std::string& path, const std::string& output) {
    std::vector<Platform::ModelVertex> vertices;
    std::vector<uint32_t> indices;
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    if (!Platform::LoadModel(path, vertices, indices, err)) {
        std::fprintf(stderr, "import: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    float lo[3], hi[3];
    // Starting at opposite infinities lets the first vertex set both ends of the range. With no
    // vertices the bounds print as inf .. -inf.
    std::fill(lo, lo + 3, std::numeric_limits<float>::infinity());
    std::fill(hi, hi + 3, -std::numeric_limits<float>::infinity());
    for (const Platform::ModelVertex& v : vertices)
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], v.position[a]), hi[a] = std::max(hi[a], v.position[a]);
    std::printf("file        %s\n", path.c_str());
    std::printf("kind        3D model\n");
    std::printf("vertices    %zu\n", vertices.size());
    // Three indices make one triangle, so 36 indices count as 12.
    std::printf("triangles   %zu\n", indices.size() / 3);
    std::printf("bounds      (%g, %g, %g) .. (%g, %g, %g)\n", lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
    std::printf("loaded in   %.1f ms\n", ms);
    // An output path does not make the command fail for a model: the note goes to stderr and the
    // status stays 0.
    if (!output.empty()) std::fprintf(stderr, "import: -o writes images only; nothing written\n");
    return 0;
}

int RunImport(const std::vector<std::string>& args) {
    std::string path, output;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) return ImportUsage(stdout, 0);
        // A trailing -o with no value fails this test, then the path test because of its dash, and
        // ends as an unexpected argument. A second file name ends there too, as path is already
        // filled.
        if ((a == "-o" || a == "--output") && i + 1 < args.size()) output = args[++i];
        else if (path.empty() && !a.empty() && a[0] != '-') path = a;
        else {
            std::fprintf(stderr, "import: unexpected argument '%s'\n", a.c_str());
            return ImportUsage(stderr, 2);
        }
    }
    if (path.empty()) return ImportUsage(stderr, 2);

    Platform::import::ImageReport report;
    std::string err;
    if (!Platform::import::DescribeImage(path, report, err)) {
        // The fallback depends on this exact error text. If the wording in DescribeImage changes,
        // model files stop here with an image error.
        if (err == "not an image this Mac can read") return DescribeModel(path, output);
        std::fprintf(stderr, "import: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    std::printf("file           %s\n", path.c_str());
    std::printf("format         %s, %d bits per sample%s\n", report.format.c_str(), report.sourceBits,
                report.pageCount > 1 ? (", first of " + std::to_string(report.pageCount) + " pages").c_str() : "");
    std::printf("size           %d x %d\n", report.width, report.height);
    // EXIF orientation 1 means the stored rows are already upright; other values are shown with
    // their number.
    std::printf("orientation    %s\n", report.orientation == 1 ? "as stored"
                                                              : ("EXIF " + std::to_string(report.orientation) + ", turned upright").c_str());
    std::printf("alpha          %s\n", report.hasTransparency ? "has transparent pixels" : "opaque");
    std::printf("premultiplied  %s\n", report.decoderPremultiplied ? "by the decoder" : "by the layer");
    std::printf("colour         %s\n", report.linearSource ? "linear light (8-bit output is sRGB-encoded and clipped)"
                                                           : "sRGB (float output converted to linear light)");
    std::printf("rows           bottom row first\n");
    // Without -o the report is the whole job, so the full decode below is skipped.
    if (output.empty()) return 0;

    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    if (!Platform::LoadImageRGBA(path, rgba, w, h, err)) {
        std::fprintf(stderr, "import: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    // PNG stores straight alpha, so writing the premultiplied pixels unchanged would darken
    // translucent edges.
    const std::vector<uint8_t> straight = Unpremultiply(rgba);
    if (!Platform::WriteImagePNG(output, straight.data(), w, h, 4, /*bottomUp=*/true, err)) {
        std::fprintf(stderr, "import: %s: %s\n", output.c_str(), err.c_str());
        return 1;
    }
    std::printf("wrote          %s\n", output.c_str());
    return 0;
}

int RunMatte(const std::vector<std::string>& args) {
    std::string path, output;
    bool person = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) return MatteUsage(stdout, 0);
        if ((a == "-o" || a == "--output") && i + 1 < args.size()) output = args[++i];
        else if (a == "--person") person = true;
        else if (path.empty() && !a.empty() && a[0] != '-') path = a;
        else {
            std::fprintf(stderr, "matte: unexpected argument '%s'\n", a.c_str());
            return MatteUsage(stderr, 2);
        }
    }
    // Unlike import, the output file is required here, since the mask is the main result.
    if (path.empty() || output.empty()) return MatteUsage(stderr, 2);

    std::vector<uint8_t> rgba, mask;
    int w = 0, h = 0;
    std::string err;
    if (!Platform::LoadImageRGBA(path, rgba, w, h, err)) {
        std::fprintf(stderr, "matte: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    const Platform::MattingMode mode = person ? Platform::MattingMode::Person : Platform::MattingMode::Subject;
    // The mode's value indexes the name list, so enum order and name order must match. Going to
    // stderr keeps this notice out of the result on stdout.
    std::fprintf(stderr, "matte: %d x %d, mode %s, back end %s ...\n", w, h,
                 Platform::MattingModeNames()[size_t(mode)].c_str(), Platform::MattingBackend().c_str());
    // The clock starts after decoding and stops before the PNG is written, so the time printed
    // covers the mask alone.
    const auto start = std::chrono::steady_clock::now();
    if (!Platform::SubjectMask(rgba, w, h, mode, mask, err)) {
        std::fprintf(stderr, "matte: %s\n", err.c_str());
        return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    size_t covered = 0;
    // Each comparison adds 0 or 1, so a pixel counts as covered from 128 up. This affects the
    // printed percentage only; the file keeps the soft values.
    for (uint8_t m : mask) covered += m > 127;
    // One channel, with the same bottom-up row order as the decoded picture.
    if (!Platform::WriteImagePNG(output, mask.data(), w, h, 1, /*bottomUp=*/true, err)) {
        std::fprintf(stderr, "matte: %s: %s\n", output.c_str(), err.c_str());
        return 1;
    }
    std::printf("wrote %s: %.1f%% covered, %.0f ms\n", output.c_str(), 100.0 * double(covered) / double(mask.size()), ms);
    return 0;
}

RegisterCommand sImport({"import", "import <file> [-o out.png]", "print what an image or 3D model file yields",
                         RunImport});
RegisterCommand sMatte({"matte", "matte <image> [--person] -o mask.png", "cut the subject or people out of an image",
                        RunMatte});

} // namespace
} // namespace Morvanta::Cli
