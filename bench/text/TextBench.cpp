// Outlines per second for a 20-character line and rasterisations per second
// of a 512x128 box, against pango-view drawing the same text into a PNG (the
// peer pays a process start per picture, so its figure is an upper bound).
#include "platform/text/Text.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double PerSecond(int n, F f) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    const std::string line = "Morvanta text bench!"; // 20 characters
    std::vector<Platform::TextContour> contours;
    std::string err;
    Platform::GetTextOutlines(line, "DejaVu Sans", 0, contours, err); // warm the font caches
    const double outlines = PerSecond(300, [&] { Platform::GetTextOutlines(line, "DejaVu Sans", 0, contours, err); });

    Platform::TextRasterRequest r;
    r.text = "The quick brown fox jumps over the lazy dog";
    r.fontName = "DejaVu Sans";
    r.fontSize = 40;
    r.boxMode = true;
    r.boxWidth = 0.9f;
    std::vector<uint32_t> pixels(512 * 128);
    float used = 0;
    const double rasters = PerSecond(300, [&] {
        Platform::RasterizeText(r, 512, 128, reinterpret_cast<uint8_t*>(pixels.data()), used);
    });
    const double fitted = PerSecond(100, [&] {
        r.autoFit = true;
        Platform::RasterizeText(r, 512, 128, reinterpret_cast<uint8_t*>(pixels.data()), used);
    });

    std::printf("outlines of a 20-character line   %8.0f /s (%zu contours)\n", outlines, contours.size());
    std::printf("512x128 box rasterisations        %8.0f /s\n", rasters);
    std::printf("512x128 box with auto-fit         %8.0f /s\n", fitted);
    if (std::system("command -v pango-view >/dev/null 2>&1") == 0) {
        const std::string cmd = "pango-view --font='DejaVu Sans 30px' --width=460 --wrap=word -q -o /tmp/morvanta-bench-text.png "
                                "--text='" + r.text + "' >/dev/null 2>&1";
        const double peer = PerSecond(20, [&] { (void)std::system(cmd.c_str()); });
        std::printf("pango-view, same box, to a PNG    %8.0f /s (ratio %.1fx)\n", peer, rasters / peer);
    } else {
        std::printf("pango-view not installed (package pango1.0-tools): no peer figure\n");
    }
    return 0;
}
