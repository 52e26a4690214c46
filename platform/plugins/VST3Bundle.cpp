// Loading VST3 bundles and listing their audio classes.
#include "platform/core/Strings.h"
#include "platform/os/app/Application.h"
#include "platform/os/module/Module.h"
#include "platform/plugins/PluginsInternal.h"

#include "pluginterfaces/base/ipluginbase.h"

#include <cstring>

namespace Platform {

// Loads VST3 bundles and lists their audio classes as plug-in descriptions. DescribeVST3Bundle
// checks the blocklist, writes the sentinel, loads the bundle, walks its class factory, then
// unloads it and clears the sentinel, so a crash in between leaves the bundle's path on disk for
// the next start to blocklist. Each audio class found also enters a map from identifier to bundle
// path, shared under its own mutex. Whoever gets a bundle from LoadVST3Bundle must release the
// factory before passing the bundle to UnloadVST3Bundle.
std::mutex gBundleMapMutex;
std::unordered_map<std::string, std::string> gVST3BundleMap;

namespace {
using ModuleEntryFn = bool (*)(void*);
using ModuleExitFn = bool (*)();
using GetFactoryFn = Steinberg::IPluginFactory* (*)();

// The entry and exit functions are optional: loading goes on when a bundle lacks them. Without the
// factory function loading fails.
constexpr const char* kEntryName = "ModuleEntry";
constexpr const char* kExitName = "ModuleExit";
constexpr const char* kFactoryName = "GetPluginFactory";

void CallExitIfExported(VST3BundleRef bundle) {
    if (auto exitFn = reinterpret_cast<ModuleExitFn>(os::ModuleSymbol(bundle, kExitName))) exitFn();
}
} // namespace

// On success the caller owns both the bundle and one reference to the factory. On failure the
// result is null, `*factory` stays null and whatever was loaded has been released again.
VST3BundleRef LoadVST3Bundle(const std::string& bundlePath, Steinberg::IPluginFactory** factory) {
    os::EnsureSharedApplication();
    if (factory) *factory = nullptr;
    if (bundlePath.empty() || !factory) return nullptr;

    VST3BundleRef bundle = os::ModuleCreate(bundlePath);
    if (!bundle) {
        VST3Trace("CFBundleCreate failed: %s", bundlePath.c_str());
        return nullptr;
    }
    std::string loadError;
    if (!os::ModuleLoadExecutable(bundle, loadError)) {
        VST3Trace("CFBundleLoadExecutable failed: %s", bundlePath.c_str());
        VST3Trace("dlopen: %s", loadError.c_str());
        os::ModuleRelease(bundle);
        return nullptr;
    }
    // Runs before the factory is asked for, so the module can set itself up first. If it reports
    // failure, the bundle is released without its exit function, which is only the counterpart of
    // a successful entry.
    if (auto entry = reinterpret_cast<ModuleEntryFn>(os::ModuleSymbol(bundle, kEntryName))) {
        if (!entry(os::ModuleNativeHandle(bundle))) {
            VST3Trace("bundleEntry failed: %s", bundlePath.c_str());
            os::ModuleRelease(bundle);
            return nullptr;
        }
    }
    auto getFactory = reinterpret_cast<GetFactoryFn>(os::ModuleSymbol(bundle, kFactoryName));
    if (!getFactory) {
        VST3Trace("no GetPluginFactory symbol: %s", bundlePath.c_str());
        // The entry function, if there is one, has succeeded by now, so the exit function must run
        // before the release.
        CallExitIfExported(bundle);
        os::ModuleRelease(bundle);
        return nullptr;
    }
    Steinberg::IPluginFactory* f = getFactory();
    if (!f) {
        VST3Trace("GetPluginFactory returned null: %s", bundlePath.c_str());
        UnloadVST3Bundle(bundle);
        return nullptr;
    }
    *factory = f;
    return bundle;
}

// Takes null, so failure paths can call it unconditionally. The factory's code lives in the
// bundle, so no reference to it may be used afterwards.
void UnloadVST3Bundle(VST3BundleRef bundle) {
    if (!bundle) return;
    CallExitIfExported(bundle);
    os::ModuleRelease(bundle);
}

void CacheVST3BundlePath(const std::string& identifier, const std::string& bundlePath) {
    std::lock_guard<std::mutex> lock(gBundleMapMutex);
    // A later bundle with the same identifier replaces the earlier path.
    gVST3BundleMap[identifier] = bundlePath;
}

std::string GetCachedVST3BundlePath(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(gBundleMapMutex);
    auto it = gVST3BundleMap.find(identifier);
    return it == gVST3BundleMap.end() ? std::string() : it->second;
}

// Appends to `out` without clearing it. True means at least one audio class was added; a bundle
// that loads but has none gives false.
bool DescribeVST3Bundle(const std::string& bundlePath, std::vector<PluginDesc>& out) {
    // Must come before WriteSentinel, which would overwrite the path left by a crash in an earlier
    // run before it could be blocklisted.
    EnsureSentinelCheckedOnce();
    if (IsBlocklistedPath(bundlePath)) {
        VST3Trace("refusing blocklisted bundle: %s", bundlePath.c_str());
        return false;
    }
    WriteSentinel(bundlePath);

    Steinberg::IPluginFactory* factory = nullptr;
    VST3BundleRef bundle = LoadVST3Bundle(bundlePath, &factory);
    if (!bundle || !factory) {
        if (factory) factory->release();
        UnloadVST3Bundle(bundle);
        ClearSentinel();
        return false;
    }

    factory->addRef();
    Steinberg::IPluginFactory2* factory2 = nullptr;
    // A successful query hands out a reference of its own, released after the loop. Factories
    // without the second interface are read through the basic class info.
    if (factory->queryInterface(Steinberg::IPluginFactory2::iid, reinterpret_cast<void**>(&factory2)) !=
        Steinberg::kResultOk)
        factory2 = nullptr;

    static constexpr const char* kAudioModuleClass = "Audio Module Class";
    bool appended = false;
    const Steinberg::int32 count = factory->countClasses();
    for (Steinberg::int32 i = 0; i < count; ++i) {
        std::string category, name, vendor, subCategories;
        unsigned char cid[16] = {};
        if (factory2) {
            Steinberg::PClassInfo2 info;
            if (factory2->getClassInfo2(i, &info) == Steinberg::kResultOk) {
                category = core::FixedFieldText(info.category, sizeof info.category);
                name = core::FixedFieldText(info.name, sizeof info.name);
                vendor = core::FixedFieldText(info.vendor, sizeof info.vendor);
                subCategories = core::FixedFieldText(info.subCategories, sizeof info.subCategories);
                std::memcpy(cid, info.cid, 16);
            }
        } else {
            // The basic class info has no vendor or subcategories, so both stay empty for such a
            // factory.
            Steinberg::PClassInfo info;
            if (factory->getClassInfo(i, &info) == Steinberg::kResultOk) {
                category = core::FixedFieldText(info.category, sizeof info.category);
                name = core::FixedFieldText(info.name, sizeof info.name);
                std::memcpy(cid, info.cid, 16);
            }
        }
        const std::string hex = TUIDToHexString(cid);
        VST3Trace("  class[%d] category='%s' name='%s' uid=%s", static_cast<int>(i), category.c_str(),
                  name.c_str(), hex.c_str());
        // Factories also list other classes, such as edit controllers. A class whose info could
        // not be read has an empty category and is skipped here too.
        if (category != kAudioModuleClass) continue;

        PluginDesc desc;
        desc.format = "vst3";
        desc.name = name;
        desc.vendor = vendor;
        desc.identifier = "vst3:" + hex;
        desc.path = bundlePath;
        desc.isInstrument = IsInstrumentSubCategories(subCategories);
        CacheVST3BundlePath(desc.identifier, bundlePath);
        out.push_back(std::move(desc));
        appended = true;
    }

    // All references go before the unload, while the code behind release() is still loaded. The
    // sentinel is cleared last, so a crash in the exit function is also pinned on this bundle.
    if (factory2) factory2->release();
    factory->release(); // the listing's own reference
    factory->release(); // the reference GetPluginFactory handed out
    UnloadVST3Bundle(bundle);
    ClearSentinel();
    return appended;
}

} // namespace Platform
