#pragma once
// Frames with a known picture, and what a recorded movie holds, read back
// with the layer's own movie reader and with ffprobe.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Platform::test {

// A bottom-up frame: top-left quadrant red, top-right green, bottom-left
// blue, bottom-right grey at (index * 8) % 256. Alpha is 255, or a per-pixel
// pattern of index, x and y when `alphaPattern`.
std::vector<std::uint8_t> PatternFrame(int w, int h, int index, bool bgra,
                                       bool alphaPattern = false);
std::uint8_t PatternAlpha(int x, int y, int index);

struct DecodedFrame {
    double time = 0;
    std::vector<std::uint8_t> rgba; // top-down
};
// Every picture of the first video track, in order; empty on failure.
std::vector<DecodedFrame> DecodeAll(const std::string& path, int& width, int& height);
// The grey value of the bottom-right quadrant, and whether the other three
// quadrants are where they belong (red top-left, green top-right, blue bottom-left).
int GreyOf(const DecodedFrame& f, int w, int h, bool* oriented = nullptr);

// ffprobe's key=value lines for one stream ("v:0", "a:0") and entries.
std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& stream,
                                               const std::string& entries);
// Presentation times of the stream's packets in its time base, sorted.
std::vector<long long> PacketTimes(const std::string& path, const std::string& stream,
                                   std::string* timeBase);
// The major brand of an ISO file ("isom", "qt  ").
std::string MajorBrand(const std::string& path);

} // namespace Platform::test
