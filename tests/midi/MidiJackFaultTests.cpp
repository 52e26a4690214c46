// The JACK server dies (SIGKILL) under the running MIDI service: every call
// of the layer keeps returning, stopping works, and a new server is used by
// the next start.
#include "tests/midi/MidiTestSupport.h"
#include "tests/support/Services.h"

#include <chrono>
#include <future>
#include <thread>

namespace Platform::test {
namespace {

// Runs `fn` on a thread of its own; false when it has not returned within
// `limit` (the thread is then left behind: the test has failed anyway).
bool ReturnsWithin(std::function<void()> fn, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    return f.wait_for(limit) == std::future_status::ready;
}

TEST(MidiJackFault, ServerKilledUnderARunningClient) {
    JackServer server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    os::MidiHostSetBackendOrder({"jack"});
    ASSERT_TRUE(MidiStart(error)) << error;
    ASSERT_EQ(MidiBackendName(), "jack");

    server.Kill();

    // Reads go on answering while the client learns that its server is gone.
    EXPECT_TRUE(ReturnsWithin([] {
        for (int i = 0; i < 50; ++i) {
            float v = 0;
            MidiRead(1, 0, 1, false, v);
            MidiDeviceSummary();
            MidiCCValue touched;
            MidiPollLastTouched(touched);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }, std::chrono::seconds(10)));
    EXPECT_TRUE(ReturnsWithin([] { MidiStop(); }, std::chrono::seconds(10))) << "MidiStop hangs on a dead server";
    EXPECT_FALSE(MidiIsRunning());

    // A fresh server is found by the next start.
    JackServer again;
    ASSERT_TRUE(again.Start(error)) << error;
    ASSERT_TRUE(MidiStart(error)) << error;
    EXPECT_EQ(MidiBackendName(), "jack");
    MidiStop();
    again.Stop();
}

} // namespace
} // namespace Platform::test
