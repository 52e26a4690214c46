#pragma once
// A scripted V4L2 driver behind the backend's system-call table: device
// nodes with capabilities, formats and sizes, memory-mapped buffers, and a
// script of what each dequeue returns.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Platform::test {

struct FakeFormat {
    uint32_t fourcc = 0;
    std::vector<std::pair<int, int>> sizes;
};

struct FakeNodeSpec {
    std::string path;
    std::string card;
    std::string bus;
    uint32_t caps = 0; // device capabilities; see CaptureCaps() and MultiplanarCaps()
    std::vector<FakeFormat> formats;
    int openErrno = 0;     // open() fails with it
    int streamOnErrno = 0; // VIDIOC_STREAMON fails with it
    int rowPadding = 0;    // bytes added to each row of uncompressed formats
    // Reported with the format (V4L2_COLORSPACE_*, V4L2_YCBCR_ENC_*, V4L2_QUANTIZATION_*).
    uint32_t colorspace = 0, ycbcrEncoding = 0, quantization = 0;
    // Frame intervals (numerator, denominator) offered at every size; none:
    // the driver cannot set a rate.
    std::vector<std::pair<uint32_t, uint32_t>> intervals;
    // What stat() reports for the node.
    unsigned gid = 0;
    unsigned mode = 0660;
};

// Video capture with streaming, as a webcam reports it.
uint32_t CaptureCaps();
// The same through the multi-planar calls.
uint32_t MultiplanarCaps();

// What one VIDIOC_DQBUF returns.
struct FakeDequeue {
    enum Kind { Frame, Error, BadIndex, Oversize } kind = Frame;
    std::vector<uint8_t> bytes; // Frame: the buffer's contents (the first plane's)
    std::vector<uint8_t> second; // Frame: the second plane's, for formats with two
    int error = 0;              // Error: errno
};

// Installs itself as the system-call table on construction, restores the
// real one on destruction.
class FakeV4l2 {
public:
    FakeV4l2();
    ~FakeV4l2();
    void SetNodes(const std::vector<FakeNodeSpec>& nodes);
    void Queue(const std::string& path, FakeDequeue event);
    // Paths passed to open(), in order.
    std::vector<std::string> Opened();
    // Descriptors open now, and buffers mapped now.
    int OpenDescriptors();
    int MappedBuffers();
    // The format last set on a node: fourcc, width, height, bytes per row.
    struct Format {
        uint32_t fourcc = 0;
        int width = 0, height = 0, bytesPerLine = 0;
    };
    Format CurrentFormat(const std::string& path);
    // The frame interval last set with VIDIOC_S_PARM: numerator, denominator.
    std::pair<uint32_t, uint32_t> FrameInterval(const std::string& path);
};

} // namespace Platform::test
