// Placeholder until the backend lands.
#include "platform/os/audio/AudioDriver.h"

namespace Platform::os {
std::unique_ptr<AudioBackend> MakeJackAudioBackend() { return nullptr; }
} // namespace Platform::os
