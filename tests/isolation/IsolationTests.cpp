// Instances in a process of their own: the same output as in process, faults
// and hangs of the plug-in that leave this process rendering silence, the
// host killed under a running render, parameters from another thread, and
// state carried across a restart.
#include "platform/audiounits/AudioUnits.h"
#include "platform/audiounits/PluginEditors.h"
#include "platform/isolation/Isolation.h"
#include "platform/isolation/IsolationInternal.h"
#include "platform/isolation/IsolationProtocol.h"
#include "platform/plugins/Plugins.h"
#include "tests/isolation/IsolationFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace Platform;

namespace {

constexpr double kRate = 48000.0;
// At 48 kHz a block of 128 frames lasts about 2.7 ms, so the 20 s deadline floors below are far
// beyond a block's own length and the 1 ms floor is shorter than it.
constexpr int kFrames = 128;

// Polls (pumping the main queue) until the instance settles; bounded.
int Settle(PluginHandle* h, std::string& error) {
    // Running out of time is no special case: the loop ends and the status is still
    // kPluginStatusInstantiating, so the caller's comparison with ready or failed fails instead of
    // the test hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status;
    // The sleep comes only when the pump had nothing to do, so queued main-queue work is drained
    // without a pause between items.
    while ((status = PluginPoll(h, error)) == kPluginStatusInstantiating && std::chrono::steady_clock::now() < until)
        if (!PumpPluginEditorEvents()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return status;
}

// Polls until the handle fails (its host ended); bounded.
int WaitForFailure(PluginHandle* h, std::string& error) {
    // Here too a timeout shows in the result: the handle is still ready, and the caller's check
    // for kPluginStatusFailed fails.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status;
    // Does not pump the main queue, unlike Settle. It starts from a ready handle, and any status
    // other than ready ends the wait.
    while ((status = PluginPoll(h, error)) == kPluginStatusReady && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return status;
}

// With a start position of 0, rfind can match only at the very beginning, so this is a prefix
// test. It tells the end of the host process from an error that the plug-in or the host reported
// itself.
bool HostEnded(const std::string& error) { return error.rfind("plugin host ended: ", 0) == 0; }

// A stereo block: a sine that goes on across blocks, silence before a render.
struct Block {
    // The pointer arrays below refer to the storage of these vectors. The vectors must keep their
    // size after construction, and a copied Block would still point into the buffers of the one it
    // was copied from.
    std::vector<float> in[2], out[2];
    const float* inputs[2];
    float* outputs[2];
    explicit Block(int frames) {
        for (int c = 0; c < 2; ++c) {
            in[c].assign(frames, 0.0f);
            out[c].assign(frames, 0.0f);
            inputs[c] = in[c].data();
            outputs[c] = out[c].data();
        }
    }
    // The phase runs on the sample number since block 0: with 128 frames, sample 127 of block 0
    // has phase 1.27 and sample 0 of block 1 has 1.28. Channel 1 is one radian ahead of channel 0,
    // so swapped or doubled channels give a different result.
    void Fill(int index) {
        for (int c = 0; c < 2; ++c)
            for (size_t i = 0; i < in[c].size(); ++i)
                in[c][i] = 0.5f * std::sin(0.01f * float(index * in[c].size() + i) + float(c));
    }
    void Render(PluginHandle* h) {
        for (auto& o : out) std::fill(o.begin(), o.end(), 7.0f); // anything the render leaves shows
        PluginRender(h, inputs, 2, outputs, 2, int(in[0].size()));
    }
    // True only if zeros are really there. After Render, a buffer that was left alone still holds
    // 7.0 and counts as sound, so silence has to be written, not merely left out.
    bool Silent() const {
        for (const auto& o : out)
            for (float x : o)
                if (x != 0.0f) return false;
        return true;
    }
};

// Destroys the handle on every way out of the scope, including the early return of a failed
// ASSERT. It must not be copied, or the same handle would be destroyed twice.
struct Destroy {
    PluginHandle* h;
    ~Destroy() { PluginDestroy(h); }
};

} // namespace

TEST(Isolation, RendersSampleForSampleAsInProcessForEveryFormat) {
    // Long deadlines: a loaded machine must not turn a block into silence here.
    SetIsolatedBlockDeadlineFloor(20LL * 1000000000LL);
    // Set before the first instance is created, because the LV2 case finds its bundle through this
    // path. The last argument replaces a value the environment already has.
    setenv("LV2_PATH", (std::string(MORVANTA_TEST_LV2_DIR) + ":/usr/lib/lv2").c_str(), 1);
    const PluginDesc cases[] = {test::GainDesc(), test::DescOf("au", "au:aufx:gain:Mrvt"), test::DescOf("lv2", "lv2:http://morvanta.test/lv2/gain")};
    for (const PluginDesc& desc : cases) {
        SCOPED_TRACE(desc.identifier);
        PluginHandle* local = PluginCreate(desc, kRate, kFrames);
        PluginHandle* isolated = PluginCreateIsolated(desc, kRate, kFrames);
        Destroy d1{local}, d2{isolated};
        std::string e1, e2;
        ASSERT_EQ(kPluginStatusReady, Settle(local, e1)) << e1;
        ASSERT_EQ(kPluginStatusReady, Settle(isolated, e2)) << e2;
        EXPECT_TRUE(PluginIsIsolated(isolated));
        EXPECT_FALSE(PluginIsIsolated(local));
        EXPECT_EQ(PluginLatencySamples(local), PluginLatencySamples(isolated));
        EXPECT_EQ(PluginParameterCount(local), PluginParameterCount(isolated));
        PluginParamInfo a, b;
        // The parameter part runs only if the in-process instance has a parameter 0; the equal
        // counts above already tie the isolated one to it.
        if (PluginParameterInfo(local, 0, a)) {
            ASSERT_TRUE(PluginParameterInfo(isolated, 0, b));
            EXPECT_EQ(a.address, b.address);
            EXPECT_EQ(a.name, b.name);
            EXPECT_EQ(a.valueNames, b.valueNames);
            // Away from the default, so that the change shows in the output.
            const float value = a.minValue + 0.3f * (a.maxValue - a.minValue);
            // For a range of 0 to 2 the value is 0.6. Both instances get it before block 0, since
            // a change that reached one of them a block later would break the exact comparison.
            PluginSetParameter(local, a.address, value);
            PluginSetParameter(isolated, a.address, value);
            float v = -1.0f;
            ASSERT_TRUE(PluginGetParameter(isolated, a.address, v)); // waits for the change to arrive
        }
        // Two separate blocks with the same input, so neither render can see or overwrite the
        // other's buffers.
        Block x(kFrames), y(kFrames);
        bool sound = false;
        for (int i = 0; i < 40; ++i) {
            x.Fill(i);
            y.Fill(i);
            x.Render(local);
            y.Render(isolated);
            // Compares the vectors float by float with no tolerance, and stops at the first block
            // that differs, as the later ones would probably only repeat the failure.
            for (int ch = 0; ch < 2; ++ch) ASSERT_EQ(x.out[ch], y.out[ch]) << "block " << i << " channel " << ch;
            sound = sound || !x.Silent();
        }
        // Two silent instances would compare equal in every block, so at least one block must have
        // held sound for the comparison to mean anything.
        EXPECT_TRUE(sound);
        EXPECT_EQ(0u, PluginIsolatedLateBlocks(isolated));
    }
}

TEST(Isolation, FaultsInThePluginLeaveThisProcessRenderingSilence) {
    SetIsolatedBlockDeadlineFloor(20LL * 1000000000LL); // the crash itself ends the wait
    {
        // Three good blocks, then a fault inside process().
        PluginHandle* h = PluginCreateIsolated(test::FixtureDesc("crash-process", "1D"), kRate, kFrames);
        Destroy d{h};
        std::string error;
        ASSERT_EQ(kPluginStatusReady, Settle(h, error)) << error;
        Block b(kFrames);
        b.Fill(0);
        std::vector<bool> silent;
        for (int i = 0; i < 20; ++i) {
            b.Render(h);
            silent.push_back(b.Silent());
        }
        // Blocks 0 to 2 sound and 3 to 19 are silent. Comparing the whole pattern also catches a
        // block that sounds again after the fault, which a count of silent blocks could miss.
        const std::vector<bool> expected = [] {
            std::vector<bool> v(20, true);
            v[0] = v[1] = v[2] = false;
            return v;
        }();
        EXPECT_EQ(expected, silent); // the faulting block is the first silent one
        // The silence is seen in the render at once, but the handle's status turns to failed
        // through polling, so this waits for it before looking at the error.
        ASSERT_EQ(kPluginStatusFailed, WaitForFailure(h, error));
        EXPECT_TRUE(HostEnded(error)) << error;
        // The blocks lost to the crash are not counted as late: lateness is kept for a host that
        // is alive but misses the deadline.
        EXPECT_EQ(0u, PluginIsolatedLateBlocks(h));
        float v;
        // With the host gone there is nobody to ask: the getter returns false and the count falls
        // to 0, rather than giving the last known values.
        EXPECT_FALSE(PluginGetParameter(h, 0, v));
        EXPECT_EQ(0, PluginParameterCount(h));
    }
    {
        // A fault while the host activates the instance: creation fails.
        PluginHandle* h = PluginCreateIsolated(test::FixtureDesc("crash-setActive", "1E"), kRate, kFrames);
        Destroy d{h};
        std::string error;
        EXPECT_EQ(kPluginStatusFailed, Settle(h, error));
        EXPECT_TRUE(HostEnded(error)) << error;
        Block b(kFrames);
        // The handle above was ready once and gives zeros after its host ended; this one never
        // became ready, and its buffers are not even cleared.
        b.Render(h);
        EXPECT_EQ(7.0f, b.out[0][0]); // a failed handle renders nothing at all
    }
}

TEST(Isolation, AHangInProcessGivesLateSilentBlocksAndDestructionStillEnds) {
    SetIsolatedBlockDeadlineFloor(1000000); // 1 ms: this test waits for lateness on purpose
    // Destroyed by hand further down, without the guard, because the last check needs the handle
    // gone while the test is still running.
    PluginHandle* h = PluginCreateIsolated(test::FixtureDesc("hang-process", "1F"), kRate, kFrames);
    std::string error;
    ASSERT_EQ(kPluginStatusReady, Settle(h, error)) << error;
    Block b(kFrames);
    b.Fill(0);
    for (int i = 0; i < 10; ++i) {
        b.Render(h);
        EXPECT_TRUE(b.Silent()) << "block " << i;
    }
    // All ten blocks count, not just the one that first hung, so each later render also gives up
    // at its deadline instead of waiting for the earlier block.
    EXPECT_EQ(10u, PluginIsolatedLateBlocks(h));
    EXPECT_EQ(kPluginStatusReady, PluginPoll(h, error)); // alive, only late
    // Read before destruction, as the handle cannot be asked afterwards.
    const int pid = PluginIsolatedHostProcess(h);
    ASSERT_GT(pid, 0);
    PluginDestroy(h);
    // Signal 0 sends nothing and only asks whether the process exists. If it does, kill returns 0,
    // the expression is 0 and the check fails; if not, it is 1. A child that has exited but was
    // not yet waited for still exists in this sense, so destruction has to collect it too.
    EXPECT_NE(0, kill(pid, 0) == 0 ? 0 : 1) << "the hung host is gone after destruction";
}

TEST(Isolation, KillingTheHostUnderARunningRenderThenRestarting) {
    SetIsolatedBlockDeadlineFloor(20LL * 1000000000LL);
    PluginHandle* h = PluginCreateIsolated(test::FixtureDesc("effect", "01"), kRate, kFrames);
    Destroy d{h};
    std::string error;
    ASSERT_EQ(kPluginStatusReady, Settle(h, error)) << error;

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0}, soundAfterEnd{0};
    // Set by the main thread only after the failure has been polled, and read by the audio thread
    // to know from which block on silence is due.
    std::atomic<bool> ended{false};
    std::thread audio([&] {
        Block b(kFrames);
        b.Fill(0);
        while (!stop.load()) {
            // Read before the render, so a block already under way when the flag is set is not
            // judged. If the flag changes during block 41, that block is let through and block 42
            // is the first that must be silent.
            const bool wasEnded = ended.load();
            b.Render(h);
            if (wasEnded && !b.Silent()) ++soundAfterEnd;
            ++blocks;
        }
    });
    while (blocks.load() < 20) std::this_thread::yield();
    const int pid = PluginIsolatedHostProcess(h);
    // Guards the kill below: with a pid of -1, kill would send SIGKILL to every process this user
    // may signal.
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    EXPECT_EQ(kPluginStatusFailed, WaitForFailure(h, error));
    EXPECT_EQ("plugin host ended: signal 9 (SIGKILL)", error);
    ended = true;
    // Twenty further blocks are awaited. At most the first of them can have begun before the flag
    // was set, so at least nineteen are checked for silence.
    const int seen = blocks.load();
    while (blocks.load() < seen + 20) std::this_thread::yield();
    stop = true;
    // Joined before the restart, so no render runs on the handle while its host is replaced, and
    // the test uses the handle alone from here on.
    audio.join();
    EXPECT_EQ(0, soundAfterEnd.load());

    // The restart comes back with the instance already usable: the next line polls once, without
    // Settle, and expects ready.
    ASSERT_TRUE(PluginRestart(h, error)) << error;
    EXPECT_EQ(kPluginStatusReady, PluginPoll(h, error)) << error;
    EXPECT_NE(pid, PluginIsolatedHostProcess(h));
    Block b(kFrames);
    b.Fill(0);
    b.Render(h);
    EXPECT_FALSE(b.Silent());
    // Doubling a float is exact, so plain equality holds. Sample 5 of channel 1 is 0.5 *
    // sin(1.05), about 0.434, and must come out as about 0.867.
    EXPECT_EQ(2.0f * b.in[1][5], b.out[1][5]); // the fixture's channel 1 doubles its input
}

TEST(Isolation, ThousandsOfParameterChangesFromAnotherThreadArrive) {
    PluginHandle* h = PluginCreateIsolated(test::FixtureDesc("effect", "01"), kRate, kFrames);
    Destroy d{h};
    std::string error;
    ASSERT_EQ(kPluginStatusReady, Settle(h, error)) << error;
    // The last address is the largest 32-bit value, so an address that is narrowed to a signed
    // number or used as an index on its way to the host would show.
    const uint64_t addresses[] = {0, 7, 4294967295u};
    constexpr int kChanges = 6000;
    std::atomic<bool> stop{false};
    // Renders without pause while the changes are written and read back, so parameters and blocks
    // compete for the same instance.
    std::thread audio([&] {
        Block b(kFrames);
        while (!stop.load()) b.Render(h);
    });
    std::thread writer([&] {
        for (int i = 0; i < kChanges; ++i) PluginSetParameter(h, addresses[i % 3], float(i) / kChanges);
    });
    // Only the writer is joined before reading: its last values are then fixed, while the audio
    // thread goes on rendering during the reads.
    writer.join();
    for (int k = 0; k < 3; ++k) {
        // The last three changes are 5997, 5998 and 5999, which fall on addresses 0, 1 and 2 of
        // the list. The first address must read 5997 / 6000 = 0.9995; an older value means that a
        // change was lost or overtaken.
        const int last = kChanges - 3 + k;
        float v = -1.0f;
        ASSERT_TRUE(PluginGetParameter(h, addresses[last % 3], v));
        EXPECT_FLOAT_EQ(float(last) / kChanges, v) << addresses[last % 3];
    }
    stop = true;
    audio.join();
}

TEST(Isolation, StateRoundTripsAcrossARestart) {
    SetIsolatedBlockDeadlineFloor(20LL * 1000000000LL);
    const PluginDesc gain = test::GainDesc();
    PluginHandle* h = PluginCreateIsolated(gain, kRate, kFrames);
    Destroy d{h};
    std::string error;
    ASSERT_EQ(kPluginStatusReady, Settle(h, error)) << error;
    PluginSetParameter(h, 0, 0.125f);
    float v = 0.0f;
    // Reading back waits for the change to arrive, so the save that follows holds 0.125.
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    std::string saved;
    ASSERT_TRUE(PluginSaveState(h, saved));
    PluginSetParameter(h, 0, 0.9f); // after the save: lost by the restart
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    EXPECT_FLOAT_EQ(0.9f, v);

    ASSERT_TRUE(PluginRestart(h, error)) << error;
    // No restore is called here. The restart itself brings back the state of the last save, so the
    // value is 0.125 and neither 0.9 nor the default.
    ASSERT_TRUE(PluginGetParameter(h, 0, v));
    EXPECT_FLOAT_EQ(0.125f, v);
    std::string again;
    ASSERT_TRUE(PluginSaveState(h, again));
    // Saving unchanged state twice must give the same string, so nothing was lost or added on the
    // way through the new host.
    EXPECT_EQ(saved, again);
}

TEST(Isolation, RefusesWhatItCannotHost) {
    struct Case {
        PluginDesc desc;
        double rate;
        // Null where the text comes from the plug-in; then only the kind of failure is checked,
        // not the words.
        const char* error;
    };
    const Case cases[] = {
        {test::DescOf("vst2", "x"), kRate, "unsupported plugin format: vst2"},
        {test::FixtureDesc("effect", "01"), std::nan(""), "invalid sample rate"},
        {test::FixtureDesc("effect", "01"), -1.0, "invalid sample rate"},
        {test::FixtureDesc("fail-create", "07"), kRate, nullptr},
    };
    for (const Case& c : cases) {
        // A refused instance still yields a handle. The reason comes from polling it, and the
        // handle has to be destroyed like any other.
        PluginHandle* h = PluginCreateIsolated(c.desc, c.rate, kFrames);
        Destroy d{h};
        std::string error;
        EXPECT_EQ(kPluginStatusFailed, Settle(h, error)) << c.desc.path;
        if (c.error) {
            EXPECT_EQ(c.error, error);
        } else {
            EXPECT_FALSE(error.empty() || HostEnded(error)) << error; // the plug-in's own failure, not a crash
        }
    }
    std::string error;
    EXPECT_FALSE(PluginRestart(nullptr, error));
    EXPECT_EQ("null plugin handle", error);
    // Not settled first: the refusal depends on how the instance was created, not on whether it is
    // ready.
    PluginHandle* local = PluginCreate(test::DescOf("au", "au:aufx:gain:Mrvt"), kRate, kFrames);
    Destroy d{local};
    EXPECT_FALSE(PluginRestart(local, error));
    EXPECT_EQ("plugin is not isolated", error);
    EXPECT_EQ(0u, PluginIsolatedLateBlocks(nullptr));
    // An instance in this process has no host, and -1 cannot be mistaken for a real process id.
    EXPECT_EQ(-1, PluginIsolatedHostProcess(local));
}

TEST(IsolationProtocol, MalformedMessagesAreRefusedNotGuessed) {
    using namespace Platform::isolation;
    // A message starts with eight bytes: the payload length, then the type, each 32 bits in the
    // machine's own byte order, as both ends run on the same machine.
    auto header = [](uint32_t length, uint32_t type) {
        std::string h(8, '\0');
        std::memcpy(h.data(), &length, 4);
        std::memcpy(h.data() + 4, &type, 4);
        return h;
    };
    // The Malformed cases send a bare header and leave the socket open. A receiver that waited for
    // the payload before judging length or type would report TimedOut instead, so the refusal must
    // come from the header alone.
    struct Case {
        std::string bytes;
        bool closeAfter;
        Received expected;
    } cases[] = {
        {header(4, uint32_t(Message::ParameterCount)) + "abcd", false, Received::Message},
        {header(kMaxPayload + 1, uint32_t(Message::SaveState)), false, Received::Malformed},
        {header(0, 0), false, Received::Malformed},
        {header(0, kMessageLast + 1), false, Received::Malformed},
        {header(10, uint32_t(Message::SaveState)) + "abc", true, Received::Closed},  // cut short
        {header(10, uint32_t(Message::SaveState)) + "abc", false, Received::TimedOut}, // the rest never comes
        {"abc", true, Received::Closed},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        // Written in full before anything reads. The few bytes fit in the socket's buffer, so this
        // single thread does not block on itself.
        ASSERT_EQ(ssize_t(c.bytes.size()), write(fds[1], c.bytes.data(), c.bytes.size()));
        // The receiver still gets the bytes already queued and only then sees the end of the
        // stream, which is how a message cut short differs from one that is merely slow.
        if (c.closeAfter) close(fds[1]);
        Message type{};
        std::string payload;
        EXPECT_EQ(int(c.expected), int(ReceiveMessage(fds[0], type, payload, 50))) << c.bytes.size();
        close(fds[0]);
        // Closes the sending end only if it is still open, since a second close could hit a
        // descriptor that has been reused meanwhile.
        if (!c.closeAfter) close(fds[1]);
    }

    // Payloads: every length and count is checked against what is there.
    Writer w;
    PluginParamInfo info;
    info.name = "Mode";
    info.valueNames = {"a", "b"};
    WriteParamInfo(w, info);
    PluginParamInfo back;
    Reader whole(w.bytes());
    // Reading must also use up the payload to its last byte; bytes left over would mean that
    // writer and reader disagree about the layout.
    EXPECT_TRUE(ReadParamInfo(whole, back) && whole.done());
    EXPECT_EQ(info.valueNames, back.valueNames);
    // Tries every proper prefix, from the empty one to the one lacking a single byte, so the cut
    // falls inside each length, string and number in turn.
    for (size_t cut = 0; cut < w.bytes().size(); ++cut) {
        const std::string part = w.bytes().substr(0, cut);
        Reader r(part);
        EXPECT_FALSE(ReadParamInfo(r, back)) << cut;
    }
    std::string lying(4, '\xff'); // a string length far beyond the payload
    // Four 0xff bytes read as 4294967295 in either byte order, with no character behind them.
    Reader r(lying);
    std::string s;
    EXPECT_FALSE(r.str(s));
    bool flag;
    const uint32_t two = 2;
    // A reader that took any value but 0 as true would accept this 2.
    std::string notBool(reinterpret_cast<const char*>(&two), 4);
    Reader rb(notBool);
    EXPECT_FALSE(rb.boolean(flag));
}
