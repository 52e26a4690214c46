/*
 * Makes test pictures that carry their own frame number and reads recordings back to see which
 * pictures arrived, where and when. PatternFrame writes the index into a grey quadrant, DecodeAll
 * turns a movie into top-down RGBA, and GreyOf recovers the grey and checks the orientation.
 * Stream properties and packet times come from the text ffprobe prints. Failures mostly show as
 * empty results, so callers should check sizes before indexing.
 */
#include "tests/recorder/RecorderTestSupport.h"

#include "platform/os/video/MovieReader.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace Platform::test {

// Wraps at 256: x 31, y 15, index 3 gives 217 + 45 + 33 = 295, stored as 39. Here y counts from
// the top of the picture.
std::uint8_t PatternAlpha(int x, int y, int index) {
    return static_cast<std::uint8_t>(x * 7 + y * 3 + index * 11);
}

std::vector<std::uint8_t> PatternFrame(int w, int h, int index, bool bgra, bool alphaPattern) {
    std::vector<std::uint8_t> f(static_cast<size_t>(w) * h * 4);
    // Wraps every 32 frames, so index 32 looks like index 0.
    const std::uint8_t grey = static_cast<std::uint8_t>(index * 8);
    for (int row = 0; row < h; ++row) {
        const int y = h - 1 - row; // picture row shown by this memory row
        for (int x = 0; x < w; ++x) {
            std::uint8_t r, g, b;
            if (y < h / 2) {
                r = x < w / 2 ? 255 : 0;
                g = x < w / 2 ? 0 : 255;
                b = 0;
            } else if (x < w / 2) {
                r = g = 0;
                b = 255;
            } else {
                r = g = b = grey;
            }
            std::uint8_t* p = &f[(static_cast<size_t>(row) * w + x) * 4];
            p[0] = bgra ? b : r;
            p[1] = g;
            p[2] = bgra ? r : b;
            p[3] = alphaPattern ? PatternAlpha(x, y, index) : 255;
        }
    }
    return f;
}

// `width` and `height` are set only once a picture is decoded. A failed conversion discards all
// the frames, so a partial list is not mistaken for the movie.
std::vector<DecodedFrame> DecodeAll(const std::string& path, int& width, int& height) {
    std::vector<DecodedFrame> frames;
    std::string err;
    auto asset = os::OpenMovieFile(path, err);
    if (!asset) return frames;
    auto reader = asset->CreateReader(err);
    if (!reader || !reader->StartReading(0, os::kMovieTimeEnd, err)) return frames;
    while (auto s = reader->NextSample()) {
        if (!s->HasPicture()) continue;
        width = s->Width();
        height = s->Height();
        DecodedFrame f;
        f.time = s->Time();
        f.rgba.resize(static_cast<size_t>(width) * height * 4);
        if (!s->ConvertToRgba(f.rgba.data(), width * 4, width, height)) return {};
        frames.push_back(std::move(f));
    }
    return frames;
}

int GreyOf(const DecodedFrame& f, int w, int h, bool* oriented) {
    auto px = [&](int x, int y) { return &f.rgba[(static_cast<size_t>(y) * w + x) * 4]; };
    auto near = [](const std::uint8_t* p, int r, int g, int b) {
        return std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24;
    };
    // Samples the middle of each quadrant, away from edges that lossy coding blurs: at 64x48, x is
    // 16 or 47 and y is 12 or 35.
    const int top = h / 4, bottom = h - 1 - h / 4, left = w / 4, right = w - 1 - w / 4;
    if (oriented)
        *oriented = near(px(left, top), 255, 0, 0) && near(px(right, top), 0, 255, 0) &&
                    near(px(left, bottom), 0, 0, 255);
    return px(right, bottom)[1];
}

// If `stream` selects several streams, later values overwrite earlier ones. No matching stream
// gives an empty map.
std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& stream,
                                               const std::string& entries) {
    std::map<std::string, std::string> out;
    ProgramResult r =
        RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                    "stream=" + entries, "-of", "default=nw=1", path});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::vector<long long> PacketTimes(const std::string& path, const std::string& stream,
                                   std::string* timeBase) {
    if (timeBase) *timeBase = ProbeStream(path, stream, "time_base")["time_base"];
    ProgramResult r = RunProgram({"ffprobe", "-v", "error", "-select_streams", stream,
                                  "-show_entries", "packet=pts", "-of", "csv=p=0", path});
    std::vector<long long> times;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) times.push_back(std::atoll(line.c_str()));
    // Packets are listed in decoding order, which differs from presentation order when frames are
    // reordered.
    std::sort(times.begin(), times.end());
    return times;
}

std::string MajorBrand(const std::string& path) {
    const std::string bytes = ReadFile(path);
    // An ISO file opens with a 4-byte size and a 4-byte type; the brand follows at byte 8.
    return bytes.size() >= 12 ? bytes.substr(8, 4) : std::string();
}

} // namespace Platform::test
