#pragma once
// OpenGL for frame sharing: the context current on the calling thread, reading
// a texture back into memory, uploading memory into a texture of our own, and
// a headless context for programs without a window.
//
// Every call saves the OpenGL state it changes (bindings, pixel-store values)
// and restores it before returning, so the application's renderer finds its
// context as it left it. Objects are created in the context current at
// creation and only touched again while that context is current.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform::os {

// The context current on this thread (EGL or GLX), or null.
void* CurrentGlContext();

// Reads textures back through a framebuffer into pixel-buffer objects. The
// read of one frame is started by Read and finished by the next Read (or by
// Finish), so reading overlaps the rendering of the following frame.
class GlTextureReader {
public:
    // Rows of a finished read: row y of the picture (y = 0 at the bottom) at
    // firstRow + y * rowStride.
    struct Rows {
        const uint8_t* firstRow;
        std::ptrdiff_t rowStride;
        int width;
        int height;
    };
    using Sink = void (*)(void* context, const Rows& rows);

    // Null when no context is current.
    static std::unique_ptr<GlTextureReader> Create();
    ~GlTextureReader();
    GlTextureReader(const GlTextureReader&) = delete;
    GlTextureReader& operator=(const GlTextureReader&) = delete;

    // Starts reading level 0 of the 2D `texture` (width x height; `flipped`:
    // its rows are stored top-down) and hands the previous read to `sink`.
    // False when the creating context is not current or the texture cannot be
    // attached to a framebuffer.
    bool Read(uint32_t texture, int width, int height, bool flipped, Sink sink, void* sinkContext);
    // Hands an outstanding read to `sink` now (waits for it).
    void Finish(Sink sink, void* sinkContext);
    bool ContextIsCurrent() const;

private:
    GlTextureReader() = default;
    void Deliver(int index, Sink sink, void* sinkContext);

    void* context_ = nullptr;
    uint32_t framebuffer_ = 0;
    uint32_t buffers_[2] = {0, 0};
    uint64_t capacity_[2] = {0, 0};
    struct Pending {
        bool active = false;
        int width = 0, height = 0;
        bool flipped = false;
        void* fence = nullptr;
    } pending_[2];
    int next_ = 0;
};

// A texture of our own that receives uploaded RGBA frames.
class GlTextureUploader {
public:
    static std::unique_ptr<GlTextureUploader> Create();
    ~GlTextureUploader();
    GlTextureUploader(const GlTextureUploader&) = delete;
    GlTextureUploader& operator=(const GlTextureUploader&) = delete;

    // Uploads tightly packed rows, bottom row first. The texture id, or 0 when
    // the creating context is not current.
    uint32_t Upload(const uint8_t* pixels, int width, int height);
    uint32_t Texture() const { return texture_; }
    bool ContextIsCurrent() const;

private:
    GlTextureUploader() = default;
    void* context_ = nullptr;
    uint32_t texture_ = 0;
    int width_ = 0, height_ = 0;
};

// A desktop OpenGL context without a window (EGL surfaceless platform).
class HeadlessGlContext {
public:
    static std::unique_ptr<HeadlessGlContext> Create(std::string& err);
    ~HeadlessGlContext();
    HeadlessGlContext(const HeadlessGlContext&) = delete;
    HeadlessGlContext& operator=(const HeadlessGlContext&) = delete;

    bool MakeCurrent();
    // Leaves the calling thread without a current context.
    void Release();
    // The renderer's name, e.g. for tool output.
    std::string Renderer();

private:
    HeadlessGlContext() = default;
    void* display_ = nullptr;
    void* context_ = nullptr;
};

// Helpers for programs and tests that draw with the headless context.
// A 2D RGBA8 texture holding `pixels` (bottom row first), or 0.
uint32_t GlCreateTexture(const uint8_t* pixels, int width, int height);
// Replaces the pixels of a texture made by GlCreateTexture (same size).
bool GlUpdateTexture(uint32_t texture, const uint8_t* pixels, int width, int height);
void GlDeleteTexture(uint32_t texture);
// Reads level 0 of a 2D texture into tightly packed rows, bottom row first.
bool GlReadTexture(uint32_t texture, int width, int height, std::vector<uint8_t>& pixels);

} // namespace Platform::os
