/*
 * Sorts the messages of libjack and alsa-lib by a per-thread depth counter. The outermost
 * SoundLibraryCall on a thread checks that the handlers here are installed and saves those they
 * replace; each handler then reads the counter to choose between Trace and the saved handler.
 * Trace hands the line to the sink if one is set and otherwise falls back to standard error.
 * Messages can arrive on any thread, so the saved handlers are atomic and the sink has a mutex of
 * its own.
 */
#include "platform/os/audio/SoundLibraryMessages.h"

#if MORVANTA_WITH_ALSA
#include <alsa/asoundlib.h>
#endif
#if MORVANTA_WITH_JACK
#include <jack/jack.h>
#endif

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Platform::os {
namespace {

using JackHandler = void (*)(const char*);

// Layer calls in progress on this thread (they may nest).
thread_local int tCallDepth = 0;

// What was installed before the layer's handlers; the handlers forward
// everything from outside layer calls there.
#if MORVANTA_WITH_JACK
std::atomic<JackHandler> sJackErrorBefore{nullptr};
std::atomic<JackHandler> sJackInfoBefore{nullptr};
#endif
#if MORVANTA_WITH_ALSA
std::atomic<snd_lib_error_handler_t> sAlsaBefore{nullptr};
#endif
std::mutex sInstallMutex; // serialises putting the handlers in front

std::mutex sSinkMutex;
std::function<void(const std::string&, const std::string&)> sSink;
std::atomic<bool> sHasSink{false};

bool TraceToStandardError() {
    // Read once, at the first message that gets this far; later changes to the environment have no
    // effect.
    static const bool enabled = [] {
        const char* v = std::getenv("MORVANTA_AUDIO_TRACE");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return enabled;
}

void Trace(const char* library, const char* text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (sHasSink.load()) {
        std::lock_guard<std::mutex> lock(sSinkMutex);
        // Tested again under the lock, as the sink may have been removed since the flag was read.
        // The sink runs with the lock held, so it must not set another sink itself.
        if (sSink) {
            sSink(library, line);
            return;
        }
    }
    if (TraceToStandardError()) std::fprintf(stderr, "[%s] %s\n", library, line.c_str());
}

#if MORVANTA_WITH_JACK
void JackError(const char* message) {
    if (tCallDepth > 0) return Trace("jack", message);
    if (JackHandler before = sJackErrorBefore.load()) before(message);
}

void JackInfo(const char* message) {
    if (tCallDepth > 0) return Trace("jack", message);
    if (JackHandler before = sJackInfoBefore.load()) before(message);
}

#endif

#if MORVANTA_WITH_ALSA
void AlsaError(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // Text beyond 1023 characters is cut off.
    std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
    va_end(args);
    if (tCallDepth > 0) {
        std::string traced = text;
        if (err) traced += std::string(": ") + snd_strerror(err);
        return Trace("alsa", traced.c_str());
    }
    // The message is formatted already; the handler before gets it whole.
    if (snd_lib_error_handler_t before = sAlsaBefore.load()) before(file, line, function, err, "%s", text);
}
#endif

// Puts the layer's handlers in front of whatever is installed now, unless
// they are there already.
void PutInFront() {
    std::lock_guard<std::mutex> lock(sInstallMutex);
#if MORVANTA_WITH_JACK
    // Without this test a second pass would save our own handler as its predecessor, and
    // forwarding would then recurse without end.
    if (jack_error_callback != &JackError) {
        sJackErrorBefore.store(jack_error_callback);
        jack_set_error_function(&JackError);
    }
    if (jack_info_callback != &JackInfo) {
        sJackInfoBefore.store(jack_info_callback);
        jack_set_info_function(&JackInfo);
    }
#endif
#if MORVANTA_WITH_ALSA
    if (snd_lib_error != &AlsaError) {
        sAlsaBefore.store(snd_lib_error);
        snd_lib_error_set_handler(&AlsaError);
    }
#endif
}

} // namespace

SoundLibraryCall::SoundLibraryCall() {
    // Nested calls skip the check; only the step from 0 to 1 makes it.
    if (tCallDepth++ == 0) PutInFront();
}

SoundLibraryCall::~SoundLibraryCall() { --tCallDepth; }

void SetSoundLibraryTraceSinkForTesting(std::function<void(const std::string&, const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(sSinkMutex);
    sHasSink.store(static_cast<bool>(sink));
    sSink = std::move(sink);
}

} // namespace Platform::os
