// Texture readback and upload with the application's context current.
#define GL_GLEXT_PROTOTYPES 1
#include "platform/os/gl/Gl.h"

#include <GL/gl.h>
#include <GL/glext.h>

namespace Platform::os {
namespace {

// Bounds both sides, so the largest RGBA picture takes 16384 * 16384 * 4 = 1073741824 bytes, which
// still fits a signed 32-bit integer.
constexpr int kMaxDimension = 16384;

bool SizeOk(int width, int height) {
    return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension;
}

GLint Get(GLenum what) {
    // Starts at 0 so that a query the context rejects yields 0 instead of an indeterminate value.
    GLint v = 0;
    glGetIntegerv(what, &v);
    return v;
}

// Pixel-store values of one direction (pack or unpack), saved, set to tight
// rows and restored.
struct PixelStore {
    // The name tables, `kTight` and `saved` are matched by index, so an entry added or moved in
    // one must be added or moved in the others.
    static constexpr GLenum kPack[] = {GL_PACK_ALIGNMENT,   GL_PACK_ROW_LENGTH, GL_PACK_SKIP_ROWS,
                                       GL_PACK_SKIP_PIXELS, GL_PACK_SWAP_BYTES, GL_PACK_LSB_FIRST};
    static constexpr GLenum kUnpack[] = {GL_UNPACK_ALIGNMENT,   GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS,
                                         GL_UNPACK_SKIP_PIXELS, GL_UNPACK_SWAP_BYTES, GL_UNPACK_LSB_FIRST};
    // Alignment 4 adds no padding because RGBA pixels are 4 bytes: a row of 3 pixels takes 12
    // bytes, already a multiple of 4. A row length of 0 means that rows are as long as the picture
    // is wide.
    static constexpr GLint kTight[] = {4, 0, 0, 0, GL_FALSE, GL_FALSE};
    const GLenum* names;
    GLint saved[6];

    explicit PixelStore(bool pack) : names(pack ? kPack : kUnpack) {
        for (int i = 0; i < 6; ++i) {
            saved[i] = Get(names[i]);
            if (saved[i] != kTight[i]) glPixelStorei(names[i], kTight[i]);
        }
    }
    // Puts back only values the constructor had to change. Code inside the scope must therefore
    // not set these values itself, or a change to one that was already tight would stay behind.
    ~PixelStore() {
        for (int i = 0; i < 6; ++i)
            if (saved[i] != kTight[i]) glPixelStorei(names[i], saved[i]);
    }
};

// Our framebuffer on the read binding with `texture` attached, undone on exit.
struct ReadFramebuffer {
    // Only the read binding is saved and changed, so the application's draw framebuffer stays
    // bound throughout.
    GLint savedFramebuffer;
    GLuint framebuffer;
    // Callers have to test this before reading pixels; the destructor cleans up in either case.
    bool complete = false;

    ReadFramebuffer(GLuint fb, GLuint texture) : savedFramebuffer(Get(GL_READ_FRAMEBUFFER_BINDING)), framebuffer(fb) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        complete = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    ~ReadFramebuffer() {
        // Detached so that our framebuffer never keeps the application's texture alive.
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        // Has to follow the detach, which acts on whatever framebuffer is bound for reading. In
        // the reverse order it would strip the attachment from the application's framebuffer.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(savedFramebuffer));
    }
};

// Holds a pixel buffer binding for one scope. Binding 0 matters as much as binding a buffer: while
// one is bound, OpenGL takes the pixel pointer of a transfer as an offset into it, not as a memory
// address. Only the pack and unpack targets are supported, since any target other than pack saves
// the unpack binding.
struct BufferBinding {
    GLenum target;
    GLint saved;
    BufferBinding(GLenum t, GLuint buffer) : target(t), saved(Get(t == GL_PIXEL_PACK_BUFFER ? GL_PIXEL_PACK_BUFFER_BINDING
                                                                                               : GL_PIXEL_UNPACK_BUFFER_BINDING)) {
        if (static_cast<GLuint>(saved) != buffer) glBindBuffer(target, buffer);
    }
    void Bind(GLuint buffer) { glBindBuffer(target, buffer); }
    // Restores without comparing, because Bind or Deliver may have changed the binding since
    // construction.
    ~BufferBinding() { glBindBuffer(target, static_cast<GLuint>(saved)); }
};

// Saves the 2D binding of the active texture unit but binds nothing itself. The active unit must
// stay the same until the destructor runs, or the restore would hit another unit.
struct TextureBinding {
    GLint saved = Get(GL_TEXTURE_BINDING_2D);
    ~TextureBinding() { glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved)); }
};

} // namespace

// ---- reader ----

std::unique_ptr<GlTextureReader> GlTextureReader::Create() {
    void* context = CurrentGlContext();
    if (!context) return nullptr;
    std::unique_ptr<GlTextureReader> r(new GlTextureReader);
    r->context_ = context;
    glGenFramebuffers(1, &r->framebuffer_);
    // Only names are made here; Read gives a buffer its storage when it first needs it.
    glGenBuffers(2, r->buffers_);
    return r;
}

GlTextureReader::~GlTextureReader() {
    // Names belong to the creating context; without it current they would
    // name someone else's objects, so they are left for that context's end.
    if (!ContextIsCurrent()) return;
    for (auto& p : pending_)
        if (p.fence) glDeleteSync(static_cast<GLsync>(p.fence));
    glDeleteBuffers(2, buffers_);
    glDeleteFramebuffers(1, &framebuffer_);
}

// The null test keeps a missing context on both sides from counting as a match.
bool GlTextureReader::ContextIsCurrent() const { return context_ && CurrentGlContext() == context_; }

// Hands the read in slot `index` to `sink`, or does nothing when the slot is empty. It leaves that
// slot's buffer bound for packing, so callers hold a BufferBinding that restores the
// application's.
void GlTextureReader::Deliver(int index, Sink sink, void* sinkContext) {
    Pending& p = pending_[index];
    if (!p.active) return;
    // Cleared before mapping, so a slot is handed over at most once. If mapping fails, that frame
    // is dropped and the slot can be used again.
    p.active = false;
    if (p.fence) glDeleteSync(static_cast<GLsync>(p.fence));
    p.fence = nullptr;
    const uint64_t rowBytes = uint64_t(p.width) * 4;
    const uint64_t bytes = rowBytes * uint64_t(p.height);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers_[index]);
    // Mapping for reading waits until the GPU has written the pixels, so the fence can be deleted
    // above without waiting on it.
    const auto* data = static_cast<const uint8_t*>(
        glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT));
    if (!data) return;
    Rows rows;
    rows.width = p.width;
    rows.height = p.height;
    if (p.flipped) {
        // Starts at the last stored row and steps backwards, so that y = 0 is the bottom. For a 2
        // x 3 picture a row is 8 bytes: firstRow is data + 16, the stride is -8, and y = 2 lands
        // on data + 0.
        rows.firstRow = data + rowBytes * uint64_t(p.height - 1);
        rows.rowStride = -static_cast<std::ptrdiff_t>(rowBytes);
    } else {
        rows.firstRow = data;
        rows.rowStride = static_cast<std::ptrdiff_t>(rowBytes);
    }
    // The rows point into the mapped buffer and are valid only during this call, so the sink must
    // copy what it keeps. It must also leave the pack binding alone, since the unmap below acts on
    // the bound buffer.
    sink(sinkContext, rows);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
}

// Alternates between two buffers. With a slow GPU, the first call starts A in buffer 0 and
// delivers nothing; the second starts B in buffer 1 and delivers A. The result tells only whether
// this texture's read started: an incomplete framebuffer gives false, yet an earlier frame is
// still handed over.
bool GlTextureReader::Read(uint32_t texture, int width, int height, bool flipped, Sink sink, void* sinkContext) {
    if (!ContextIsCurrent() || texture == 0 || !SizeOk(width, height)) return false;
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
    BufferBinding packBinding(GL_PIXEL_PACK_BUFFER, 0);
    PixelStore store(true);
    const int index = next_;
    // Must come before the new read, which would overwrite this buffer.
    Deliver(index, sink, sinkContext); // normally done already
    bool started = false;
    {
        // The inner scope ends before the later deliveries, so the sink runs with the
        // application's read framebuffer bound again.
        ReadFramebuffer fb(framebuffer_, texture);
        if (fb.complete) {
            packBinding.Bind(buffers_[index]);
            // Storage grows but never shrinks: after a 1920 x 1080 frame (8294400 bytes), a 1280 x
            // 720 one (3686400 bytes) reuses it. Deliver maps only the bytes its frame needs.
            if (capacity_[index] < bytes) {
                glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
                capacity_[index] = bytes;
            }
            // With a pack buffer bound, the null pointer means offset 0 in that buffer, and the
            // call need not wait for the pixels.
            glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            // The fence is placed after the read command, so it signals once that read has
            // completed.
            pending_[index] = {true, width, height, flipped, glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0)};
            // Moves on only after a successful start; a failed one leaves the same slot for the
            // next call.
            next_ = 1 - index;
            started = true;
        }
    }
    // The previous frame has had a whole frame's time to arrive.
    Deliver(1 - index, sink, sinkContext);
    if (started) {
        // A renderer that finished the read already (software ones do) hands
        // the frame over now instead of a frame later.
        const GLenum state = glClientWaitSync(static_cast<GLsync>(pending_[index].fence), GL_SYNC_FLUSH_COMMANDS_BIT, 0);
        // The timeout of 0 makes this a poll, not a wait. The older frame has been delivered just
        // before, so frames reach the sink in order even when one call delivers two.
        if (state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED) Deliver(index, sink, sinkContext);
    }
    return started;
}

void GlTextureReader::Finish(Sink sink, void* sinkContext) {
    // Reads stay pending in this case and can be finished once the creating context is current
    // again.
    if (!ContextIsCurrent()) return;
    BufferBinding packBinding(GL_PIXEL_PACK_BUFFER, 0);
    // The older read first: it sits in the buffer the next read would use.
    Deliver(next_, sink, sinkContext);
    Deliver(1 - next_, sink, sinkContext);
}

// ---- uploader ----

std::unique_ptr<GlTextureUploader> GlTextureUploader::Create() {
    void* context = CurrentGlContext();
    if (!context) return nullptr;
    std::unique_ptr<GlTextureUploader> u(new GlTextureUploader);
    // The texture itself is created by the first Upload.
    u->context_ = context;
    return u;
}

GlTextureUploader::~GlTextureUploader() {
    // Without the creating context the id could name another context's texture, so it is left
    // alone.
    if (texture_ && ContextIsCurrent()) glDeleteTextures(1, &texture_);
}

bool GlTextureUploader::ContextIsCurrent() const { return context_ && CurrentGlContext() == context_; }

uint32_t GlTextureUploader::Upload(const uint8_t* pixels, int width, int height) {
    if (!ContextIsCurrent() || !pixels || !SizeOk(width, height)) return 0;
    TextureBinding textureBinding;
    BufferBinding unpackBinding(GL_PIXEL_UNPACK_BUFFER, 0);
    PixelStore store(false);
    if (texture_ == 0) {
        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        // The default minification filter expects mipmaps; with only level 0 present, the texture
        // would be incomplete and could not be sampled properly.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    } else {
        glBindTexture(GL_TEXTURE_2D, texture_);
    }
    // The stored size starts at 0 x 0, which SizeOk rejects, so the first upload always allocates.
    // Later frames of the same size only replace the pixels, and a new size reallocates under the
    // same id.
    if (width != width_ || height != height_) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        width_ = width;
        height_ = height;
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }
    return texture_;
}

// ---- helpers ----

uint32_t GlCreateTexture(const uint8_t* pixels, int width, int height) {
    // `pixels` may be null here: glTexImage2D then allocates the texture with undefined content.
    // The caller owns the id and releases it with GlDeleteTexture.
    if (!CurrentGlContext() || !SizeOk(width, height)) return 0;
    TextureBinding textureBinding;
    BufferBinding unpackBinding(GL_PIXEL_UNPACK_BUFFER, 0);
    PixelStore store(false);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    return texture;
}

bool GlUpdateTexture(uint32_t texture, const uint8_t* pixels, int width, int height) {
    if (!CurrentGlContext() || texture == 0 || !pixels || !SizeOk(width, height)) return false;
    TextureBinding textureBinding;
    BufferBinding unpackBinding(GL_PIXEL_UNPACK_BUFFER, 0);
    PixelStore store(false);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Writes into existing storage and never reallocates, which is why the size has to match the
    // one the texture was created with.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    return true;
}

void GlDeleteTexture(uint32_t texture) {
    if (texture && CurrentGlContext()) glDeleteTextures(1, &texture);
}

// Unlike GlTextureReader, this waits for the pixels: with no pack buffer bound, glReadPixels
// writes straight into `pixels`. The vector is left unchanged on failure.
bool GlReadTexture(uint32_t texture, int width, int height, std::vector<uint8_t>& pixels) {
    if (!CurrentGlContext() || texture == 0 || !SizeOk(width, height)) return false;
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    bool ok = false;
    {
        BufferBinding packBinding(GL_PIXEL_PACK_BUFFER, 0);
        PixelStore store(true);
        ReadFramebuffer fb(framebuffer, texture);
        if (fb.complete) {
            pixels.resize(size_t(width) * size_t(height) * 4);
            glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            ok = true;
        }
    }
    // The guards have ended with the block above, so the framebuffer is already detached and
    // unbound when it is deleted.
    glDeleteFramebuffers(1, &framebuffer);
    return ok;
}

} // namespace Platform::os
