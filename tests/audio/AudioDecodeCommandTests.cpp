// The front end's "audio-decode" writing its WAV copy: a write that fails
// (a full device) is an error, never "wrote".
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Platform::test {
namespace {

// A mono 16-bit 48 kHz WAV file of `frames` samples of a ramp.
std::string SmallWav(uint32_t frames) {
    std::string b;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    auto u16 = [&](uint16_t v) { b.push_back(static_cast<char>(v & 0xFF)); b.push_back(static_cast<char>(v >> 8)); };
    b += "RIFF";
    u32(36 + frames * 2);
    b += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    b += "data";
    u32(frames * 2);
    for (uint32_t n = 0; n < frames; ++n) u16(static_cast<uint16_t>(n * 16));
    return b;
}

TEST(AudioDecodeCommand, AFailedWriteIsReported) {
    const std::string tool = BinDir() + "/morvanta-platform";
    const std::string wav = TempRoot() + "/ramp.wav";
    WriteFile(wav, SmallWav(1000));

    const std::string copy = TempRoot() + "/copy.wav";
    const ProgramResult ok = RunProgram({tool, "audio-decode", wav, "-o", copy});
    ASSERT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ReadFile(copy).size(), 58u + 1000u * 4u); // float header with a fact chunk, then the samples

    // Small enough to sit in the stream's buffer until it closes.
    const ProgramResult full = RunProgram({tool, "audio-decode", wav, "-o", "/dev/full"});
    EXPECT_EQ(full.code, 1) << full.out;
    EXPECT_NE(full.err.find("could not write /dev/full"), std::string::npos) << full.err;
    EXPECT_EQ(full.out.find("wrote"), std::string::npos) << full.out;
}

} // namespace
} // namespace Platform::test
