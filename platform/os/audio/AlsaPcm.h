#pragma once
// The parts of the ALSA backend that need no device: which PCM names become
// devices, sample packing for the device's formats, and telling from a PCM's
// description whether anything behind it keeps time.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os::alsa {

// One entry of alsa-lib's device hints.
struct PcmHint {
    std::string name;        // "hw:CARD=PCH,DEV=0", "pulse", "default", ...
    std::string description; // may span lines; the first names the card and device
};

struct PcmEntry {
    std::string pcm;   // the name to open
    std::string label; // the name shown
};

// "default" first, then one entry per card (its most convenient PCM, shown
// with the card's description; hw:, plughw:, front:, sysdefault: and the
// other names of one card are aliases of one device), then the other named
// PCMs under their own names. "null" only discards and is left out.
std::vector<PcmEntry> ListedPcms(const std::vector<PcmHint>& hints);

enum class SampleFormat {
    Float32, // FLOAT_LE
    S32,     // S32_LE
    S24,     // S24_LE: 24 bits in the low bytes of 4
    S24Packed, // S24_3LE: 3 bytes a sample, as many USB interfaces require
    S16,     // S16_LE
};

int SampleBytes(SampleFormat format);
// Non-interleaved floats to interleaved device samples (integers clamped to
// full scale) and back. `bytes` holds frames x channels x SampleBytes.
void PackSamples(const float* const* channels, int channelCount, int frames, SampleFormat format, uint8_t* bytes);
void UnpackSamples(const uint8_t* bytes, int channelCount, int frames, SampleFormat format, float* const* channels);

// From alsa-lib's dump of an open PCM: false when the chain ends in the
// "null" PCM (alone, or under a file, plug or other converting PCM), which
// takes and gives audio as fast as it is asked; every other chain ends in
// something that keeps time (a card, a sound server).
bool PcmKeepsTime(const std::string& dump);

} // namespace Platform::os::alsa
