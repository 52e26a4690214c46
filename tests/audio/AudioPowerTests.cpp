// Sleep and wake from logind, against a private dbus-daemon standing in for
// the system bus: the test owns logind's name and sends its signal.
#include "platform/os/audio/AudioHost.h"
#include "tests/support/Services.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace Platform::test {
namespace {

std::atomic<int> gSleeps{0};
std::atomic<int> gWakes{0};

void InstallCountingObservers() {
    os::AudioHostInstallPowerObservers([](void*) { gSleeps.fetch_add(1); }, [](void*) { gWakes.fetch_add(1); },
                                       nullptr);
}

GDBusConnection* Connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) {
        ADD_FAILURE() << "connect: " << error->message;
        g_error_free(error);
    }
    return c;
}

void Own(GDBusConnection* c, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    ASSERT_EQ(result, 1u) << "not the primary owner of " << name;
}

void Emit(GDBusConnection* c, GVariant* parameters) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                              "PrepareForSleep", parameters, nullptr));
    ASSERT_TRUE(g_dbus_connection_flush_sync(c, nullptr, nullptr));
}

TEST(AudioPower, LogindSignalsReachTheObserversAndNobodyElseIsBelieved) {
    SessionBus bus;
    std::string error;
    ASSERT_TRUE(bus.Start(error)) << error;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);

    InstallCountingObservers();
    ASSERT_TRUE(WaitFor([] { return os::AudioHostPowerWatchActive(); })) << "the watch never subscribed";

    GDBusConnection* logind = Connect(bus.Address());
    GDBusConnection* impostor = Connect(bus.Address());
    ASSERT_TRUE(logind && impostor);
    Own(logind, "org.freedesktop.login1");

    // A peer that does not own logind's name, and logind with the wrong shape.
    Emit(impostor, g_variant_new("(b)", TRUE));
    Emit(logind, g_variant_new("(s)", "sleep"));
    Emit(logind, g_variant_new("(b)", FALSE));
    ASSERT_TRUE(WaitFor([] { return gWakes.load() == 1; }));
    EXPECT_EQ(gSleeps.load(), 0);

    Emit(logind, g_variant_new("(b)", TRUE));
    ASSERT_TRUE(WaitFor([] { return gSleeps.load() == 1; }));
    EXPECT_EQ(gWakes.load(), 1);

    g_object_unref(impostor);
    g_object_unref(logind);
}

// Without a system bus the observers install at once and the watch stays
// quiet; the simulated events still arrive.
TEST(AudioPower, NoSystemBusLeavesTheWatchInactive) {
    // Re-runs the program for the child: a watch started by another test in
    // this process does not count.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/morvanta-no-bus", 1);
            InstallCountingObservers();
            const bool active = WaitFor([] { return os::AudioHostPowerWatchActive(); }, std::chrono::milliseconds(300));
            os::VirtualAudioSimulatePower(true);
            std::exit(!active && gSleeps.load() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Platform::test
