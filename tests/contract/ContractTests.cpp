// The contract at the API boundary, one table per kind of hostile argument:
// files that are not regular files, numbers that are not finite or absurd,
// bytes that are not text, and allocation failure. Every row must fail (or
// clamp) with a message where the function has one, return at once, and
// leave the family's reference call answering exactly as before.
#include "platform/Platform.h"
#include "platform/os/audio/AudioHost.h"
#include "platform/os/gl/Gl.h"
#include "platform/os/image/ImageDecoder.h"
#include "tests/net/LoopbackServer.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/Pump.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

using namespace Platform;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string Dir() { return test::TempRoot() + "/contract"; }

// A FIFO nobody writes to, a folder, a character device and a missing file.
struct Hostile {
    const char* name;
    std::string path;
};
std::vector<Hostile> HostilePaths() {
    std::filesystem::create_directories(Dir() + "/folder.png");
    const std::string fifo = Dir() + "/fifo.wav";
    if (access(fifo.c_str(), F_OK) != 0) mkfifo(fifo.c_str(), 0600);
    return {{"FIFO", fifo}, {"folder", Dir() + "/folder.png"}, {"device", "/dev/zero"}, {"missing", Dir() + "/none.obj"}};
}

std::string ReferencePng() {
    const std::string path = Dir() + "/ref.png";
    if (!test::Exists(path)) {
        const uint8_t px[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
        std::string err;
        std::filesystem::create_directories(Dir());
        EXPECT_TRUE(os::WritePng(path, px, 2, 2, 4, false, err)) << err;
    }
    return path;
}

std::string ReferenceObj() {
    const std::string path = Dir() + "/ref.obj";
    test::WriteFile(path, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    return path;
}

std::string ReferenceWav() {
    const std::string path = Dir() + "/ref.wav";
    std::string d = "RIFF";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xff)); };
    auto u16 = [&](uint16_t v) { d.push_back(static_cast<char>(v & 0xff)); d.push_back(static_cast<char>(v >> 8)); };
    const uint32_t frames = 480;
    u32(36 + frames * 2);
    d += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(48000); u32(96000); u16(2); u16(16);
    d += "data";
    u32(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(9000 * std::sin(i * 0.1))));
    test::WriteFile(path, d);
    return path;
}

// The family's reference call, run before and after every hostile call.
struct Family {
    const char* name;
    std::function<bool(const std::string& path, std::string& error)> open;
    std::function<std::string()> reference; // a digest of the well-formed call's answer
};

std::string Digest(const void* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return std::to_string(h) + ":" + std::to_string(size);
}

std::vector<Family> FileFamilies() {
    return {
        {"image",
         [](const std::string& p, std::string& e) {
             std::vector<uint8_t> rgba;
             int w = 0, h = 0;
             return LoadImageRGBA(p, rgba, w, h, e);
         },
         [] {
             std::vector<uint8_t> rgba;
             int w = 0, h = 0;
             std::string e;
             return LoadImageRGBA(ReferencePng(), rgba, w, h, e) ? Digest(rgba.data(), rgba.size()) : e;
         }},
        {"float image",
         [](const std::string& p, std::string& e) {
             std::vector<float> rgb;
             int w = 0, h = 0;
             return LoadImageFloatRGB(p, rgb, w, h, e);
         },
         [] {
             std::vector<float> rgb;
             int w = 0, h = 0;
             std::string e;
             return LoadImageFloatRGB(ReferencePng(), rgb, w, h, e) ? Digest(rgb.data(), rgb.size() * 4) : e;
         }},
        {"model",
         [](const std::string& p, std::string& e) {
             std::vector<ModelVertex> v;
             std::vector<uint32_t> i;
             return LoadModel(p, v, i, e);
         },
         [] {
             std::vector<ModelVertex> v;
             std::vector<uint32_t> i;
             std::string e;
             return LoadModel(ReferenceObj(), v, i, e) ? Digest(v.data(), v.size() * sizeof(ModelVertex)) : e;
         }},
        {"audio file",
         [](const std::string& p, std::string& e) {
             SampleBuffer b;
             return DecodeAudioFileToBuffer(p, b, e);
         },
         [] {
             SampleBuffer b;
             std::string e;
             return DecodeAudioFileToBuffer(ReferenceWav(), b, e) ? Digest(b.samples.data(), b.samples.size() * 4) : e;
         }},
        {"movie",
         [](const std::string& p, std::string& e) {
             VideoHandle* v = VideoOpen(p, e);
             VideoClose(v);
             return v != nullptr;
         },
         [] { return std::string(InspectMovie(ReferenceWav()).hasAudio ? "audio" : "none"); }},
    };
}

} // namespace

// Paths that are not regular files are refused at once, with a message, for
// every family that reads a path it is given.
TEST(Contract, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
    for (const Family& f : FileFamilies()) {
        const std::string before = f.reference();
        for (const Hostile& h : HostilePaths()) {
            SCOPED_TRACE(std::string(f.name) + " / " + h.name);
            std::string error;
            EXPECT_FALSE(f.open(h.path, error));
            if (std::string(f.name) != "movie" || std::string(h.name) != "missing") {
                EXPECT_FALSE(error.empty());
            }
            EXPECT_EQ(before, f.reference());
        }
    }
}

// A component bundle whose Info.plist is a FIFO, and a log file that is one:
// neither may block the caller.
TEST(Contract, SettingsAndBundleFilesThatAreFifosDoNotBlock) {
    const std::string bundle = Dir() + "/Fifo.component";
    std::filesystem::create_directories(bundle + "/Contents");
    ASSERT_EQ(0, mkfifo((bundle + "/Contents/Info.plist").c_str(), 0600));
    std::vector<PluginDesc> out;
    EXPECT_FALSE(DescribeAudioUnitBundle(bundle, out));

    const std::string log = AppPaths::AppSupportDir() + "/log.txt";
    ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
    AppendLogLine("into a FIFO");
    ASSERT_EQ(0, unlink(log.c_str()));
    AppendLogLine("into the file");
    EXPECT_NE(std::string::npos, test::ReadFile(log).find("into the file\n"));
}

namespace {

uint64_t RasterDigest(const TextRasterRequest& r) {
    std::vector<uint8_t> px(96 * 48 * 4, 0);
    float used = 0;
    RasterizeText(r, 96, 48, px.data(), used);
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : px) h = (h ^ b) * 1099511628211ull;
    return h;
}

TextRasterRequest PlainRequest() {
    TextRasterRequest r;
    r.text = "Ag";
    r.fontName = "DejaVu Sans";
    r.fontSize = 24;
    return r;
}

} // namespace

// Non-finite and absurd numbers: refused or clamped, never kept, and the next
// well-formed call draws exactly what it drew before.
TEST(Contract, TextNumbersThatAreNotFiniteOrAbsurdLeaveLaterDrawingUnchanged) {
    const uint64_t before = RasterDigest(PlainRequest());
    const float hostile[] = {kNaN, kInf, -kInf, 1e9f, 70000.0f, -5.0f, std::numeric_limits<float>::max()};
    using Field = float TextRasterRequest::*;
    const struct {
        const char* name;
        Field field;
    } fields[] = {{"fontSize", &TextRasterRequest::fontSize},     {"letterSpacing", &TextRasterRequest::letterSpacing},
                  {"outlineWidth", &TextRasterRequest::outlineWidth}, {"scaleX", &TextRasterRequest::scaleX},
                  {"boxWidth", &TextRasterRequest::boxWidth},     {"lineHeight", &TextRasterRequest::lineHeight},
                  {"anchorX", &TextRasterRequest::anchorX}};
    for (const auto& f : fields)
        for (float v : hostile) {
            SCOPED_TRACE(std::string(f.name) + " = " + std::to_string(v));
            TextRasterRequest r = PlainRequest();
            r.*(f.field) = v;
            r.boxMode = f.field == &TextRasterRequest::boxWidth || f.field == &TextRasterRequest::lineHeight;
            r.autoFit = r.boxMode;
            RasterDigest(r);
            EXPECT_EQ(before, RasterDigest(PlainRequest()));
        }

    std::vector<TextContour> contours;
    std::string err;
    for (float spacing : {kNaN, kInf, 1e30f}) {
        contours.clear();
        if (!GetTextOutlines("Ag", "DejaVu Sans", spacing, contours, err)) continue;
        for (const TextContour& c : contours) {
            for (float x : c) {
                ASSERT_TRUE(std::isfinite(x)) << "spacing " << spacing;
            }
        }
    }
    EXPECT_FALSE(GetTextOutlines(std::string("a\xff\xfe", 3), "DejaVu Sans", 0, contours, err));
    EXPECT_FALSE(err.empty());
}

// Plug-in parameters in every format: NaN and infinity are refused, values
// outside the declared range clamped; what renders is always finite.
struct ParameterRow {
    float set;
    float expect;
};

void ExpectParameterRows(const PluginDesc& desc,
                         const std::function<std::vector<ParameterRow>(const PluginParamInfo&)>& rowsFor) {
    SCOPED_TRACE(desc.identifier);
    PluginHandle* h = PluginCreate(desc, 48000, 256);
    std::string error;
    ASSERT_TRUE(test::PumpUntil(
        PumpPluginEditorEvents, [&] { return PluginPoll(h, error) != kPluginStatusInstantiating; }, 5000));
    ASSERT_EQ(kPluginStatusReady, PluginPoll(h, error)) << error;
    PluginParamInfo info;
    ASSERT_TRUE(PluginParameterInfo(h, 0, info));
    std::vector<float> in(256, 0.5f), outL(256), outR(256);
    const float* ins[2] = {in.data(), in.data()};
    float* outs[2] = {outL.data(), outR.data()};
    for (const auto& r : rowsFor(info)) {
        SCOPED_TRACE(r.set);
        PluginSetParameter(h, info.address, r.set);
        float value = -1;
        ASSERT_TRUE(PluginGetParameter(h, info.address, value));
        EXPECT_FLOAT_EQ(r.expect, value);
        PluginRender(h, ins, 2, outs, 2, 256);
        for (float s : outL) ASSERT_TRUE(std::isfinite(s));
    }
    PluginDestroy(h);
}

TEST(Contract, PluginParametersAreFiniteAndInRange) {
    PluginDesc au;
    au.format = "au";
    au.identifier = "au:aufx:gain:Mrvt";
    ExpectParameterRows(au, [](const PluginParamInfo& info) {
        const float mid = 0.5f * (info.minValue + info.maxValue);
        return std::vector<ParameterRow>{{mid, mid},
                                         {kNaN, mid},
                                         {kInf, mid},
                                         {info.maxValue + 50, info.maxValue},
                                         {info.minValue - 50, info.minValue}};
    });
    // A VST3 parameter is normalised: its range is 0..1.
    PluginDesc vst3;
    vst3.format = "vst3";
    vst3.identifier = "vst3:A0A1A2A3A4A5A6A7A8A9AAABACADAE01";
    vst3.path = test::FixtureBundle("effect");
    ExpectParameterRows(vst3, [](const PluginParamInfo&) {
        return std::vector<ParameterRow>{{0.25f, 0.25f}, {kNaN, 0.25f}, {kInf, 0.25f}, {-kInf, 0.25f},
                                         {7.0f, 1.0f},   {-3.0f, 0.0f}};
    });
}

// Sizes the recorder cannot carry are refused before anything is allocated,
// and a machine out of memory is a failure with a message, not an exception.
TEST(Contract, RecorderSizesAndAllocationFailure) {
    const std::string path = Dir() + "/r.mp4";
    std::filesystem::create_directories(Dir());
    const struct {
        int w, h, fps;
        double liveRate;
    } rows[] = {{-16, 16, 30, 0}, {16, 0, 30, 0}, {1 << 20, 1 << 20, 30, 0}, {16, 16, 30, kNaN}, {16, 16, 30, -48000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " @" + std::to_string(r.fps));
        std::string error;
        RecorderHandle* rec = RecorderStart(path, r.w, r.h, r.fps, error, {}, false, r.liveRate, r.liveRate != 0 ? 2 : 0);
        EXPECT_EQ(nullptr, rec);
        EXPECT_FALSE(error.empty());
        RecorderCancel(rec);
    }
    {
        std::string error;
        RecorderHandle* rec = nullptr;
        {
            test::AllocationFailureScope outOfMemory(1u << 20);
            rec = RecorderStart(path, 4096, 4096, 30, error);
        }
        EXPECT_EQ(nullptr, rec) << "started without the memory its frames need";
        EXPECT_FALSE(error.empty());
        RecorderCancel(rec);
    }
    std::string error;
    RecorderHandle* rec = RecorderStart(path, 32, 32, 10, error);
    ASSERT_NE(nullptr, rec) << error;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(RecorderAppend(rec, std::vector<uint8_t>(32 * 32 * 4, 90)));
    int frames = 0;
    EXPECT_TRUE(RecorderStop(rec, error, &frames)) << error;
    EXPECT_EQ(3, frames);
}

// A download replaces what its destination names: a FIFO, a device or a
// socket there is refused before the transfer, and stays as it was.
TEST(Contract, DownloadsReplaceOnlyRegularFiles) {
    test::ClearProxyEnvironment();
    test::LoopbackServer server;
    std::filesystem::create_directories(Dir());
    const std::string fifo = Dir() + "/download.fifo";
    if (access(fifo.c_str(), F_OK) != 0) {
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    }
    const std::string link = Dir() + "/to-fifo";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(fifo, link);
    for (const std::string& dest : {fifo, link}) {
        SCOPED_TRACE(dest);
        std::string error;
        EXPECT_FALSE(HttpDownload(server.Url("/bytes/64"), "contract", dest, {}, error, 5));
        EXPECT_NE(std::string::npos, error.find("not a regular file")) << error;
        struct stat st {};
        ASSERT_EQ(0, stat(fifo.c_str(), &st));
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    // The reference: a regular file is replaced by the download.
    const std::string file = Dir() + "/download.bin";
    test::WriteFile(file, "old");
    std::string error;
    EXPECT_TRUE(HttpDownload(server.Url("/bytes/64"), "contract", file, {}, error, 5)) << error;
    EXPECT_EQ(test::Pattern(64), test::ReadFile(file));
}

// Frame counts no display reaches are refused at once instead of waiting for
// years; an ordinary wait still succeeds afterwards.
TEST(Contract, DisplayWaitsRefuseAbsurdFrameCounts) {
    EXPECT_TRUE(WaitForDisplayRefresh(0, 0, 120, 1));
    for (int frames : {1001, 100000, std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(frames);
        EXPECT_FALSE(WaitForDisplayRefresh(0, 0, 120, frames));
    }
    EXPECT_TRUE(WaitForDisplayRefresh(0, 0, 120, 1));
    StopDisplayRefreshClock();
}

// Rates and buffer sizes no device has are refused before they reach the
// device (through a sound server they would reach every other client too);
// the device keeps its settings and opens as before.
TEST(Contract, AudioDeviceRequestsOutOfRangeAreRefused) {
    os::AudioHostSetBackendOrder({"virtual"});
    os::VirtualAudioReset();
    const os::VirtualAudioDevice before = os::VirtualAudioGetDevice(1);
    const struct {
        double rate;
        int frames;
    } rows[] = {{kNaN, 0},  {kInf, 0}, {1e30, 0}, {1e-30, 0}, {0.5, 0}, {48000, std::numeric_limits<int>::max()},
                {48000, 1 << 20}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " Hz, " + std::to_string(r.frames) + " frames");
        double rate = 0;
        std::string error;
        EXPECT_FALSE(AudioDeviceOpen([](float**, int, int, void*) {}, nullptr, rate, error, 0, r.rate, r.frames));
        EXPECT_FALSE(error.empty());
        AudioDeviceClose();
        EXPECT_EQ(before.rate, os::VirtualAudioGetDevice(1).rate);
        EXPECT_EQ(before.bufferFrames, os::VirtualAudioGetDevice(1).bufferFrames);
    }
    double rate = 0;
    std::string error;
    ASSERT_TRUE(AudioDeviceOpen([](float**, int, int, void*) {}, nullptr, rate, error, 0, 44100, 256)) << error;
    EXPECT_EQ(44100, rate);
    AudioDeviceClose();
    os::VirtualAudioReset();
}

// A shared frame's size comes from the other application: a client without
// the memory for it skips the frame instead of ending the process, and reads
// the next one when memory is back.
TEST(Contract, SharedFrameTooLargeForMemoryIsSkipped) {
    std::string err;
    auto gl = os::HeadlessGlContext::Create(err);
    ASSERT_TRUE(gl && gl->MakeCurrent()) << err;
    const int side = 1024;
    const std::vector<uint8_t> px(static_cast<size_t>(side) * side * 4, 99);
    const uint32_t texture = os::GlCreateTexture(px.data(), side, side);
    SyphonServerHandle* server = SyphonServerCreate("contract large");
    ASSERT_NE(nullptr, server);
    SyphonClientHandle* client = SyphonClientCreate();
    std::string uuid;
    for (const SyphonServerInfo& s : SyphonGetAvailableServers())
        if (s.name == "contract large") uuid = s.uuid;
    ASSERT_TRUE(SyphonClientConnect(client, "", "", uuid));
    SyphonServerPublish(server, texture, side, side, false);
    SyphonServerPublish(server, texture, side, side, false);
    int w = -1, h = -1;
    {
        test::AllocationFailureScope outOfMemory(1u << 20);
        EXPECT_EQ(0u, SyphonClientGetFrameTexture(client, w, h));
    }
    EXPECT_EQ(0, w + h);
    uint32_t got = 0;
    for (int i = 0; i < 200 && !got; ++i) {
        SyphonServerPublish(server, texture, side, side, false);
        got = SyphonClientGetFrameTexture(client, w, h);
    }
    EXPECT_NE(0u, got);
    EXPECT_EQ(side, w);
    EXPECT_EQ(side, h);
    SyphonClientDestroy(client);
    SyphonServerDestroy(server);
    os::GlDeleteTexture(texture);
}

