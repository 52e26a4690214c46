// OpenEXR through the RGBA interface (which also turns luminance/chroma files
// into RGB), read from memory. The frame buffer runs upwards (negative y
// stride) so the bottom row lands first. EXR colour is linear light with
// premultiplied alpha by the format's own convention.
#include "platform/os/image/ImageDecoders.h"

#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <cstring>
#include <exception>

namespace Platform::os::image {
namespace {

class MemoryStream : public Imf::IStream {
public:
    MemoryStream(const uint8_t* data, size_t size) : Imf::IStream("memory"), data_(data), size_(size) {}
    bool isMemoryMapped() const override { return true; }
    bool read(char c[], int n) override {
        if (n < 0 || uint64_t(n) > size_ - at_) throw std::runtime_error("EXR data ends early");
        std::memcpy(c, data_ + at_, size_t(n));
        at_ += uint64_t(n);
        return at_ < size_;
    }
    char* readMemoryMapped(int n) override {
        if (n < 0 || uint64_t(n) > size_ - at_) throw std::runtime_error("EXR data ends early");
        char* p = const_cast<char*>(reinterpret_cast<const char*>(data_ + at_));
        at_ += uint64_t(n);
        return p;
    }
    uint64_t tellg() override { return at_; }
    void seekg(uint64_t pos) override { at_ = pos <= size_ ? pos : size_; }

private:
    const uint8_t* data_;
    uint64_t size_;
    uint64_t at_ = 0;
};

} // namespace

bool DecodeExr(const uint8_t* data, size_t size, DecodedImage& out, std::string& err) {
    try {
        MemoryStream stream(data, size);
        Imf::RgbaInputFile file(stream);
        const Imath::Box2i window = file.dataWindow();
        const int64_t width = int64_t(window.max.x) - window.min.x + 1;
        const int64_t height = int64_t(window.max.y) - window.min.y + 1;
        if (!SizeAcceptable(width, height)) {
            err = "image too large";
            return false;
        }
        const size_t w = size_t(width), h = size_t(height);
        Imf::Array<Imf::Rgba> pixels(long(w * h));
        // Row y of the data window goes to stored row h - 1 - (y - min.y).
        Imf::Rgba* lastRow = &pixels[long((h - 1) * w)];
        const ptrdiff_t xStride = 1, yStride = -ptrdiff_t(w);
        Imf::Rgba* base = lastRow - window.min.x - window.min.y * yStride;
        file.setFrameBuffer(base, size_t(xStride), size_t(yStride));
        file.readPixels(window.min.y, window.max.y);
        out.width = int(width);
        out.height = int(height);
        out.isFloat = true;
        out.srgb = false;
        out.premultiplied = true;
        out.bottomUp = true;
        out.sourceBits = 16;
        out.f32.resize(w * h * 4);
        float* dst = out.f32.data();
        for (size_t i = 0; i < w * h; ++i) {
            const Imf::Rgba& p = pixels[long(i)];
            dst[i * 4 + 0] = p.r;
            dst[i * 4 + 1] = p.g;
            dst[i * 4 + 2] = p.b;
            dst[i * 4 + 3] = p.a;
        }
        return true;
    } catch (const std::exception& e) {
        err = e.what();
    } catch (...) {
        err = "could not decode OpenEXR";
    }
    return false;
}

} // namespace Platform::os::image
