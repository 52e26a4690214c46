// Which audio backend runs, and in which order they are tried.
#include "platform/audio/Audio.h"
#include "platform/os/audio/AudioHost.h"

#include <cmath>

namespace Platform {

std::string AudioBackendName() { return os::AudioHostBackendName(); }

void AudioSetBackendOrder(const std::vector<std::string>& names) { os::AudioHostSetBackendOrder(names); }

double AudioDeviceNominalRate(uint32_t deviceId) {
    double rate = 0;
    if (!os::AudioHostGetProperty(deviceId, os::AudioDeviceProperty::NominalRate, os::AudioScope::Output, rate))
        return 0;
    return std::isfinite(rate) && rate > 0 ? rate : 0;
}

} // namespace Platform
