// The hostile caller: the input is read as a sequence of public calls whose
// arguments come from the input (NaN, infinities, huge and negative sizes,
// empty and invalid UTF-8 strings, null handles, paths that are FIFOs,
// folders and devices). After every call the target repeats a reference call
// of the same family with fixed arguments and compares it with the answer it
// computed at start: a call that leaves the layer unable to serve the next
// well-formed call exactly as before is a finding, even when it did not crash.
//
// Built two ways: as a libFuzzer target (fuzz preset, MORVANTA_LIBFUZZER) and
// as a program of the test suite that replays its hand-made seeds and a fixed
// number of pseudo-random sequences.
#include "fuzz/FuzzSupport.h"
#include "platform/Platform.h"
#include "platform/os/audio/AudioHost.h"
#include "platform/os/camera/Capture.h"
#include "platform/os/gl/Gl.h"
#include "platform/os/midi/MidiHost.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Platform;

namespace {

// ---- Reading arguments from the input ---------------------------------------

class Input {
public:
    // Keeps pointers into the caller's bytes without copying them, so the data must outlive the
    // reader.
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool Empty() const { return p_ >= end_; }
    // Past the end each read gives 0, so the calls need no length checks. An exhausted input then
    // yields false, the integer 0, an empty string and, through the first table entry, a NaN
    // float.
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    // The first byte read is the highest: 01 02 03 04 gives 0x01020304. With one byte left, 01
    // gives 0x01000000.
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
        return v;
    }
    bool Bool() { return Byte() & 1; }
    // Mostly the values that break code: NaN, infinities, huge, negative,
    // zero, denormal; otherwise an ordinary value in [-4, 4].
    float Float() {
        static const float kSpecial[] = {
            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
            -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 1e9f, 66000.0f, 0.0f, -0.0f, -1.0f,
            std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(), 1e-30f, 0.5f, 1.0f, 2.0f};
        // 96 of the 256 values of this byte choose from the 16 special values, six bytes for each;
        // the rest lead to an ordinary number.
        const uint8_t pick = Byte();
        if (pick < 96) return kSpecial[pick % (sizeof kSpecial / sizeof kSpecial[0])];
        // The remainder is made signed before 4000 is taken off, since an unsigned subtraction
        // would wrap. A remainder of 1000 gives -3.0, and 8000 gives 4.0.
        return static_cast<float>(static_cast<int32_t>(U32() % 8001) - 4000) / 1000.0f;
    }
    double Double() { return static_cast<double>(Float()); }
    int Int() {
        static const int kSpecial[] = {0, -1, 1, 2, 64, 512, 4096, 16384, 65536, -65536,
                                       std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), 1 << 20};
        // Half of the byte values pick a boundary value from the table; the other half take four
        // more bytes as any 32-bit integer.
        const uint8_t pick = Byte();
        if (pick < 128) return kSpecial[pick % (sizeof kSpecial / sizeof kSpecial[0])];
        return static_cast<int>(U32());
    }
    // A string of up to 255 bytes: often empty, often invalid UTF-8.
    std::string String() {
        const uint8_t kind = Byte();
        if (kind < 24) return {};
        // The explicit length keeps exactly these four bytes, the last two of which cannot occur
        // in valid UTF-8.
        if (kind < 40) return std::string("ab\xff\xfe", 4);
        // Without the length the constructor would stop at the embedded zero and the string would
        // be just "a".
        if (kind < 56) return std::string("a\0b", 3);
        // The Unicode line and paragraph separators around a CR LF pair put several kinds of line
        // break into one string.
        if (kind < 64) return "\xe2\x80\xa8line\r\nbreak\xe2\x80\xa9";
        const size_t n = Byte();
        std::string s;
        for (size_t i = 0; i < n && !Empty(); ++i) s.push_back(static_cast<char>(Byte()));
        return s;
    }
    std::vector<uint8_t> Bytes(size_t max) {
        // The length may be max itself, and the loop stops early when the input runs out, so the
        // result can be shorter than the length read.
        size_t n = U32() % (max + 1);
        std::vector<uint8_t> b;
        while (n-- && !Empty()) b.push_back(Byte());
        return b;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// ---- The world the calls see ---------------------------------------------------

struct World {
    // The private folder in which Setup creates the fixture files. The program's main removes it
    // at the end.
    std::string root;
    std::string regular;      // a few bytes that are nothing in particular
    std::string fifo;         // a FIFO nobody writes to: opening it must not block
    std::string folder;
    std::string wav;          // a valid 0.1 s WAV
    std::string obj;          // a valid one-triangle OBJ
    std::string movie;        // a valid 64x64 movie written by the recorder
    // This is a prefix: ScratchFile appends the extension, so there is one file per extension and
    // each is overwritten when that extension comes up again.
    std::string scratch;      // input bytes written here with a chosen extension
    // Everything PickPath can return: the fixtures above plus devices, an empty name, a missing
    // file and oddly formed paths.
    std::vector<std::string> paths;
};

// One instance for the process, created on first use and filled by Setup; the accessors Base and
// More work the same way.
World& TheWorld() {
    static World w;
    return w;
}

std::string MakeWav(const std::string& path) {
    // 800 frames at 8000 per second make the 0.1 s.
    const int rate = 8000, frames = 800;
    std::string d;
    // RIFF numbers are little-endian, so the lowest byte is written first, whatever the byte order
    // of the machine.
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xff)); };
    auto u16 = [&](uint16_t v) { d.push_back(static_cast<char>(v & 0xff)); d.push_back(static_cast<char>(v >> 8)); };
    d += "RIFF";
    // The RIFF size counts what follows this field: 36 bytes of headers plus 1600 bytes of
    // samples, 1636 in all.
    u32(36 + frames * 2);
    d += "WAVEfmt ";
    // The format chunk is 16 bytes long: PCM, one channel, the sample rate, 16000 bytes per
    // second, 2 bytes per frame and 16 bits per sample. These must agree with the rate and sample
    // width used below.
    u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
    d += "data";
    u32(frames * 2);
    // Negative samples pass through int16_t first, because converting a negative double straight
    // to an unsigned type is undefined.
    for (int i = 0; i < frames; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.3))));
    fuzz::WriteBytes(path, reinterpret_cast<const uint8_t*>(d.data()), d.size());
    return path;
}

// A 2x2 24-bit BMP: the smallest picture every build decodes.
std::vector<uint8_t> ReferenceBmp() {
    std::vector<uint8_t> b = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,
                              1, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0};
    // Two 24-bit pixels take 6 bytes, and BMP rows are padded to a multiple of four, hence 8 bytes
    // per row.
    const uint8_t rows[2][8] = {{0, 0, 255, 0, 255, 0, 0, 0}, {255, 0, 0, 255, 255, 255, 0, 0}};
    for (const auto& r : rows) b.insert(b.end(), r, r + 8);
    return b;
}

// Folds each byte in with an xor and a multiplication by the FNV prime, wrapping at 64 bits. The
// third argument chains results: callers pass a size or an earlier hash so that it counts too.
// With no bytes, the function returns that argument unchanged.
uint64_t Hash(const void* data, size_t size, uint64_t h = 1469598103934665603ull) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Reports the family and aborts, so that libFuzzer keeps the input and the test program fails. A
// finding therefore ends the run at once.
[[noreturn]] void Poisoned(const char* family, const char* what) {
    std::fprintf(stderr, "api-sequence: a call left the %s family changed: %s\n", family, what);
    std::abort();
}

// ---- Families: each a reference and a set of hostile calls --------------------

PluginDesc GainDesc() {
    PluginDesc d;
    d.format = "au";
    d.identifier = "au:aufx:gain:Mrvt";
    d.name = "Gain";
    return d;
}

// Polls until the instance leaves the instantiating state, at most 2000 times with 200
// microseconds between polls, while serving editor events. It returns the handle whatever the
// outcome, including a failed or still pending one, so callers that need a ready instance must
// poll once more.
PluginHandle* CreateReady(const PluginDesc& desc, double rate, int frames) {
    PluginHandle* h = PluginCreate(desc, rate, frames);
    std::string error;
    for (int i = 0; i < 2000; ++i) {
        const int status = PluginPoll(h, error);
        if (status != kPluginStatusInstantiating) break;
        PumpPluginEditorEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return h;
}

// The answers computed in Setup before the first hostile call. Each family compares its reference
// call with these after every call.
struct Baseline {
    uint64_t raster = 0;
    uint64_t outlines = 0;
    uint64_t image = 0;
    uint64_t model = 0;
    uint64_t wav = 0;
    uint64_t plugin = 0;
    uint64_t movie = 0;
};

Baseline& Base() {
    static Baseline b;
    return b;
}

uint64_t TextRasterReference() {
    TextRasterRequest r;
    r.text = "Ab";
    r.fontName = "DejaVu Sans";
    r.fontSize = 20;
    std::vector<uint8_t> px(64 * 32 * 4, 0);
    float used = 0;
    RasterizeText(r, 64, 32, px.data(), used);
    // The size the rasteriser reports is mixed in as thousandths, so a changed measurement shows
    // even when the pixels agree.
    return Hash(px.data(), px.size(), static_cast<uint64_t>(used * 1000));
}

uint64_t TextOutlineReference() {
    std::vector<TextContour> contours;
    std::string err;
    // Failure answers 1 here and in the references below that return a hash, so a call that used
    // to work and now fails also differs from its baseline.
    if (!GetTextOutlines("Ab", "DejaVu Sans", 0, contours, err)) return 1;
    uint64_t h = contours.size();
    // The hash starts from the contour count and runs through the contours in order, so a missing,
    // extra or reordered contour changes it.
    for (const auto& c : contours) h = Hash(c.data(), c.size() * sizeof(float), h);
    return h;
}

uint64_t ImageReference() {
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    std::string err;
    if (!LoadImageRGBAFromMemory(ReferenceBmp(), rgba, w, h, err)) return 1;
    // The dimensions seed the hash: 2 x 2 gives 202. The same bytes reported as another shape
    // would not match.
    return Hash(rgba.data(), rgba.size(), static_cast<uint64_t>(w * 100 + h));
}

uint64_t ModelReference() {
    std::vector<ModelVertex> v;
    std::vector<uint32_t> idx;
    std::string err;
    if (!LoadModel(TheWorld().obj, v, idx, err)) return 1;
    // The index hash is computed first and seeds the vertex hash, so one number covers both
    // arrays.
    return Hash(v.data(), v.size() * sizeof(ModelVertex), Hash(idx.data(), idx.size() * 4));
}

uint64_t WavReference() {
    SampleBuffer b;
    std::string err;
    if (!DecodeAudioFileToBuffer(TheWorld().wav, b, err)) return 1;
    return Hash(b.samples.data(), b.samples.size() * sizeof(float), static_cast<uint64_t>(b.frames));
}

// Creates, renders and destroys an instance of its own, so a difference points to state outside
// the instance that was just mistreated. The default is the gain; Lv2Call passes the LV2 fixture.
uint64_t PluginReference(const PluginDesc& desc = GainDesc()) {
    PluginHandle* h = CreateReady(desc, 48000, 256);
    std::string error;
    if (PluginPoll(h, error) != kPluginStatusReady) {
        PluginDestroy(h);
        return 1;
    }
    std::array<float, 256> inL{}, inR{}, outL{}, outR{};
    // A sine instead of a constant, so that shifted or repeated samples change the output hash.
    for (size_t i = 0; i < inL.size(); ++i) inL[i] = inR[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    const float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    PluginRender(h, in, 2, out, 2, 256);
    std::string state;
    PluginSaveState(h, state);
    PluginDestroy(h);
    // Evaluated from the inside out: the saved state seeds the right channel's hash, which seeds
    // the left one's.
    return Hash(outL.data(), sizeof outL, Hash(outR.data(), sizeof outR, Hash(state.data(), state.size())));
}

// Which frame a lookup answers while decoding is under way depends on timing,
// so the reference is what must not change: the movie opens with its size and
// duration, and a frame of that size arrives.
uint64_t MovieReference() {
    std::string error;
    VideoHandle* v = VideoOpen(TheWorld().movie, error);
    if (!v) return 1;
    // Hashing no bytes returns the seed, so this is just a number: 64 x 64 gives 640064. The next
    // line adds the duration in milliseconds.
    uint64_t h = Hash(nullptr, 0, static_cast<uint64_t>(VideoWidth(v) * 10000 + VideoHeight(v)));
    h = Hash(nullptr, 0, h + static_cast<uint64_t>(VideoDuration(v) * 1000));
    std::vector<uint8_t> rgba;
    bool arrived = false;
    // Decoding runs in the background, so the frame is asked for up to 400 times, 5 ms apart,
    // about 2 s in all.
    for (int i = 0; i < 400 && !arrived; ++i) {
        arrived = VideoFrameAt(v, 0.375, rgba) && rgba.size() == static_cast<size_t>(VideoWidth(v)) * VideoHeight(v) * 4;
        if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    VideoClose(v);
    // 2 tells a movie that opened but delivered no frame from one that did not open.
    return arrived ? h : 2;
}

bool MidiReference() {
    // A controller value injected on a device of its own reads back exactly.
    const uint32_t device = 0x7e000001;
    // 0xB3 is a control change on the fourth channel, which MidiRead counts as 3. Controller 21
    // has the value 100 of 127, so about 0.787 must come back.
    const uint8_t cc[] = {0xB3, 21, 100};
    MidiInjectBytes(cc, sizeof cc, device);
    float value = -1;
    return MidiRead(device, 3, 21, false, value) && std::fabs(value - 100.0f / 127.0f) < 1e-4f;
}

bool LogReference() {
    // The counter makes each line new, so a line left in the log by an earlier check cannot
    // satisfy this one.
    static int n = 0;
    const std::string line = "api-sequence reference " + std::to_string(++n);
    AppendLogLine(line);
    std::ifstream in(AppPaths::AppSupportDir() + "/log.txt", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    // The line must be found complete with its newline; a truncated or joined entry does not
    // count.
    return text.size() > line.size() && text.find(line + "\n") != std::string::npos;
}

// Declared ahead because Setup calls it last, while the helpers it needs are defined further down.
void SetupMore();

// Runs once per process, from the first sequence. The order matters: fixture files first, then the
// virtual backends, then the baselines that use both, all before any call with arguments from the
// input.
void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    World& w = TheWorld();
    w.root = fuzz::PrivateRoot();
    w.regular = w.root + "/plain.bin";
    // 13 is the length of the text without its terminating zero.
    fuzz::WriteBytes(w.regular, reinterpret_cast<const uint8_t*>("not a picture"), 13);
    w.fifo = w.root + "/fifo";
    mkfifo(w.fifo.c_str(), 0600);
    w.folder = w.root + "/folder";
    mkdir(w.folder.c_str(), 0700);
    w.wav = MakeWav(w.root + "/tone.wav");
    w.obj = w.root + "/tri.obj";
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    fuzz::WriteBytes(w.obj, reinterpret_cast<const uint8_t*>(obj.data()), obj.size());
    w.scratch = w.root + "/scratch";
    w.movie = w.root + "/ref.mp4";
    {
        std::string error;
        // Writes four flat frames with the byte values 0, 40, 80 and 120. If the recorder does not
        // start, the loop and the stop are skipped, and the movie's baseline is whatever
        // MovieReference answers without the file.
        RecorderHandle* r = RecorderStart(w.movie, 64, 64, 4, error);
        for (int i = 0; r && i < 4; ++i) {
            std::vector<uint8_t> frame(64 * 64 * 4, static_cast<uint8_t>(40 * i));
            RecorderAppend(r, std::move(frame));
        }
        if (r) RecorderStop(r, error);
    }
    // The explicit length of 12 keeps the zero byte inside one path, which a C interface would
    // read as ending there. The last entry climbs out of the folder and continues with the full
    // root path.
    w.paths = {w.regular, w.fifo, w.folder, w.wav, w.obj, w.movie, "/dev/zero", "/dev/null", "",
               w.root + "/missing", std::string("/etc/pass\0wd", 12), w.root + "/../" + w.root};

    // The backend is chosen before MidiStart, and the audio one before any device is opened, so
    // the run works on virtual devices and does not depend on attached hardware.
    os::MidiHostSetBackendOrder({"virtual"});
    std::string error;
    MidiStart(error);
    os::AudioHostSetBackendOrder({"virtual"});

    Baseline& b = Base();
    // These baselines are recorded without a check: where a format cannot be read, the same
    // failure value is expected later. The MIDI and log references below have a known right answer
    // and must hold from the start.
    b.raster = TextRasterReference();
    b.outlines = TextOutlineReference();
    b.image = ImageReference();
    b.model = ModelReference();
    b.wav = WavReference();
    b.plugin = PluginReference();
    b.movie = MovieReference();
    if (!MidiReference()) Poisoned("midi", "the reference failed at start");
    if (!LogReference()) Poisoned("log", "the reference failed at start");
    SetupMore();
}

const std::string& PickPath(Input& in) {
    const World& w = TheWorld();
    // The modulo maps any byte into the list, which is not changed after Setup, so the returned
    // reference stays valid.
    return w.paths[in.Byte() % w.paths.size()];
}

// Writes input bytes as a file with a chosen extension: decoders see damaged
// files of every type they read.
std::string ScratchFile(Input& in) {
    static const char* kExt[] = {".png", ".jpg", ".tif", ".webp", ".gif", ".bmp", ".exr", ".hdr",
                                 ".ply", ".obj", ".stl", ".off", ".gltf", ".wav", ".mp4", ".mkv"};
    // The first byte picks the type by extension, and the content follows from the input without
    // regard to that type, up to 4096 bytes.
    const std::string path = TheWorld().scratch + kExt[in.Byte() % (sizeof kExt / sizeof kExt[0])];
    const std::vector<uint8_t> bytes = in.Bytes(4096);
    fuzz::WriteBytes(path, bytes.data(), bytes.size());
    return path;
}

// One text call with input arguments, either outlines or a raster, after which both references are
// repeated. Damage that one path does to the other, for instance through state they share, is
// noticed too.
void TextCall(Input& in) {
    if (in.Bool()) {
        std::vector<TextContour> contours;
        std::string err;
        const std::string font = in.Bool() ? std::string("DejaVu Sans") : in.String();
        GetTextOutlines(in.String(), font, in.Float(), contours, err);
        // The contours are examined whether or not the call succeeded, so partial output must be
        // finite as well.
        for (const auto& c : contours)
            for (float f : c)
                if (!std::isfinite(f)) Poisoned("text", "an outline holds a non-finite coordinate");
    } else {
        TextRasterRequest r;
        r.text = in.String();
        r.fontName = in.Bool() ? std::string("DejaVu Sans") : in.String();
        r.fontSize = in.Float();
        r.letterSpacing = in.Float();
        r.anchorX = in.Float();
        r.anchorY = in.Float();
        r.align = in.Int();
        r.boxMode = in.Bool();
        r.autoFit = in.Bool();
        r.boxWidth = in.Float();
        r.boxHeight = in.Float();
        r.lineHeight = in.Float();
        r.outlineWidth = in.Float();
        r.outlineOnly = in.Bool();
        r.scaleX = in.Float();
        r.scaleY = in.Float();
        r.color[0] = in.Float();
        // Sizes come with a buffer that really is that large; absurd sizes
        // come with no buffer at all, which the call must refuse.
        int width = in.Byte(), height = in.Byte();
        std::vector<uint8_t> px;
        uint8_t* pixels = nullptr;
        // One value in four negates the width and one sets it to the largest integer, both with a
        // null buffer. The other two get width x height x 4 bytes: 200 x 100 needs 80000.
        switch (in.Byte() % 4) {
        case 0:
            width = -width;
            break;
        case 1:
            width = std::numeric_limits<int>::max();
            break;
        default:
            px.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
            pixels = px.data();
        }
        float used = 0;
        RasterizeText(r, width, height, pixels, used);
    }
    if (TextRasterReference() != Base().raster) Poisoned("text", "the reference picture changed");
    if (TextOutlineReference() != Base().outlines) Poisoned("text", "the reference outlines changed");
}

// One image call through memory, a path, the float loader, the pixel limit or the matting, then a
// decode of the reference picture.
void ImageCall(Input& in) {
    std::vector<uint8_t> rgba;
    std::vector<float> rgb;
    int w = 0, h = 0;
    std::string err;
    switch (in.Byte() % 6) {
    case 0:
        LoadImageRGBAFromMemory(in.Bytes(8192), rgba, w, h, err);
        break;
    case 1:
        LoadImageRGBA(PickPath(in), rgba, w, h, err);
        break;
    case 2:
        LoadImageRGBA(ScratchFile(in), rgba, w, h, err);
        break;
    case 3:
        LoadImageFloatRGB(in.Bool() ? ScratchFile(in) : PickPath(in), rgb, w, h, err);
        break;
    case 4: {
        // The process-wide limit: refused values leave it as it was.
        const uint64_t limit = ImageMaxPixels();
        static const uint64_t kLimits[] = {0, 1, 4, 1ull << 31, (1ull << 31) + 1, ~0ull};
        // When the setter refuses, the getter must still answer the old limit. When it accepts,
        // the new limit stays in force for the decode below.
        if (!SetImageMaxPixels(kLimits[in.Byte() % 6]) && ImageMaxPixels() != limit)
            Poisoned("image", "a refused pixel limit changed the limit");
        LoadImageRGBAFromMemory(in.Bytes(8192), rgba, w, h, err);
        // The limit is put back before the reference decode. A small accepted value would
        // otherwise outlive this call and affect later pictures, the reference included.
        SetImageMaxPixels(limit);
        break;
    }
    default: {
        // Matting with sizes that disagree with the buffer.
        std::vector<uint8_t> mask;
        // At most 1024 bytes, exactly what a 16 x 16 RGBA picture needs. A shorter buffer or an
        // arbitrary width or height gives the mismatch.
        const std::vector<uint8_t> px = in.Bytes(16 * 16 * 4);
        SubjectMask(px, in.Bool() ? 16 : in.Int(), in.Bool() ? 16 : in.Int(), static_cast<MattingMode>(in.Byte() % 3), mask, err);
        MattingBackend();
    }
    }
    if (ImageReference() != Base().image) Poisoned("image", "the reference picture changed");
}

void ModelCall(Input& in) {
    std::vector<ModelVertex> v;
    std::vector<uint32_t> idx;
    std::string err;
    LoadModel(in.Bool() ? ScratchFile(in) : PickPath(in), v, idx, err);
    // The normals of a damaged model are checked too: whatever vertices the loader hands back must
    // have finite ones.
    for (const ModelVertex& x : v)
        for (float f : x.normal)
            if (!std::isfinite(f)) Poisoned("model", "a normal is not finite");
    if (ModelReference() != Base().model) Poisoned("model", "the reference model changed");
}

// Decodes a sound file or the audio track of a path from the list, then checks that the reference
// WAV still gives the same samples.
void AudioFileCall(Input& in) {
    SampleBuffer b;
    std::string err;
    if (in.Bool())
        DecodeAudioFileToBuffer(in.Bool() ? ScratchFile(in) : PickPath(in), b, err);
    else
        DecodeVideoAudioTrackToBuffer(PickPath(in), b, err);
    if (WavReference() != Base().wav) Poisoned("audio file", "the reference decode changed");
}

void VideoCall(Input& in) {
    std::string error;
    // The open often fails on such files. The result is not checked, so the calls below also run
    // on the handle that a failed open returns.
    VideoHandle* v = VideoOpen(in.Bool() ? ScratchFile(in) : PickPath(in), error);
    std::vector<uint8_t> rgba;
    // Up to three lookups at times that may be NaN, infinite or negative, without waiting for the
    // decoder in between.
    for (int i = in.Byte() % 4; i > 0; --i) VideoFrameAt(v, in.Double(), rgba);
    VideoDecodeIsCatchingUp(v);
    VideoDecodeError(v);
    VideoBenchStats(v);
    VideoHeight(v);
    VideoWidth(v);
    VideoDuration(v);
    VideoClose(v);
    InspectMovie(PickPath(in));
    // The handle is closed by now, so the reference movie shows whether something shared between
    // movies was left damaged.
    if (MovieReference() != Base().movie) Poisoned("video", "the reference frame changed");
}

// Shared by PluginCall and Lv2Call, hence declared before the first of them.
void RunPluginSteps(PluginHandle* h, Input& in);

void PluginCall(Input& in) {
    static const char* kIds[] = {"au:aufx:gain:Mrvt", "au:aumu:sine:Mrvt", "au:aufx:mono:Mrvt", "au:aufx:none:Mrvt",
                                 "au:::", "vst3:00000000000000000000000000000000", ""};
    PluginDesc desc;
    // The format is drawn independently of the identifier, so the two often contradict each other.
    desc.format = in.Bool() ? "au" : (in.Bool() ? "vst3" : in.String());
    desc.identifier = kIds[in.Byte() % (sizeof kIds / sizeof kIds[0])];
    // 16 of 256 byte values run the steps on a null handle. Otherwise the instance is created with
    // an arbitrary sample rate and block size, and may not have become ready.
    PluginHandle* h = in.Byte() < 16 ? nullptr : CreateReady(desc, in.Double(), in.Int());
    RunPluginSteps(h, in);
    PluginDestroy(h);
    if (PluginReference() != Base().plugin) Poisoned("plugin", "a fresh reference instance renders differently");
}

// Calls on one instance (or a null handle) in an order and with arguments
// the input chooses, then a check that it still renders finite samples.
void RunPluginSteps(PluginHandle* h, Input& in) {
    std::string error;
    constexpr int kCapacity = 4096;
    // One buffer for the whole process, split into four blocks of 4096 samples: two input
    // channels, then two output channels.
    static std::vector<float> buf(4 * kCapacity);
    for (int step = in.Byte() % 8; step > 0 && !in.Empty(); --step) {
        switch (in.Byte() % 10) {
        case 0:
            PluginPrepare(h, in.Double(), in.Int(), error);
            break;
        case 1: {
            // Fills the output half as well, so an output the plug-in leaves untouched holds input
            // values. Once the input runs out, the rest becomes 0.25.
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = in.Bool() ? in.Float() : 0.25f;
            const float* ins[2] = {buf.data(), buf.data() + kCapacity};
            float* outs[2] = {buf.data() + 2 * kCapacity, buf.data() + 3 * kCapacity};
            // Gives 0 to 4096 frames, or 8 fewer, so the count can be as low as -8 but does not
            // exceed the capacity of a channel.
            const int frames = static_cast<int>(in.U32() % (kCapacity + 1)) - (in.Bool() ? 8 : 0);
            // The channel counts are 0, 1 or 2, matching the two pointers available on each side.
            PluginRender(h, ins, static_cast<int>(in.Byte() % 3), outs, static_cast<int>(in.Byte() % 3), frames);
            break;
        }
        case 2:
            // Most choices address one of the parameters 0 to 3, so that real parameters are
            // reached often; the rest use any 32-bit id.
            PluginSetParameter(h, in.Byte() < 200 ? in.Byte() % 4 : in.U32(), in.Float());
            break;
        case 3: {
            float value = 0;
            PluginGetParameter(h, in.Byte() % 4, value);
            PluginParamInfo info;
            PluginParameterInfo(h, in.Int(), info);
            break;
        }
        case 4: {
            std::string state;
            PluginSaveState(h, state);
            // Flips bits in a single byte of the instance's own state. Most of the data then stays
            // plausible and gets further into the parser than random bytes would.
            if (in.Bool() && !state.empty()) state[in.U32() % state.size()] ^= static_cast<char>(in.Byte());
            PluginRestoreState(h, in.Bool() ? state : in.String());
            break;
        }
        case 5: {
            std::vector<uint8_t> bytes = in.Bytes(16);
            // Noted before the resize below, which would make an empty event look as if it had
            // bytes.
            const bool none = bytes.empty();
            const int offset = in.Int();
            const int length = in.Bool() ? static_cast<int>(bytes.size()) : in.Int() % 64;
            // Any length up to 64, never beyond the caller's buffer: a
            // caller owns the bytes it says it passes.
            bytes.resize(64);
            PluginScheduleMIDIEvent(h, offset, none ? nullptr : bytes.data(), length);
            break;
        }
        case 6:
            PluginBeginLearn(h);
            // The parameter changes between the begin and end of learning, the time in which a
            // learned address can be recorded; case 7 polls for it at an unrelated moment.
            PluginSetParameter(h, 0, in.Float());
            PluginEndLearn(h);
            break;
        case 7: {
            uint64_t address = 0;
            PluginPollLearned(h, address);
            PluginLatencySamples(h);
            PluginDescriptionOf(h);
            break;
        }
        case 8:
            // Editors: with a display they open (the generic editor for
            // units without their own), without one they fail with a message.
            PluginOpenEditor(h, error);
            PumpPluginEditorEvents();
            AnyPluginEditorOpen();
            if (in.Bool()) {
                // Closing must take effect at once, and also hold when no editor could be opened
                // or the handle is null.
                PluginCloseEditor(h);
                if (PluginEditorIsOpen(h)) Poisoned("plugin", "an editor is still open after closing");
            }
            break;
        default:
            PluginPoll(h, error);
        }
    }
    // An editor left open by case 8 is closed before the final render and before the caller
    // destroys the instance.
    PluginCloseEditor(h);
    // Whatever the calls did, rendering never produces non-finite samples.
    if (h && PluginPoll(h, error) == kPluginStatusReady) {
        // Uses fresh buffers, because the shared one may hold NaN or infinities from case 1. With
        // a finite input of 0.5, a non-finite output must stem from what the instance kept from
        // earlier calls.
        std::vector<float> a(256, 0.5f), b(256, 0.5f), c(256), d(256);
        const float* ins[2] = {a.data(), b.data()};
        float* outs[2] = {c.data(), d.data()};
        PluginRender(h, ins, 2, outs, 2, 256);
        for (size_t i = 0; i < c.size(); ++i)
            if (!std::isfinite(c[i]) || !std::isfinite(d[i])) Poisoned("plugin", "render produced a non-finite sample");
    }
}

// Feeds arbitrary bytes into the MIDI parser for one device and queries the results with unrelated
// arguments, then checks the reference on its own device.
void MidiCall(Input& in) {
    const std::vector<uint8_t> bytes = in.Bytes(64);
    const uint32_t device = in.Bool() ? 1 : in.U32();
    // The null pointer can come with a length above zero, so the call has to check the pointer as
    // well as the length.
    MidiInjectBytes(in.Bool() ? bytes.data() : nullptr, bytes.size(), device);
    float value = 0;
    MidiRead(device, in.Int(), in.Int(), in.Bool(), value);
    uint64_t cursor = in.Bool() ? 0 : in.U32();
    MidiNoteMessage notes[8];
    // The remainder keeps the sign, so the limit lies between -8 and 8 and does not exceed the
    // array.
    MidiReadNotesSince(cursor, in.Bool() ? notes : nullptr, in.Int() % 9);
    MidiNoteHitCount(device, in.Int(), in.Int());
    if (!MidiReference()) Poisoned("midi", "an injected controller no longer reads back");
}

void LogCall(Input& in) {
    std::string line = in.String();
    // Adds up to 69999 characters, far longer than a usual log line, so fixed buffers and size
    // limits are reached.
    if (in.Bool()) line.append(static_cast<size_t>(in.U32() % 70000), 'x');
    AppendLogLine(line);
    AppPaths::EnsureDir(in.String());
    AppPaths::DirExists(in.String());
    // Written after the hostile line, the reference shows that later lines still arrive whole.
    if (!LogReference()) Poisoned("log", "a reference line did not reach the log");
}

// Covers the level meter, the output device and the input capture in turn. It has no stored
// baseline: the levels and the device rate are checked for plausibility instead.
void AudioCall(Input& in) {
    AudioSetGain(in.Float());
    AudioSetSmoothing(in.Float(), in.Float());
    std::string error;
    AudioStart(error);
    AudioLevels levels;
    AudioRead(levels);
    const float check[] = {levels.level, levels.peak, levels.bass, levels.mid, levels.high};
    for (float f : check)
        if (!std::isfinite(f)) Poisoned("audio", "the levels are not finite");
    // Gain and smoothing are set for the whole process, so ordinary values are restored before the
    // next call runs.
    AudioSetGain(1);
    AudioSetSmoothing(0.5f, 0.5f);
    AudioStop();

    // The output device with requested rates and sizes from the input; a
    // rate it reports is always a real one.
    double rate = 0;
    // The callback fills each channel it is given with silence, so the device does not play
    // undefined memory. The reported rate is checked, and the device closed, when the open
    // succeeded.
    if (AudioDeviceOpen([](float** channels, int count, int frames, void*) {
            for (int c = 0; c < count; ++c)
                for (int i = 0; i < frames; ++i) channels[c][i] = 0;
        }, nullptr, rate, error, in.Bool() ? 0 : in.U32(), in.Double(), in.Int())) {
        if (!std::isfinite(rate) || rate <= 0 || rate > 1e6) Poisoned("audio", "the device reports an impossible rate");
        AudioDeviceClose();
    }
    AudioDeviceBufferFrames(in.Bool() ? 1 : in.U32());
    AudioRoundTripLatencyFrames(in.Bool() ? 1 : in.U32());
    AudioListDevices();
    AudioInputCaptureSetDevice(in.Bool() ? 0 : in.U32());
    // The reference taken here is given back below before the teardown, so each call leaves the
    // count as it found it.
    AudioInputCaptureAddRef();
    AudioInputCapturePump(error);
    float a[64], b[64];
    float* outs[2] = {a, b};
    uint64_t cursor = in.Bool() ? 0 : in.U32();
    // The frame count lies between -1 and 64 and the channel count between 0 and 2, which fits the
    // two arrays of 64 samples; a null output list is tried as well.
    AudioInputCaptureRead(in.Bool() ? outs : nullptr, in.Byte() % 65 - (in.Bool() ? 1 : 0), in.Byte() % 3, cursor, in.Int(),
                          in.Bool());
    AudioInputCaptureRemoveRef();
    AudioInputCaptureTeardown();
    // Selects device 0 again, since the choice would otherwise carry over to the next sequence.
    AudioInputCaptureSetDevice(0);
}

// Drives one recording from start to stop or cancel. No reference follows, so this family looks
// for crashes and hangs, not for changed output.
void RecorderCall(Input& in) {
    std::string error;
    const std::string path = TheWorld().root + "/rec.mp4";
    int width = in.Int(), height = in.Int();
    // Half of the time the sizes are replaced by ordinary ones from 16 to 79, so that a recorder
    // often starts and the loop below has something to do.
    if (in.Bool()) {
        width = 16 + in.Byte() % 64;
        height = 16 + in.Byte() % 64;
    }
    RecorderHandle* r = RecorderStart(path, width, height, in.Int(), error, in.Bool() ? PickPath(in) : std::string(),
                                      in.Bool(), in.Double(), in.Int() % 16, in.Bool());
    for (int i = in.Byte() % 4; r && i > 0; --i) {
        // Computed inside the loop, which runs when a recorder was created, so sizes that were
        // refused do not reach the multiplication.
        const size_t want = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
        // The frame has either the exact size or an unrelated one below 256 bytes. The next line
        // may swap it for a buffer of the recorder's own.
        std::vector<uint8_t> frame(in.Bool() ? want : in.Byte(), 128);
        if (in.Bool()) frame = RecorderAcquireFrameBuffer(r);
        RecorderQueueHasRoom(r, in.Bool() ? SIZE_MAX : in.U32());
        RecorderSetInputIsBgra(r, in.Bool());
        RecorderAppend(r, std::move(frame), in.Int() % 8);
        RecorderKickEncoder(r);
        RecorderPendingFrameCount(r);
        // The count passed below lies between -4 and 4, and the array has room for two samples for
        // each of them.
        const float audio[8] = {in.Float(), in.Float(), 0, 0, 0, 0, 0, 0};
        RecorderAppendAudio(r, audio, in.Int() % 5);
    }
    // The end is called even when the start failed and the handle is null.
    if (in.Bool())
        RecorderCancel(r);
    else
        RecorderStop(r, error);
    unlink(path.c_str());
}


// ---- Families that need a little more of the machine ------------------------
//
// A virtual camera, an OpenGL context of the software renderer, virtual MIDI
// sources, an HTTP server on loopback inside the process, the desktop's
// process services and the LV2 fixture plug-ins.

struct Extra {
    // Filled by SetupMore and then left as it is, apart from the camera, the context and the MIDI
    // source, which the calls themselves act on.
    std::string camera;                       // the reference virtual camera's id
    std::unique_ptr<os::HeadlessGlContext> gl; // null where no renderer is available
    uint32_t midiSource = 0;                  // the reference virtual MIDI source
    int httpPort = 0;
    std::vector<PluginDesc> lv2;              // the fixture plug-ins, when found
    PluginDesc lv2Gain;
    // The recorded reference results of the camera, sharing, HTTP and LV2 families, used like the
    // fields of Baseline.
    uint64_t camera0 = 0, sharing = 0, http = 0, lv2Render = 0;
    // What the desktop services answered at start; DesktopReference expects the same answers each
    // time.
    std::vector<std::string> languages;
    std::string hwModel, home;
};

Extra& More() {
    static Extra e;
    return e;
}

// Bytes rise by 37 and wrap at 256: seed 9 gives 9, 46, 83 and so on. Neighbouring bytes differ,
// so swapped channels, rows or pixels change the hash.
std::vector<uint8_t> Pattern(int width, int height, uint8_t seed) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 37 + seed);
    return px;
}

// A frame pushed into the reference camera comes out of a fresh handle as the
// same picture.
uint64_t CameraReference() {
    std::string error;
    CameraHandle* c = CameraOpen(More().camera, CameraResolution::P480, false, error);
    if (!c) return 1;
    const std::vector<uint8_t> bgra = Pattern(4, 3, 9);
    // The stride of 16 bytes is 4 pixels of 4 bytes, with no padding. The push comes after the
    // open, and the sync before the read.
    const bool pushed = os::VirtualCameraPush(More().camera, bgra.data(), 4, 3, 16);
    os::VirtualCameraSync(More().camera);
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    uint64_t sequence = 0;
    const bool read = CameraReadFrame(c, px, w, h, sequence);
    const bool running = CameraIsRunning(c);
    CameraClose(c);
    // 1 and 2 mark failures, and SetupMore rejects any value below 3. All three results are
    // gathered first so that the handle is closed on each path.
    if (!pushed || !read || !running) return 2;
    return Hash(px.data(), px.size(), static_cast<uint64_t>(w * 1000 + h));
}

void CameraCall(Input& in) {
    std::string error;
    // The list mixes the valid camera, an empty id, a number that does not belong to the reference
    // camera and text from the input.
    const std::string ids[] = {More().camera, "", "virtual:999", in.String()};
    CameraHandle* c = in.Byte() < 24 ? nullptr
                                     : CameraOpen(ids[in.Byte() % 4], static_cast<CameraResolution>(in.Int()), in.Bool(), error);
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    uint64_t sequence = 0;
    for (int step = in.Byte() % 8; step > 0 && !in.Empty(); --step) {
        switch (in.Byte() % 8) {
        case 0:
            CameraSetMirror(c, in.Bool());
            break;
        case 1:
            CameraSetResolution(c, static_cast<CameraResolution>(in.Int()));
            break;
        case 2:
            CameraSetFrameRate(c, in.Double());
            // Asked after a rate that may be NaN or infinite was set, so such a value must not be
            // stored and handed back.
            if (!std::isfinite(CameraFrameRate(c))) Poisoned("camera", "the frame rate is not finite");
            break;
        case 3: {
            // Frames of odd sizes and strides, always with as many bytes as
            // they say they have; absurd sizes come with none at all.
            const int fw = in.Int(), fh = in.Int();
            // A row takes 4 bytes per pixel plus up to 255 bytes of padding. Negative widths count
            // as 0, so the conversion to an unsigned type cannot wrap.
            const size_t stride = static_cast<size_t>(std::max(fw, 0)) * 4 + (in.Bool() ? 0 : in.Byte());
            // Bounds the allocation: at the largest size a row has 8192 + 255 bytes, and 2048 rows
            // need about 17 MB.
            const bool sane = fw > 0 && fh > 0 && fw <= 2048 && fh <= 2048;
            std::vector<uint8_t> frame(sane ? stride * static_cast<size_t>(fh) : 0, 77);
            // Any stride the buffer holds (a shorter one is refused or reads less).
            const size_t given = in.Bool() ? stride : std::min<size_t>(in.U32(), stride);
            os::VirtualCameraPush(More().camera, sane ? frame.data() : nullptr, fw, fh, given);
            os::VirtualCameraSync(More().camera);
            break;
        }
        case 4:
            // A successful read must describe its own buffer: a caller that trusts width and
            // height would otherwise read past the pixels.
            if (CameraReadFrame(c, px, w, h, sequence) && px.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
                Poisoned("camera", "a frame's size does not match its pixels");
            break;
        case 5:
            CameraStopReason(c);
            CameraIsRunning(c);
            break;
        case 6:
            // Disconnects the camera the reference uses as well. The check at the end opens a new
            // handle and requires that it delivers frames again.
            os::VirtualCameraDisconnect(More().camera);
            break;
        default:
            CameraListDevices();
            CameraAuthorizationStatus();
        }
    }
    CameraClose(c);
    if (CameraReference() != More().camera0) Poisoned("camera", "the reference frame changed");
}

// A texture published under a server reaches a client connected by its id
// with the same pixels.
uint64_t SharingReference() {
    // Without a context the answer is 0 at start and later, so the comparison in SharingCall still
    // holds.
    if (!More().gl) return 0;
    SyphonServerHandle* s = SyphonServerCreate("api-sequence reference");
    const std::vector<uint8_t> px = Pattern(4, 4, 3);
    const uint32_t texture = os::GlCreateTexture(px.data(), 4, 4);
    SyphonServerPublish(s, texture, 4, 4, false);
    std::string uuid;
    // The id is looked up by name in the public list, so the check covers the listing as well as
    // the connection.
    for (const SyphonServerInfo& info : SyphonGetAvailableServers())
        if (info.name == "api-sequence reference") uuid = info.uuid;
    SyphonClientHandle* c = SyphonClientCreate();
    uint64_t result = 2;
    if (!uuid.empty() && SyphonClientConnect(c, "", "", uuid)) {
        // The frame may take a while to reach the client, so it is published again on each of up
        // to 200 tries, 2 ms apart. If none arrives, the result stays 2.
        for (int i = 0; i < 200 && result == 2; ++i) {
            SyphonServerPublish(s, texture, 4, 4, false);
            int w = 0, h = 0;
            const uint32_t got = SyphonClientGetFrameTexture(c, w, h);
            std::vector<uint8_t> back;
            if (got && w == 4 && h == 4 && os::GlReadTexture(got, w, h, back))
                result = Hash(back.data(), back.size());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The client goes first, then the server, and last the texture that the server published.
    SyphonClientDestroy(c);
    SyphonServerDestroy(s);
    os::GlDeleteTexture(texture);
    return result;
}

void SharingCall(Input& in) {
    Extra& x = More();
    const std::vector<uint8_t> px = Pattern(8, 8, in.Byte());
    const uint32_t texture = x.gl ? os::GlCreateTexture(px.data(), 8, 8) : 0;
    // Server and client can each be null independently, so one side is also exercised without the
    // other.
    SyphonServerHandle* s = in.Byte() < 24 ? nullptr : SyphonServerCreate(in.String());
    SyphonClientHandle* c = in.Byte() < 24 ? nullptr : SyphonClientCreate();
    for (int step = in.Byte() % 8; step > 0 && !in.Empty(); --step) {
        switch (in.Byte() % 7) {
        case 0:
            SyphonServerUpdateName(s, in.String());
            break;
        case 1: {
            // The texture is 8 x 8; a declared size that differs must not
            // make the read-back go past it.
            const uint32_t ids[] = {texture, 0, in.U32(), texture + 1};
            // An arbitrary size lies between -4999 and 4999, so it can be negative, zero or far
            // larger than the texture.
            int width = in.Bool() ? 8 : in.Int() % 5000, height = in.Bool() ? 8 : in.Int() % 5000;
            SyphonServerPublish(s, ids[in.Byte() % 4], width, height, in.Bool());
            break;
        }
        case 2:
            SyphonServerHasClients(s);
            SyphonServerCanReportClients();
            break;
        case 3: {
            std::string uuid;
            if (in.Bool())
                for (const SyphonServerInfo& info : SyphonGetAvailableServers()) uuid = info.uuid;
            else
                uuid = in.String();
            SyphonClientConnect(c, in.Bool() ? std::string() : in.String(), in.Bool() ? std::string() : in.String(), uuid);
            break;
        }
        case 4: {
            // Starting at -1 shows whether the call sets the sizes at all: with no frame both must
            // be 0, with a frame both must be positive.
            int w = -1, h = -1;
            const uint32_t got = SyphonClientGetFrameTexture(c, w, h);
            if (got == 0 ? (w != 0 || h != 0) : (w <= 0 || h <= 0)) Poisoned("sharing", "a frame's size does not match");
            SyphonClientHasNewFrame(c);
            SyphonClientIsConnected(c);
            break;
        }
        case 5:
            // Calls from a thread without a current context.
            if (x.gl) {
                // The context is current again before the case ends, because the later steps and
                // the deletion of the texture need it.
                x.gl->Release();
                SyphonServerPublish(s, texture, 8, 8, false);
                int w = 0, h = 0;
                SyphonClientGetFrameTexture(c, w, h);
                SyphonClientConnect(c, "", "", "");
                x.gl->MakeCurrent();
            }
            break;
        default:
            SyphonGetAvailableServers();
        }
    }
    // Either side may disappear first, so both orders of destruction are tried.
    if (in.Bool()) {
        SyphonServerDestroy(s);
        SyphonClientDestroy(c);
    } else {
        SyphonClientDestroy(c);
        SyphonServerDestroy(s);
    }
    if (texture) os::GlDeleteTexture(texture);
    if (SharingReference() != x.sharing) Poisoned("sharing", "the reference frame changed");
}

// A controller sent by the reference virtual source is read back under its
// unique id, and the source keeps its name.
bool MidiDeviceReference() {
    // 0xB5 is a control change on channel 5 counted from 0. Controller 7 is sent as 64, so about
    // 0.504 must be read under the id 4242.
    const uint8_t cc[] = {0xB5, 7, 64};
    os::VirtualMidiSend(More().midiSource, cc, sizeof cc);
    os::VirtualMidiSync();
    float value = -1;
    return MidiRead(4242, 5, 7, false, value) && std::fabs(value - 64.0f / 127.0f) < 1e-4f &&
           MidiDeviceName(4242) == "api-sequence keys";
}

void MidiDeviceCall(Input& in) {
    // The sources this call has added and not yet removed, at most eight at a time; those still
    // listed at the end are removed.
    std::vector<uint32_t> added;
    for (int step = in.Byte() % 8; step > 0 && !in.Empty(); --step) {
        switch (in.Byte() % 8) {
        case 0:
            if (added.size() < 8) added.push_back(os::VirtualMidiSourceAdd(in.String(), in.Int()));
            break;
        case 1: {
            const std::vector<uint8_t> bytes = in.Bytes(300);
            // Sends to the reference source or to one that was added. The next line may replace
            // the target with an arbitrary number that need not name a source.
            const uint32_t to = added.empty() || in.Bool() ? More().midiSource : added[in.Byte() % added.size()];
            os::VirtualMidiSend(in.Bool() ? to : in.U32(), bytes.data(), bytes.size());
            os::VirtualMidiSync();
            break;
        }
        case 2:
            if (!added.empty()) {
                // Drops the entry along with the source, so the clean-up below does not remove the
                // same source twice.
                os::VirtualMidiSourceRemove(added.back());
                added.pop_back();
            }
            os::VirtualMidiSync();
            break;
        case 3: {
            uint32_t device = in.Bool() ? 4242 : in.U32();
            MidiRebindStaleDevice(device, in.Int(), in.Int(), in.Bool());
            MidiDeviceName(in.U32());
            MidiDeviceSummary();
            break;
        }
        case 4: {
            MidiCCValue touched;
            MidiPollLastTouched(touched);
            MidiLastNote last;
            MidiChannelLastNote(in.Bool() ? 4242 : in.U32(), in.Int(), last);
            if (!std::isfinite(MidiClockBpm())) Poisoned("midi", "the clock's tempo is not finite");
            MidiClockIsPresent();
            break;
        }
        case 5:
            // Later steps then run while MIDI is stopped; the restart after the loop covers
            // sequences that end in this state.
            MidiStop();
            break;
        case 6: {
            std::string error;
            MidiStart(error);
            break;
        }
        default:
            MidiIsRunning();
            MidiBackendName();
            MidiNoteStreamPosition();
        }
    }
    // Extra sources are removed and MIDI is started again before the references run, since case 5
    // may have stopped it. Both the virtual source and plain injection must then work.
    for (uint32_t e : added) os::VirtualMidiSourceRemove(e);
    std::string error;
    MidiStart(error);
    os::VirtualMidiSync();
    if (!MidiDeviceReference()) Poisoned("midi", "the reference source no longer reads back");
    if (!MidiReference()) Poisoned("midi", "an injected controller no longer reads back");
}

// ---- A loopback HTTP server with canned answers -------------------------------

const std::string& ReferenceBody() {
    // Holds all 256 byte values, zero included, so a transfer that treats the body as text or
    // stops at a zero byte is noticed. It is built once, on first use.
    static const std::string body = [] {
        std::string b = "api-sequence reference body\n";
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<char>(i));
        return b;
    }();
    return body;
}

// Maps a request path to a fixed response. Apart from /ref and the final 404, each answer breaks a
// limit or a rule the client relies on.
std::string Answer(const std::string& path) {
    auto ok = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    if (path == "/ref") return ok(ReferenceBody());
    // One byte more than the client's limit, so the check is tested exactly at its edge.
    if (path == "/big") return ok(std::string(static_cast<size_t>(kHttpGetMaxBody) + 1, 'b'));
    // Redirects to itself, so the client must give up by counting redirects or by its timeout.
    if (path == "/loop") return "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (path == "/elsewhere")
        return "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Announces 100 bytes but sends 10 and closes, which a client must be able to tell from a
    // complete body.
    if (path == "/short") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b";
    // Combines a status number too large for 32 bits, a negative length and a chunk size that is
    // not hexadecimal.
    if (path == "/odd") return "HTTP/1.1 99999999999 ?\r\nContent-Length: -5\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
}

// Handles one connection after another on a single thread. Each is closed after its answer, so a
// finished request does not hold up the next one.
void Serve(int listener) {
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::string head = fuzz::ReadRequestHead(fd);
        // The path stands between the first two spaces: in "GET /ref HTTP/1.1" they are at 3 and
        // 8, which gives "/ref". A head without both spaces yields an empty path and so the 404
        // answer.
        const size_t a = head.find(' '), b = a == std::string::npos ? a : head.find(' ', a + 1);
        const std::string response = Answer(b == std::string::npos ? std::string() : head.substr(a + 1, b - a - 1));
        size_t done = 0;
        while (done < response.size()) {
            // send may take just a part, so the loop continues from what was accepted.
            // MSG_NOSIGNAL turns a client that hung up into an error return; a SIGPIPE would end
            // the whole process.
            const ssize_t n = send(fd, response.data() + done, response.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
}

int StartServer() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the system pick a free one, so parallel runs do not collide;
    // getsockname then tells which it was. The address is loopback, so other machines cannot
    // connect.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("api-sequence: loopback server");
        std::abort();
    }
    // The thread has no stop signal: it is detached and serves until the process ends.
    std::thread(Serve, listener).detach();
    return ntohs(addr.sin_port);
}

std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(More().httpPort) + path; }

// Fetches the same body into memory and into a file and requires both to agree. The results 1 to 3
// name the step that failed, and SetupMore rejects anything below 4.
uint64_t HttpReference() {
    std::string body, error;
    if (!HttpGet(Url("/ref"), "api-sequence", body, error, 5)) return 1;
    const std::string dest = TheWorld().root + "/ref-download.bin";
    if (!HttpDownload(Url("/ref"), "api-sequence", dest, {}, error, 5)) return 2;
    std::ifstream f(dest, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // The file is removed before the comparison, so it is gone whichever result follows.
    unlink(dest.c_str());
    return s.str() == body ? Hash(body.data(), body.size()) : 3;
}

// Every URL names this machine's loopback server (or nothing at all), so no
// fuzzed argument reaches another host.
std::string HostileUrl(Input& in) {
    static const char* kPaths[] = {"/ref", "/big", "/loop", "/elsewhere", "/short", "/odd", "/missing"};
    switch (in.Byte() % 8) {
    case 0:
        return "";
    case 1:
        return "ftp://127.0.0.1/x";
    case 2:
        return "HTTP://127.0.0.1:" + std::to_string(More().httpPort) + "/ref";
    case 3:
        // The server speaks plain HTTP, so the TLS handshake has to fail here and be reported as
        // an error.
        return "https://127.0.0.1:" + std::to_string(More().httpPort) + "/ref";
    case 4:
        return "http://127.0.0.1:1/";
    case 5:
        // The input text is appended after the slash, so it can change the path but not the host
        // or the port.
        return Url("/") + in.String();
    default:
        return Url(kPaths[in.Byte() % (sizeof kPaths / sizeof kPaths[0])]);
    }
}

int HostileTimeout(Input& in) {
    // Zero, negative and extreme timeouts test the conversion to whatever unit the client uses; 1
    // and 5 are ordinary.
    static const int kTimeouts[] = {0, -1, 1, 5, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    return kTimeouts[in.Byte() % (sizeof kTimeouts / sizeof kTimeouts[0])];
}

void HttpCall(Input& in) {
    const std::string url = HostileUrl(in);
    const std::string agent = in.Bool() ? std::string("api-sequence") : in.String();
    std::string body, error;
    if (in.Bool()) {
        // Two promises in one condition: a successful request stays within the size limit, and a
        // failed one leaves a message.
        if (HttpGet(url, agent, body, error, HostileTimeout(in)) ? body.size() > kHttpGetMaxBody : error.empty())
            Poisoned("http", "a request's answer breaks its promise");
    } else {
        // Destinations inside the private folder only: a download replaces
        // what it names.
        const World& w = TheWorld();
        // A plain file, a FIFO, a folder, a file in a folder that does not exist, and an empty
        // name.
        const std::string dests[] = {w.root + "/download.bin", w.fifo, w.folder, w.root + "/no/such/folder/x", ""};
        const std::string& dest = dests[in.Byte() % 5];
        const int cancelAfter = in.Byte() % 4;
        int calls = 0;
        // 0 lets the transfer run to its end; otherwise the callback refuses on that call. With 3
        // it agrees twice and stops the transfer the third time.
        const bool ok = HttpDownload(url, agent, dest, [&](uint64_t, uint64_t) { return cancelAfter == 0 || ++calls < cancelAfter; },
                                     error, HostileTimeout(in));
        if (!ok && error.empty()) Poisoned("http", "a failed download has no message");
        struct stat st {};
        // lstat looks at the name itself, so a FIFO replaced by a file or a link is noticed
        // whether the download succeeded or not.
        if (dest == w.fifo && (lstat(w.fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))) {
            Poisoned("http", "a download replaced a FIFO");
        }
        // Removed so that the next download again starts without an existing file.
        if (dest == w.root + "/download.bin") unlink(dest.c_str());
    }
    if (HttpReference() != More().http) Poisoned("http", "the reference transfer changed");
}

// ---- Desktop and process services that need no outside server -----------------

bool DesktopReference() {
    std::string path;
    // Documents left in the queue by earlier steps are drained first; otherwise the first poll
    // below could return one of them.
    while (PollPendingOpenFile(path)) {
    }
    const char* argv[] = {"morvanta", "/tmp/api-sequence reference.mrv"};
    QueueDocumentsFromArguments(2, argv);
    // Exactly one entry must come out: the first poll returns the path, blank included, and the
    // second finds nothing.
    const bool queued = PollPendingOpenFile(path) && path == "/tmp/api-sequence reference.mrv" && !PollPendingOpenFile(path);
    return queued && HwModelString() == More().hwModel && PreferredLanguages() == More().languages &&
           AppPaths::HomeDir() == More().home && ProcessRssMb() > 0;
}

void DesktopCall(Input& in) {
    for (int step = in.Byte() % 6; step > 0 && !in.Empty(); --step) {
        switch (in.Byte() % 6) {
        case 0: {
            std::vector<std::string> args;
            for (int i = in.Byte() % 5; i > 0; --i) {
                static const char* kForms[] = {"file://", "file:///tmp/%", "file:///tmp/%zz%00x", "file://otherhost/x", "-", "./"};
                args.push_back(in.Bool() ? in.String() : std::string(kForms[in.Byte() % 6]) + in.String());
            }
            // The pointers refer to the strings in args, which is complete by now; adding to it
            // later could move them.
            std::vector<const char*> argv = {"morvanta"};
            for (const std::string& a : args) argv.push_back(a.c_str());
            // The count given may be smaller than the array (never larger).
            QueueDocumentsFromArguments(in.Bool() ? static_cast<int>(argv.size()) : (in.Bool() ? 0 : -1), argv.data());
            break;
        }
        case 1: {
            std::string path;
            PollPendingOpenFile(path);
            ForwardOpenToRunningInstance(in.String());
            break;
        }
        case 2: {
            // Rates that would make the timer sleep for ages or spin, and
            // frame counts no display reaches: the wait stays short. Rates
            // that are legal but slow (below 100 Hz) are left out to keep
            // the run fast.
            static const double kRates[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                            -60, 0, 1e9, 500};
            static const int kFrames[] = {0, -1, 1, 1001, std::numeric_limits<int>::max(), 100000};
            WaitForDisplayRefresh(in.Int(), in.Int(), kRates[in.Byte() % 6], kFrames[in.Byte() % 6]);
            break;
        }
        case 3:
            StopDisplayRefreshClock();
            break;
        case 4:
            // A NaN here would spread into any zoom value that a caller accumulates from these
            // steps.
            if (!std::isfinite(PollTrackpadMagnificationDelta())) Poisoned("desktop", "the magnification is not finite");
            InitDocumentHandlingPreGlfw();
            InstallCrashHandler();
            break;
        default:
            ProcessRssMb();
            ProcessFootprintMb();
        }
    }
    if (!DesktopReference()) Poisoned("desktop", "the reference services answer differently");
}

// ---- LV2: the fixture plug-ins through the format-independent calls --------------

void Lv2Call(Input& in) {
    Extra& x = More();
    static const char* kIds[] = {"lv2:", "lv2:http://morvanta.test/lv2/needs-feature", "lv2:http://morvanta.test/lv2/nothing",
                                 "lv2:urn:x", "lv2:http://morvanta.test/lv2/synth"};
    PluginDesc desc;
    // Half of the time a fixture that was found is used with its complete description; otherwise
    // the description holds just a format and an identifier.
    if (!x.lv2.empty() && in.Bool()) {
        desc = x.lv2[in.Byte() % x.lv2.size()];
    } else {
        desc.format = "lv2";
        desc.identifier = in.Bool() ? std::string(kIds[in.Byte() % 5]) : "lv2:" + in.String();
    }
    // Only the plug-ins that behave: the ones that crash on purpose are the
    // isolation tests' business.
    if (desc.identifier.find("crash") != std::string::npos) desc.identifier = "lv2:http://morvanta.test/lv2/gain";
    PluginHandle* h = CreateReady(desc, in.Double(), in.Int());
    RunPluginSteps(h, in);
    PluginDestroy(h);
    // Without the fixtures there is no baseline to compare with, so the call ends after the steps.
    if (x.lv2Gain.identifier.empty()) return;
    if (PluginReference(x.lv2Gain) != x.lv2Render) Poisoned("lv2", "a fresh reference instance renders differently");
}

// ---- The component-bundle bookkeeping: descriptions, cache, scan safety ---------

bool Vst3SupportReference() {
    // Three answers must hold: the cached path is still returned for its id, that path is not on
    // the blocklist, and an empty probe output yields no plug-ins.
    return GetCachedVST3BundlePath("api-sequence id") == TheWorld().root + "/Reference.vst3" &&
           !IsBlocklistedPath(TheWorld().root + "/Reference.vst3") && ParseProbeOutput("").empty();
}

void Vst3SupportCall(Input& in) {
    std::vector<PluginDesc> out;
    switch (in.Byte() % 6) {
    case 0:
        DescribeVST3Bundle(in.Bool() ? PickPath(in) : in.String(), out);
        break;
    case 1: {
        const std::string id = in.String();
        // Any text can serve as id or path, and the entry is read back at once. The reference
        // entry written in SetupMore has to survive these additions.
        CacheVST3BundlePath(id, in.Bool() ? PickPath(in) : in.String());
        GetCachedVST3BundlePath(id);
        break;
    }
    case 2:
        IsBlocklistedPath(in.String());
        VST3Blocklist();
        break;
    case 3: {
        // The same text goes to both parsers of the probe's output, with zero bytes and broken
        // lines included.
        const std::vector<uint8_t> bytes = in.Bytes(2048);
        const std::string text(bytes.begin(), bytes.end());
        ParseProbeOutput(text);
        ParseProbeDoneMarkers(text);
        break;
    }
    case 4:
        UnsupportedPluginsSeen();
        VST3ScanFailures();
        StandardVST3Folders();
        break;
    default:
        EnumerateVST3Plugins({PickPath(in), in.String()}, out);
    }
    if (!Vst3SupportReference()) Poisoned("vst3 support", "the reference cache entry or blocklist answer changed");
}

// Prepares the fixtures of the later families and records their references. Here a failed
// reference aborts at once, because comparing one failure with another would hide every later
// fault.
void SetupMore() {
    Extra& x = More();
    x.camera = os::VirtualCameraAdd("api-sequence camera", {{640, 480}, {320, 240}});
    x.camera0 = CameraReference();
    if (x.camera0 < 3) Poisoned("camera", "the reference failed at start");

    std::string error;
    x.gl = os::HeadlessGlContext::Create(error);
    // A context that exists but cannot be made current is dropped, so the rest of the code needs
    // to test just the pointer.
    if (x.gl && !x.gl->MakeCurrent()) x.gl.reset();
    if (!x.gl) std::fprintf(stderr, "api-sequence: no OpenGL context (%s): sharing runs with null handles only\n", error.c_str());
    x.sharing = SharingReference();
    if (x.gl && x.sharing < 3) Poisoned("sharing", "the reference failed at start");

    x.midiSource = os::VirtualMidiSourceAdd("api-sequence keys", 4242);
    os::VirtualMidiSync();
    if (!MidiDeviceReference()) Poisoned("midi", "the reference source failed at start");

    // Proxy settings from the environment are cleared before the first request, as they could send
    // the loopback requests elsewhere.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    x.httpPort = StartServer();
    x.http = HttpReference();
    if (x.http < 4) Poisoned("http", "the reference failed at start");

    CacheVST3BundlePath("api-sequence id", TheWorld().root + "/Reference.vst3");
    if (!Vst3SupportReference()) Poisoned("vst3 support", "the reference failed at start");

    // Recorded before DesktopReference runs, since that compares the current answers with these.
    x.hwModel = HwModelString();
    x.languages = PreferredLanguages();
    x.home = AppPaths::HomeDir();
    if (!DesktopReference()) Poisoned("desktop", "the reference failed at start");

#ifdef MORVANTA_FUZZ_LV2_DIR
    // The fixture plug-ins are built with coverage counters: unloading them
    // when an instance goes would leave libFuzzer clearing unmapped counters.
    dlopen(MORVANTA_FUZZ_LV2_DIR "/morvanta-test.lv2/morvanta-test.so", RTLD_NOW | RTLD_NODELETE);
    // The search path is set before the enumeration, so the plug-ins found are the fixtures and
    // not those installed on the machine.
    setenv("LV2_PATH", MORVANTA_FUZZ_LV2_DIR, 1);
    EnumerateLV2Plugins(x.lv2);
    for (const PluginDesc& d : x.lv2)
        if (d.identifier == "lv2:http://morvanta.test/lv2/gain") x.lv2Gain = d;
    if (x.lv2Gain.identifier.empty()) Poisoned("lv2", "the fixture plug-ins were not found");
    x.lv2Render = PluginReference(x.lv2Gain);
    if (x.lv2Render < 3) Poisoned("lv2", "the reference failed at start");
#endif
}

// Seeds uses this number to cover each family once per variant. The assertion in RunSequence stops
// the build when the table and the number disagree.
constexpr uint8_t kFamilyCount = 17;

// One byte picks the family, which then reads its own arguments, for at most 16 calls or until the
// input ends: the byte 20 gives 20 % 17 = 3, AudioFileCall. Setup has an effect the first time
// only, so process-wide state carries over from one sequence to the next.
void RunSequence(const uint8_t* data, size_t size) {
    Setup();
    Input in(data, size);
    using Call = void (*)(Input&);
    static const Call kFamilies[] = {TextCall,   ImageCall,  ModelCall,   AudioFileCall, VideoCall,
                                     PluginCall, MidiCall,   LogCall,     AudioCall,     RecorderCall,
                                     CameraCall, SharingCall, MidiDeviceCall, HttpCall, DesktopCall, Lv2Call,
                                     Vst3SupportCall};
    static_assert(sizeof kFamilies / sizeof kFamilies[0] == kFamilyCount);
    for (int calls = 0; calls < 16 && !in.Empty(); ++calls)
        kFamilies[in.Byte() % (sizeof kFamilies / sizeof kFamilies[0])](in);
}

// Hand-made sequences: one per family, each with the values that broke the
// layer before (a huge font size, a NaN gain, NaN parameters, a FIFO path).
std::vector<std::string> Seeds() {
    std::vector<std::string> seeds;
    for (uint8_t family = 0; family < kFamilyCount; ++family)
        for (uint8_t variant = 0; variant < 4; ++variant) {
            std::string s;
            // Byte 0 names the family and the rest lie below 96: variant 1 has (31 + 7) % 96 = 38
            // at position 1. Below 96, Float and Int both choose from their special values, so the
            // seeds consist largely of extreme arguments. There are 17 x 4 = 68 of them.
            for (int k = 0; k < 64; ++k) s.push_back(static_cast<char>(k == 0 ? family : (variant * 31 + k * 7) % 96));
            seeds.push_back(s);
        }
    return seeds;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunSequence(data, size);
    return 0;
}

#ifdef MORVANTA_LIBFUZZER
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // With this variable set, the program writes the seeds as files into the given folder, to
    // start a corpus, and exits before any fuzzing begins.
    if (const char* dir = std::getenv("MORVANTA_FUZZ_WRITE_SEEDS")) {
        const std::vector<std::string> seeds = Seeds();
        for (size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream out(std::string(dir) + "/sequence-" + std::to_string(i), std::ios::binary);
            out << seeds[i];
        }
        std::exit(0);
    }
    return 0;
}
#else
// Replays the given files, then the seeds, then `--rounds` pseudo-random
// sequences (fixed seed, so a failure repeats).
int main(int argc, char** argv) {
    long rounds = 200;
    int first = 1;
    // The option is recognised as the first argument only, and file names follow its value.
    // Without it, each argument is taken as a file.
    if (argc > 2 && std::string(argv[1]) == "--rounds") {
        rounds = std::strtol(argv[2], nullptr, 10);
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        // A file that cannot be opened yields an empty string, and so a sequence that does nothing
        // beyond Setup.
        const std::string b = s.str();
        RunSequence(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
    for (const std::string& s : Seeds()) RunSequence(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    // The standard fixes the output of mt19937 for a given seed, so round r is the same sequence
    // on each machine.
    std::mt19937 rng(20261215);
    for (long r = 0; r < rounds; ++r) {
        // The length lies between 64 and 511 bytes, enough for several calls in many of the
        // sequences.
        std::string s(64 + rng() % 448, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        RunSequence(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    // Reached only when nothing aborted. The number covers the random rounds and the 68 seeds, not
    // the files replayed from the command line.
    std::printf("api-sequence: %ld sequences, no finding\n", rounds + static_cast<long>(Seeds().size()));
    std::error_code ec;
    // The error code overload does not throw, so a leftover file cannot turn a clean run into a
    // failure. After an abort the folder stays and can be examined.
    std::filesystem::remove_all(TheWorld().root, ec);
    return 0;
}
#endif
