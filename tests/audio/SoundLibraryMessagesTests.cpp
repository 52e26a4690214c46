// libjack's and alsa-lib's message handlers are process-wide. The layer's own
// probing (an absent JACK server, a machine without a sequencer) goes to the
// layer's trace, while an application that installed its own handlers keeps
// receiving the messages of its own calls into those libraries, whether it
// installed them before or after the layer first used the libraries.
#include "platform/os/audio/AudioHost.h"
#include "platform/os/audio/SoundLibraryMessages.h"
#include "platform/os/midi/MidiHost.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Platform::test {
namespace {

std::mutex gMutex;
std::vector<std::string> gAppJack;  // what the application's JACK handler received
std::vector<std::string> gAppAlsa;  // what the application's ALSA handler received
std::vector<std::pair<std::string, std::string>> gTraced;

void AppJackError(const char* message) {
    std::lock_guard<std::mutex> lock(gMutex);
    gAppJack.emplace_back(message);
}

void AppAlsaError(const char*, int, const char*, int, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(gMutex);
    gAppAlsa.emplace_back(text);
}

void ClearAll() {
    std::lock_guard<std::mutex> lock(gMutex);
    gAppJack.clear();
    gAppAlsa.clear();
    gTraced.clear();
}

size_t TracedFrom(const std::string& library) {
    std::lock_guard<std::mutex> lock(gMutex);
    size_t n = 0;
    for (const auto& [lib, line] : gTraced) n += lib == library;
    return n;
}

// The layer uses both libraries and is refused by both.
void LayerProbes() {
    os::AudioHostSetBackendOrder({"jack"});
    EXPECT_EQ(os::AudioHostBackendName(), "");
    os::MidiHostSetBackendOrder({"alsa"});
    std::string error;
    EXPECT_EQ(os::MidiClientCreate("probe", nullptr, nullptr, error), nullptr);
}

// The application's own calls, refused the same way.
void ApplicationCalls() {
    jack_status_t status{};
    jack_client_t* client = jack_client_open("application", JackNoStartServer, &status);
    ASSERT_EQ(client, nullptr);
    snd_pcm_t* pcm = nullptr;
    ASSERT_LT(snd_pcm_open(&pcm, "morvanta_no_such_pcm", SND_PCM_STREAM_PLAYBACK, 0), 0);
}

TEST(SoundLibraryMessages, LayerProbesGoToTheTraceAndTheApplicationKeepsItsOwn) {
    // No JACK server by this name, and none started on demand.
    setenv("JACK_DEFAULT_SERVER", ("morvanta-absent-" + std::to_string(getpid())).c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    os::SetSoundLibraryTraceSinkForTesting([](const std::string& library, const std::string& line) {
        std::lock_guard<std::mutex> lock(gMutex);
        gTraced.emplace_back(library, line);
    });

    // Handlers installed before the layer's first use, then again after it
    // (replacing the layer's), as an application may do either.
    for (const char* when : {"before", "after"}) {
        SCOPED_TRACE(when);
        jack_set_error_function(AppJackError);
        snd_lib_error_set_handler(AppAlsaError);
        ClearAll();

        LayerProbes();
        EXPECT_GT(TracedFrom("jack"), 0u);
        EXPECT_GT(TracedFrom("alsa"), 0u);
        {
            std::lock_guard<std::mutex> lock(gMutex);
            EXPECT_TRUE(gAppJack.empty()) << gAppJack.front();
            EXPECT_TRUE(gAppAlsa.empty()) << gAppAlsa.front();
        }

        const size_t traced = TracedFrom("jack") + TracedFrom("alsa");
        ApplicationCalls();
        {
            std::lock_guard<std::mutex> lock(gMutex);
            EXPECT_FALSE(gAppJack.empty());
            ASSERT_FALSE(gAppAlsa.empty());
            EXPECT_NE(gAppAlsa.back().find("morvanta_no_such_pcm"), std::string::npos) << gAppAlsa.back();
        }
        EXPECT_EQ(TracedFrom("jack") + TracedFrom("alsa"), traced);
    }

    os::SetSoundLibraryTraceSinkForTesting({});
    jack_set_error_function(nullptr);
    snd_lib_error_set_handler(nullptr);
}

} // namespace
} // namespace Platform::test
