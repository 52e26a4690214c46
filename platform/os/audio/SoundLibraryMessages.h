#pragma once
// libjack and alsa-lib each print through one process-wide message handler.
// The layer's probing (an absent server, a card that does not open) is a
// normal answer, not something to print, yet the application may use the
// same libraries and keep its own handlers. So the layer puts its handler in
// front of whatever was installed (the application's or the library's
// default) and, on each message, decides by the thread it came from: a thread
// inside a layer call (a `SoundLibraryCall` lives on it) sends the message to
// the layer's trace; any other thread's message goes on to the handler that
// was there before, exactly as it would without the layer. An application
// that installs its handler after the layer did is put behind the layer's on
// the layer's next call, so it keeps receiving its own messages either way.
//
// The trace prints to standard error when MORVANTA_AUDIO_TRACE is set (and
// not "0"); otherwise the messages are dropped.
#include <functional>
#include <string>

namespace Platform::os {

class SoundLibraryCall {
public:
    SoundLibraryCall();
    ~SoundLibraryCall();
    SoundLibraryCall(const SoundLibraryCall&) = delete;
    SoundLibraryCall& operator=(const SoundLibraryCall&) = delete;
};

// Receives the trace instead of standard error (`library` is "jack" or
// "alsa"); an empty function restores the default.
void SetSoundLibraryTraceSinkForTesting(std::function<void(const std::string& library, const std::string& line)> sink);

} // namespace Platform::os
