// Creating VST3 instances: the two stages, resolution of the bundle, failures
// and teardown.
#include "platform/os/module/Module.h"
#include "tests/support/TestSupport.h"
#include "tests/vst3/InstanceSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <thread>

using namespace Platform;
using namespace vst3test;
using Platform::test::FixtureBundle;
using Platform::test::TempRoot;

namespace {

// Copies the whole bundle tree so that its contents end up directly under destination. Only the
// parent folders are made beforehand. The copy options do not allow overwriting, so a destination
// that already holds the same files makes the copy throw. Returns destination so that a caller can
// name the copy in one expression.
std::string CopyBundle(const std::string& bundle, const std::string& destination) {
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path());
    std::filesystem::copy(FixtureBundle(bundle), destination, std::filesystem::copy_options::recursive);
    return destination;
}

} // namespace

TEST(VST3Create, PollIsZeroUntilTheMainQueueRanThenStable) {
    PluginHandle* h = PluginVST3Create(FixtureDesc("effect"), 44100.0, 0);
    // Starts non-empty so that the empty string expected after success proves that the poll clears
    // the text and does not merely leave it alone.
    std::string error = "stale";
    EXPECT_EQ(0, PluginVST3Poll(h, error));
    EXPECT_EQ(0, PluginVST3Poll(h, error));
    // The 0 passed as the block size has already become 512 here, before the creation stage has
    // run.
    EXPECT_EQ(512, h->maxFrames);
    EXPECT_TRUE(PumpPluginEditorEvents()); // the creation stage
    EXPECT_EQ(1, PluginVST3Poll(h, error));
    EXPECT_EQ("", error);
    EXPECT_EQ(1, PluginVST3Poll(h, error));
    EXPECT_EQ(17, h->latencySamples);
    // Polling a ready handle leaves no further work on the queue.
    EXPECT_EQ(0, PumpAll());

    FixtureProbe* p = Probe(FixtureDesc("effect").path);
    ASSERT_NE(nullptr, p);
    // One component and one controller, each initialized once, add up to the two initialize calls
    // expected below.
    EXPECT_EQ(1, p->componentsCreated.load());
    EXPECT_EQ(1, p->controllersCreated.load());
    EXPECT_EQ(2, p->initializeCalls.load()); // the second stage ran once
    EXPECT_EQ(44100.0, p->setupSampleRate);
    EXPECT_EQ(1, p->setComponentStateCalls.load()); // component state copied into the controller
    // The text has 15 characters, and the count excludes a terminating zero.
    EXPECT_EQ(static_cast<int>(std::string("component-state").size()), p->componentStateBytes.load());
    PluginVST3Destroy(h);
}

TEST(VST3Create, FailuresReportTheirMessageAndStayFailed) {
    // Each of these two descriptors differs from a working one in a single field. The replaced
    // identifier is still well formed, with 32 hex digits after the prefix, so it gets past the
    // identifier check and fails only when the instance is created.
    PluginDesc notALibrary = FixtureDesc("effect");
    notALibrary.path = FixtureBundle("not-a-library");
    PluginDesc unknownClass = FixtureDesc("effect");
    unknownClass.identifier = "vst3:000102030405060708090A0B0C0D0E0F";
    struct Case {
        PluginDesc desc;
        std::string message;
    } cases[] = {
        {FixtureDesc("fail-create"), "failed to create VST3 component instance"},
        {unknownClass, "failed to create VST3 component instance"},
        {notALibrary, "failed to load VST3 bundle executable"},
        {FixtureDesc("fail-initialize"), "VST3 component initialize failed"},
        {FixtureDesc("fail-setup"), "VST3 setupProcessing failed"},
        {FixtureDesc("fail-activate"), "VST3 setActive failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc.path);
        PluginHandle* h = PluginVST3Create(c.desc, 48000.0, 256);
        std::string error;
        EXPECT_EQ(2, PollUntilSettled(h, error));
        EXPECT_EQ(c.message, error);
        // Emptied so that the second poll has to supply the message again. A failed handle keeps
        // both its status and its text until it is destroyed, and it still needs that destroy
        // call.
        error.clear();
        EXPECT_EQ(2, PluginVST3Poll(h, error));
        EXPECT_EQ(c.message, error);
        PluginVST3Destroy(h);
    }
}

TEST(VST3Create, InvalidIdentifiersFailAtOnce) {
    const std::string good = FixtureDesc("effect").identifier;
    // In order: one digit short, one digit too many, the right length but ending in two characters
    // that are not hex, the prefix in upper case, and no prefix. The prefix "vst3:" is five
    // characters long, hence substr(5).
    const std::string ids[] = {good.substr(0, good.size() - 1), good + "0",
                               "vst3:A0A1A2A3A4A5A6A7A8A9AAABACADAEZZ", "VST3:" + good.substr(5),
                               good.substr(5)};
    for (const std::string& id : ids) {
        PluginDesc d = FixtureDesc("effect");
        d.identifier = id;
        PluginHandle* h = PluginVST3Create(d, 48000.0, 256);
        // Read straight after creation, with no poll or pump in between: a malformed identifier
        // settles the handle inside the create call itself.
        EXPECT_EQ(2, h->status);
        std::string error;
        EXPECT_EQ(2, PluginVST3Poll(h, error));
        EXPECT_EQ("invalid VST3 identifier: " + id, error);
        PluginVST3Destroy(h);
    }
    EXPECT_EQ(0, PumpAll()); // nothing was queued

    // Lower-case digits name the same class.
    PluginDesc lower = FixtureDesc("effect");
    lower.identifier = "vst3:a0a1a2a3a4a5a6a7a8a9aaabacadae01";
    PluginVST3Destroy(CreateReady(lower));

    // A null handle polls as failed with a message of its own, and destroying one does nothing.
    std::string error;
    EXPECT_EQ(2, PluginVST3Poll(nullptr, error));
    EXPECT_EQ("null VST3 plugin handle", error);
    PluginVST3Destroy(nullptr);
}

TEST(VST3Create, ResolvesFromThePathAndThenFromTheCache) {
    PluginDesc d = FixtureDesc("effect");
    // The cache is keyed by identifier, so this plants a wrong location for the very class that is
    // about to be created.
    CacheVST3BundlePath(d.identifier, "/nowhere/stale.vst3");
    PluginVST3Destroy(CreateReady(d)); // an existing path wins over the cache ...
    EXPECT_EQ(d.path, GetCachedVST3BundlePath(d.identifier)); // ... and replaces its entry

    // Without a path, the descriptor depends on the cache entry that the creation above corrected,
    // so the two halves of this test must stay in this order.
    PluginDesc noPath = d;
    noPath.path.clear();
    PluginHandle* h = CreateReady(noPath);
    EXPECT_EQ(1, h->status);
    PluginVST3Destroy(h);
}

TEST(VST3Create, RescansStandardAndExtraFoldersThenReportsWhatIsGone) {
    // Indexed at a place it has left; installed again in $HOME/.vst3 (the
    // executable inside is named after the bundle, so the name stays).
    const std::string home = std::getenv("HOME");
    PluginDesc moved = FixtureDesc("effect");
    moved.path = TempRoot() + "/old/effect.vst3";
    // The extra "sub" level shows that the scan descends below the top of the standard folder.
    const std::string installed = CopyBundle("effect", home + "/.vst3/sub/effect.vst3");
    PluginHandle* h = CreateReady(moved);
    EXPECT_EQ(installed, GetCachedVST3BundlePath(moved.identifier));
    PluginVST3Destroy(h);

    // Only in a folder the application added.
    PluginDesc extra = FixtureDesc("mono-only");
    // With the path empty, the bundle has to be found by searching. The copy and the folder
    // registration both come before the creation that relies on them.
    extra.path.clear();
    const std::string extraFolder = TempRoot() + "/extra";
    CopyBundle("mono-only", extraFolder + "/mono-only.vst3");
    SetVST3SearchFolders({extraFolder});
    PluginVST3Destroy(CreateReady(extra));
    EXPECT_EQ(extraFolder + "/mono-only.vst3", GetCachedVST3BundlePath(extra.identifier));

    // Not installed anywhere.
    PluginDesc gone = FixtureDesc("instrument");
    // A path that was recorded but is gone is quoted in the message, while an empty path gives the
    // wording about the plugin index. Both cases fail only once the queued stage has searched,
    // hence the polling until settled.
    gone.path = TempRoot() + "/uninstalled/instrument.vst3";
    PluginDesc neverIndexed = FixtureDesc("no-controller");
    neverIndexed.path.clear();
    struct Case {
        PluginDesc desc;
        std::string message;
    } cases[] = {
        {gone, "VST3 not resolvable: " + gone.identifier + " (indexed at " + gone.path +
                   ", which no longer exists - rescan plugins)"},
        {neverIndexed, "VST3 not resolvable: " + neverIndexed.identifier +
                           " (not found in the plugin index - rescan plugins)"},
    };
    for (const Case& c : cases) {
        PluginHandle* g = PluginVST3Create(c.desc, 48000.0, 256);
        std::string error;
        EXPECT_EQ(2, PollUntilSettled(g, error));
        EXPECT_EQ(c.message, error);
        PluginVST3Destroy(g);
    }
}

TEST(VST3Create, RefusesABlocklistedBundleUnderAnySpelling) {
    PluginDesc d = FixtureDesc("effect");
    {
        // The caller holds the mutex around AddToBlocklistLocked. The inner block releases it
        // again before any handle is created below.
        std::lock_guard<std::mutex> lock(gVST3SafetyMutex);
        AddToBlocklistLocked(d.path);
    }
    // Both strings lead to the same bundle, but the "/./" makes them differ as text, so comparing
    // the raw strings would miss the second one.
    const std::string spellings[] = {d.path, std::string(MORVANTA_TEST_BUNDLE_DIR) + "/./effect.vst3"};
    for (const std::string& path : spellings) {
        d.path = path;
        PluginHandle* h = PluginVST3Create(d, 48000.0, 256);
        std::string error;
        EXPECT_EQ(2, PollUntilSettled(h, error));
        EXPECT_NE(std::string::npos, error.find("blocklisted")) << error;
        // The message quotes the spelling that was asked for, not a normalized form of it.
        EXPECT_NE(std::string::npos, error.find(path)) << error;
        PluginVST3Destroy(h);
    }
    // RTLD_NOLOAD makes dlopen return a handle only if the library is already in the process,
    // without loading it. Null therefore shows that the refusal came before the bundle's code was
    // mapped.
    EXPECT_EQ(nullptr, dlopen(os::ModuleExecutablePath(FixtureBundle("effect")).c_str(), RTLD_NOW | RTLD_NOLOAD));
}

TEST(VST3Create, ProxiesOnlyBetweenTwoDifferentObjects) {
    PluginHandle* separate = CreateReady(FixtureDesc("effect"));
    ASSERT_NE(nullptr, separate->vst3->componentProxy);
    ASSERT_NE(nullptr, separate->vst3->controllerProxy);
    EXPECT_TRUE(separate->vst3->componentProxy->IsConnected());
    EXPECT_TRUE(separate->vst3->controllerProxy->IsConnected());
    // One connect call for each half.
    EXPECT_EQ(2, Probe(FixtureBundle("effect"))->connectCalls.load());

    // Component and controller are two interfaces of one object here, so the controller is present
    // but there is nothing to connect.
    PluginHandle* single = CreateReady(FixtureDesc("single-object"));
    EXPECT_NE(nullptr, single->vst3->controller);
    EXPECT_EQ(nullptr, single->vst3->componentProxy);
    EXPECT_EQ(nullptr, single->vst3->controllerProxy);
    EXPECT_EQ(0, Probe(FixtureBundle("single-object"))->connectCalls.load());
    EXPECT_EQ(2, Probe(FixtureBundle("single-object"))->initializeCalls.load()); // through both interfaces

    PluginHandle* none = CreateReady(FixtureDesc("no-controller"));
    EXPECT_EQ(nullptr, none->vst3->controller);
    EXPECT_EQ(nullptr, none->vst3->componentHandler);

    for (PluginHandle* h : {separate, single, none}) PluginVST3Destroy(h);
}

TEST(VST3Create, MessagesBetweenTheHalvesTravelOnTheMainThread) {
    PluginHandle* h = CreateReady(FixtureDesc("notifier"));
    FixtureProbe* p = Probe(FixtureBundle("notifier"));
    auto send = reinterpret_cast<FixtureSendFn>(FixtureSymbol(FixtureBundle("notifier"), "MorvantaFixtureSend"));
    ASSERT_NE(nullptr, send);
    send(1); // from the main thread: delivered at once
    EXPECT_EQ(1, p->messagesReceived.load());
    // The join guarantees that the send has finished, so the unchanged count below means the
    // message is waiting in the queue and not merely late.
    std::thread([&] { send(2); }).join();
    EXPECT_EQ(1, p->messagesReceived.load());
    EXPECT_EQ(1, PumpAll());
    EXPECT_EQ(2, p->messagesReceived.load());
    EXPECT_EQ(0, p->messagesOffMainThread.load());

    // Queued before destruction: dropped, never delivered to the freed controller.
    std::thread([&] { send(3); }).join();
    PluginVST3Destroy(h);
    // The queued entry still runs and is counted by the pump, although it delivers nothing, so the
    // received count stays at 2.
    EXPECT_EQ(1, PumpAll());
    EXPECT_EQ(2, p->messagesReceived.load());
}

TEST(VST3Destroy, BeforeTheCreationStageRanNothingIsLoaded) {
    const std::string log = TempRoot() + "/calls.log";
    // The fixture plug-in logs its calls to the file named here, so the absence of that file after
    // the pump shows that no plug-in code logged a call.
    setenv("MORVANTA_FIXTURE_CALL_LOG", log.c_str(), 1);
    PluginHandle* h = PluginVST3Create(FixtureDesc("effect"), 48000.0, 256);
    PluginVST3Destroy(h);
    EXPECT_EQ(1, PumpAll()); // the stage runs, finds its handle gone, stops
    EXPECT_FALSE(test::Exists(log)) << test::ReadFile(log);
    unsetenv("MORVANTA_FIXTURE_CALL_LOG");
}

TEST(VST3Destroy, DuringTheCreationStageTheStageReleasesWhatItLoaded) {
    const std::string dir = TempRoot() + "/pause", log = TempRoot() + "/calls.log";
    std::filesystem::create_directories(dir);
    setenv("MORVANTA_FIXTURE_PAUSE_DIR", dir.c_str(), 1);
    setenv("MORVANTA_FIXTURE_CALL_LOG", log.c_str(), 1);
    PluginHandle* h = PluginVST3Create(FixtureDesc("slow-create"), 48000.0, 256);
    // Another thread destroys the handle while the stage sits inside the
    // plug-in's createInstance, then lets the plug-in continue.
    FixtureProbe* p = nullptr;
    // This thread has to be running before the pump below, which blocks the main thread inside
    // createInstance until the "continue" file appears.
    std::thread destroyer([&] {
        while (!test::Exists(dir + "/entered")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        p = Probe(FixtureBundle("slow-create")); // loaded by now; stays mapped for reading
        // Destroying must return without waiting for the running stage. If it waited, "continue"
        // would never be written and both threads would hang.
        PluginVST3Destroy(h);
        test::WriteFile(dir + "/continue", "");
    });
    EXPECT_TRUE(PumpPluginEditorEvents());
    // Joined before p is read, because the other thread assigns it.
    destroyer.join();
    unsetenv("MORVANTA_FIXTURE_CALL_LOG");

    ASSERT_NE(nullptr, p);
    // The component was created, then released without being initialized: the stage noticed after
    // createInstance returned that its handle was gone, and went no further.
    EXPECT_EQ(1, p->componentsCreated.load());
    EXPECT_EQ(1, p->componentsDestroyed.load());
    EXPECT_EQ(0, p->initializeCalls.load());
    const std::string calls = test::ReadFile(log);
    EXPECT_NE(std::string::npos, calls.find("slow-create.vst3 factory-released")) << calls;
    EXPECT_NE(std::string::npos, calls.find("slow-create.vst3 ModuleExit")) << calls;
}

TEST(VST3Destroy, TearsDownInOrderAndUnloads) {
    const std::string log = TempRoot() + "/calls.log";
    setenv("MORVANTA_FIXTURE_CALL_LOG", log.c_str(), 1);
    PluginHandle* h = CreateReady(FixtureDesc("effect"));
    // Fetched while the instance is alive, because the counters are read after it has been
    // destroyed.
    FixtureProbe* p = Probe(FixtureBundle("effect"));
    PluginVST3Destroy(h);
    unsetenv("MORVANTA_FIXTURE_CALL_LOG");

    EXPECT_EQ(1, p->setProcessingOff.load());
    EXPECT_EQ(1, p->setActiveOff.load());
    // Component and controller are separate objects in this fixture, so terminate and disconnect
    // are each expected twice, once per half.
    EXPECT_EQ(2, p->terminateCalls.load());
    EXPECT_EQ(2, p->disconnectCalls.load());
    EXPECT_EQ(p->componentsCreated.load(), p->componentsDestroyed.load());
    EXPECT_EQ(p->controllersCreated.load(), p->controllersDestroyed.load());
    const std::string calls = test::ReadFile(log);
    // Offsets in the log stand for order in time: a smaller offset is an earlier call. The factory
    // has to be released before ModuleExit, since its code lives in the module.
    const size_t released = calls.find("effect.vst3 factory-released");
    ASSERT_NE(std::string::npos, released) << calls;
    EXPECT_LT(released, calls.find("effect.vst3 ModuleExit"));
    EXPECT_LT(calls.find("effect.vst3 setActive"), calls.find("effect.vst3 terminate"));
}
