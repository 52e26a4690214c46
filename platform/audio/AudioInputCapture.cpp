// Shared input capture.
#include "platform/audio/Audio.h"
#include "platform/audio/AudioInternal.h"

namespace Platform {

void AudioInputCaptureSetDevice(uint32_t deviceId) { gRequestedInputDeviceId.store(deviceId, std::memory_order_relaxed); }
uint32_t AudioInputCaptureGetDevice() { return gRequestedInputDeviceId.load(std::memory_order_relaxed); }

} // namespace Platform
