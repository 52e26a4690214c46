/*
 * Turns the name of a fixture bundle into a running plug-in instance and gives tests access to
 * symbols inside its loaded module. A description is either computed from the class id table or
 * read from the bundle itself. Creation then alternates status polls with event pumping until the
 * instance leaves the instantiating state. Symbol lookup finds only modules that are already
 * mapped, so something must have loaded the bundle before its probe is requested.
 */
#include "tests/vst3/InstanceSupport.h"

#include "platform/os/module/Module.h"
#include "tests/support/Pump.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <map>

using namespace Platform;

namespace vst3test {

namespace {
// Last byte of the class id of each fixture instance bundle (tests/fixtures/vst3/CMakeLists.txt).
const std::map<std::string, std::string> kClassIdBytes = {
    {"effect", "01"},     {"mono-only", "02"},       {"instrument", "03"},     {"single-object", "04"},
    {"no-controller", "05"}, {"notifier", "06"},     {"fail-create", "07"},    {"fail-initialize", "08"},
    {"fail-setup", "09"}, {"fail-activate", "0A"},   {"fail-process", "0B"},   {"optional-processing", "0C"},
    {"bus-info-only", "0D"}, {"slow-create", "0E"},    {"render-pause", "0F"},   {"editor", "10"},
    {"editor-tiny", "11"},   {"editor-flat", "12"},     {"crash-createView", "13"}, {"crash-getSize", "14"},
    {"crash-setFrame", "15"}, {"crash-attached", "16"}, {"crash-onSize", "17"},   {"crash-getState", "18"},
    {"crash-setState", "19"}, {"resize-then-crash", "1A"}, {"editor-timer", "1B"},
    {"crash-onTimer", "1C"},
};
} // namespace

PluginDesc FixtureDesc(const std::string& bundle) {
    PluginDesc d;
    d.format = "vst3";
    d.name = "Test " + bundle;
    d.vendor = "Fixture Audio";
    auto it = kClassIdBytes.find(bundle);
    EXPECT_NE(kClassIdBytes.end(), it) << bundle;
    // The prefix is 15 bytes in hex and the table supplies the 16th, so "effect" ends in AE01. An
    // unknown name fails the expectation above but still continues, so FF stands in rather than
    // reading through the end iterator.
    d.identifier = "vst3:A0A1A2A3A4A5A6A7A8A9AAABACADAE" + (it == kClassIdBytes.end() ? std::string("FF") : it->second);
    d.path = test::FixtureBundle(bundle);
    return d;
}

PluginDesc DescribeFirst(const std::string& bundlePath) {
    std::vector<PluginDesc> found;
    EXPECT_TRUE(DescribeVST3Bundle(bundlePath, found)) << bundlePath;
    return found.empty() ? PluginDesc() : found[0];
}

int PumpAll() { return test::PumpUntilIdle(PumpPluginEditorEvents); }

int PollUntilSettled(PluginHandle* handle, std::string& error) {
    // Bounded by the number of polls, not by time. When they run out the caller gets the
    // instantiating status, so a stuck plug-in fails the test and does not hang it.
    for (int i = 0; i < 1000; ++i) {
        int status = PluginVST3Poll(handle, error);
        if (status != kPluginStatusInstantiating) return status;
        PumpPluginEditorEvents();
    }
    return kPluginStatusInstantiating;
}

PluginHandle* CreateReady(const PluginDesc& desc, double rate, int maxFrames) {
    PluginHandle* h = PluginVST3Create(desc, rate, maxFrames);
    std::string error;
    // This expectation does not stop the test, so the handle is returned even when creation failed
    // and the caller still has to destroy it.
    EXPECT_EQ(kPluginStatusReady, PollUntilSettled(h, error)) << desc.identifier << ": " << error;
    return h;
}

void* FixtureSymbol(const std::string& bundlePath, const char* name) {
    // RTLD_NOLOAD yields a handle only if the module is already resident. It also adds a
    // reference, and with no dlclose here the module stays mapped.
    void* lib = dlopen(os::ModuleExecutablePath(bundlePath).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    EXPECT_NE(nullptr, lib) << "not loaded: " << bundlePath;
    return lib ? dlsym(lib, name) : nullptr;
}

FixtureProbe* Probe(const std::string& bundlePath) {
    auto fn = reinterpret_cast<FixtureProbeFn>(FixtureSymbol(bundlePath, "MorvantaFixtureProbe"));
    return fn ? fn() : nullptr;
}

} // namespace vst3test
