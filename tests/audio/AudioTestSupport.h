#pragma once
// Shared by the audio tests: the virtual host with a hand-stepped clock.
#include "platform/audio/Audio.h"
#include "platform/audio/AudioInternal.h"
#include "platform/os/audio/AudioHost.h"

#include <gtest/gtest.h>

namespace Platform::test {

using os::VirtualAudioDevice;

inline VirtualAudioDevice Device(const std::string& name, std::vector<uint32_t> in, std::vector<uint32_t> out,
                                 double rate = 48000, uint32_t buffer = 512) {
    VirtualAudioDevice d;
    d.name = name;
    d.inputStreams = std::move(in);
    d.outputStreams = std::move(out);
    d.rate = rate;
    d.bufferFrames = buffer;
    return d;
}

// Capture from `device`: chosen, referenced and pumped once; true when it runs.
inline bool StartCaptureFrom(uint32_t device, std::string& error) {
    AudioInputCaptureSetDevice(device);
    AudioInputCaptureAddRef();
    AudioInputCapturePump(error);
    return AudioInputCaptureIsRunning();
}

class VirtualAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        os::AudioHostSetBackendOrder({"virtual"});
        os::VirtualAudioReset();
        os::VirtualAudioSetManualClock(true);
    }
    void TearDown() override {
        AudioDeviceClose();
        AudioSpikeStop();
    }
};

} // namespace Platform::test
