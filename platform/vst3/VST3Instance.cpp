// Creating, polling and destroying VST3 instances.
#include "platform/os/files/Files.h"
#include "platform/os/mainqueue/MainQueue.h"
#include "platform/audiounits/AudioUnits.h"
#include "platform/plugins/PluginFormat.h"
#include "platform/vst3/HostPlugFrame.h"
#include "platform/vst3/VST3.h"
#include "platform/vst3/VST3Internal.h"

#include <algorithm>
#include <array>
#include <filesystem>

namespace Platform {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

using ClassId = std::array<uint8_t, 16>;

// What the creation stage loaded, handed to the instance state (or released
// again when the handle is already gone).
struct StageResult {
    VST3BundleRef bundle = nullptr;
    IPtr<IPluginFactory> factory;
    IPtr<IComponent> component;
    IPtr<IEditController> controller;
    IPtr<IAudioProcessor> processor;
    std::string error;

    // Every object before the module that holds its code.
    void Release() {
        processor.reset();
        controller.reset();
        component.reset();
        factory.reset();
        UnloadVST3Bundle(bundle);
        bundle = nullptr;
    }
};

// Adopts the reference a factory call handed out.
template <class I>
IPtr<I> Adopt(void* obj) {
    return IPtr<I>::adopt(static_cast<I*>(obj));
}

std::vector<std::string> RescanFolders() {
    std::vector<std::string> folders = StandardVST3Folders();
    std::vector<std::string> extra;
    {
        std::lock_guard<std::mutex> lock(gSearchFoldersMutex);
        extra = gExtraVST3SearchFolders;
    }
    for (const std::string& f : extra)
        if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
    return folders;
}

// The bundle path for a description: its own path when that exists, else the
// bundle path cache, else a rescan of the standard and extra folders.
std::string ResolveBundlePath(const PluginDesc& desc, std::string& error) {
    VST3Trace("resolve begin: name='%s' id='%s' path='%s'", desc.name.c_str(), desc.identifier.c_str(),
              desc.path.c_str());
    if (!desc.path.empty() && os::PathExists(desc.path)) {
        CacheVST3BundlePath(desc.identifier, desc.path);
        VST3Trace("  resolved from desc.path");
        return desc.path;
    }
    const std::string indexed = desc.path;
    std::string path = GetCachedVST3BundlePath(desc.identifier);
    VST3Trace("  desc.path unusable (empty=%d); cache lookup -> '%s'", desc.path.empty() ? 1 : 0, path.c_str());
    if (!path.empty()) return path;

    const std::vector<std::string> folders = RescanFolders();
    VST3Trace("  cache miss; targeted rescan of %d folder(s)", static_cast<int>(folders.size()));
    for (const std::string& f : folders) VST3Trace("    folder: %s", f.c_str());
    std::vector<PluginDesc> found;
    EnumerateVST3Plugins(folders, found);
    for (const PluginDesc& d : found) CacheVST3BundlePath(d.identifier, d.path);
    path = GetCachedVST3BundlePath(desc.identifier);
    VST3Trace("  rescan found %d plugin(s); cache lookup -> '%s'", static_cast<int>(found.size()), path.c_str());
    if (path.empty()) {
        error = "VST3 not resolvable: " + desc.identifier +
                (indexed.empty() ? std::string(" (not found in the plugin index - rescan plugins)")
                                 : " (indexed at " + indexed + ", which no longer exists - rescan plugins)");
        VST3Trace("  %s", error.c_str());
    }
    return path;
}

// A description can come from a document and point anywhere; a bundle that
// crashed a scan is never loaded into this process, under whatever spelling
// of its path.
bool IsBlocklistedBundle(const std::string& path) {
    EnsureSentinelCheckedOnce();
    if (IsBlocklistedPath(path)) return true;
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    for (const std::string& entry : VST3Blocklist()) {
        std::error_code ec2;
        if (std::filesystem::weakly_canonical(entry, ec2) == canonical && !ec2) return true;
    }
    return false;
}

void LoadAndInstantiate(const std::string& path, const ClassId& cid, StageResult& r) {
    if (IsBlocklistedBundle(path)) {
        r.error = "VST3 bundle is blocklisted (it crashed an earlier scan): " + path;
        VST3Trace("  %s", r.error.c_str());
        return;
    }
    // The reference GetPluginFactory hands out becomes the state's own.
    IPluginFactory* factory = nullptr;
    r.bundle = LoadVST3Bundle(path, &factory);
    r.factory = IPtr<IPluginFactory>::adopt(factory);
    if (!r.bundle || !r.factory) {
        r.error = "failed to load VST3 bundle executable";
        return;
    }
    if (FUnknownPtr<IPluginFactory3> factory3{r.factory.get()}) factory3->setHostContext(vst3::SharedHostApplication());

    const char* classId = reinterpret_cast<const char*>(cid.data());
    void* obj = nullptr;
    if (r.factory->createInstance(classId, IComponent::iid, &obj) != kResultOk || !obj) {
        r.error = "failed to create VST3 component instance";
        return;
    }
    r.component = Adopt<IComponent>(obj);

    r.controller = FUnknownPtr<IEditController>(r.component.get()); // one object answering both
    if (!r.controller) {
        TUID controllerId = {};
        obj = nullptr;
        if (r.component->getControllerClassId(controllerId) == kResultOk &&
            r.factory->createInstance(controllerId, IEditController::iid, &obj) == kResultOk && obj)
            r.controller = Adopt<IEditController>(obj);
    }
    r.processor = FUnknownPtr<IAudioProcessor>(r.component.get());
}

void RunCreationStage(const std::shared_ptr<VST3CreationTicket>& ticket, const PluginDesc& desc,
                      const ClassId& cid) {
    {
        std::lock_guard<std::mutex> lock(ticket->mutex);
        if (!ticket->handle) return; // destroyed before the stage ran: nothing to load
    }
    StageResult r;
    const std::string path = ResolveBundlePath(desc, r.error);
    if (!path.empty()) LoadAndInstantiate(path, cid, r);

    {
        std::lock_guard<std::mutex> lock(ticket->mutex);
        if (PluginHandle* handle = ticket->handle) {
            PluginVST3State* st = handle->vst3;
            st->bundle = r.bundle;
            st->factory = std::move(r.factory);
            st->component = std::move(r.component);
            st->controller = std::move(r.controller);
            st->processor = std::move(r.processor);
            {
                std::lock_guard<std::mutex> errorLock(st->createMutex);
                st->error = r.error;
            }
            st->createDone.store(true, std::memory_order_release);
            return;
        }
    }
    // The handle was destroyed while the stage ran.
    r.Release();
}

// Wires the host objects into an initialised controller.
void ConnectController(PluginHandle* handle, PluginVST3State* st) {
    IEditController* controller = st->controller.get();
    controller->initialize(vst3::SharedHostApplication()); // a failure here is tolerated
    st->controllerInitialized = true;

    st->componentHandler = IPtr<vst3::HostComponentHandler>::adopt(new vst3::HostComponentHandler(handle));
    controller->setComponentHandler(st->componentHandler.get());

    FUnknownPtr<IConnectionPoint> componentPoint(st->component.get());
    FUnknownPtr<IConnectionPoint> controllerPoint(controller);
    if (componentPoint && controllerPoint && componentPoint.get() != controllerPoint.get()) {
        st->componentProxy = IPtr<vst3::HostConnectionProxy>::adopt(new vst3::HostConnectionProxy(componentPoint));
        st->controllerProxy = IPtr<vst3::HostConnectionProxy>::adopt(new vst3::HostConnectionProxy(controllerPoint));
        st->componentProxy->connect(controllerPoint);
        st->controllerProxy->connect(componentPoint);
    }

    vst3::MemoryStream stream;
    if (st->component->getState(&stream) == kResultOk) {
        stream.seek(0, IBStream::kIBSeekSet, nullptr);
        controller->setComponentState(&stream);
    }
}

} // namespace

void PluginVST3CreateInstance(PluginHandle* handle) {
    const PluginDesc& desc = handle->desc;
    auto* st = new PluginVST3State;
    handle->vst3 = st;

    ClassId cid{};
    if (!ParseVST3Identifier(desc.identifier, cid.data())) {
        FailPluginHandle(handle, "invalid VST3 identifier: " + desc.identifier);
        st->createDone.store(true, std::memory_order_release);
        return;
    }
    st->ticket = std::make_shared<VST3CreationTicket>();
    st->ticket->handle = handle;
    os::MainQueuePost([ticket = st->ticket, desc, cid] { RunCreationStage(ticket, desc, cid); });
}

int PluginVST3PollInstance(PluginHandle* handle, std::string& error) {
    PluginVST3State* st = handle->vst3;
    if (!st->createDone.load(std::memory_order_acquire)) return kPluginStatusInstantiating;

    std::string stageError;
    {
        std::lock_guard<std::mutex> lock(st->createMutex);
        stageError = st->error;
    }
    if (!stageError.empty() || !st->component || !st->processor) {
        error = stageError.empty() ? "VST3 failed to instantiate" : stageError;
        return kPluginStatusFailed;
    }
    if (st->component->initialize(vst3::SharedHostApplication()) != kResultOk) {
        error = "VST3 component initialize failed";
        return kPluginStatusFailed;
    }
    st->componentInitialized = true;
    if (st->controller) ConnectController(handle, st);
    return kPluginStatusReady;
}

void PluginVST3Detach(PluginHandle* handle) {
    PluginVST3State* st = handle->vst3;
    if (!st) return;
    // A creation stage still waiting in the main queue learns that its handle
    // is gone; one that already handed over left everything in the state.
    if (st->ticket) {
        std::lock_guard<std::mutex> lock(st->ticket->mutex);
        st->ticket->handle = nullptr;
    }

    // The editor goes first: view removed and released, window closed, then
    // the frame, whose run-loop registrations point into the plug-in's code.
    TearDownVST3Editor(handle);
    if (st->plugFrame) st->plugFrame->Detach();
    st->plugFrame.reset();

    for (IPtr<vst3::HostConnectionProxy>* proxy : {&st->componentProxy, &st->controllerProxy}) {
        if (*proxy) (*proxy)->Shutdown();
        proxy->reset();
    }
    if (st->componentHandler) st->componentHandler->owner.store(nullptr, std::memory_order_release);
    st->componentHandler.reset();
}

void PluginVST3Release(PluginHandle* handle) {
    PluginVST3State* st = handle->vst3;
    if (!st) return;
    if (st->processing && st->processor) st->processor->setProcessing(false);
    st->processing = false;
    if (st->active && st->component) st->component->setActive(false);
    st->active = false;

    if (st->controller) {
        st->controller->setComponentHandler(nullptr);
        if (st->controllerInitialized) st->controller->terminate();
    }
    st->controller.reset();
    // The processor interface goes before the component is terminated:
    // plug-ins count it as the processor still being in use and otherwise
    // defer freeing the instance until their factory goes.
    st->processor.reset();
    if (st->component && st->componentInitialized) st->component->terminate();
    st->component.reset();
    st->factory.reset();
    if (st->bundle) {
        UnloadVST3Bundle(st->bundle);
        st->bundle = nullptr;
    }
    delete st;
    handle->vst3 = nullptr;
}

// The public VST3 entry points share the facade's lifecycle.
PluginHandle* PluginVST3Create(const PluginDesc& desc, double sampleRate, int maxFrames) {
    return CreatePluginHandle(&kVST3FormatOps, desc, sampleRate, maxFrames);
}

int PluginVST3Poll(PluginHandle* handle, std::string& error) {
    if (!handle || !handle->vst3) {
        error = "null VST3 plugin handle";
        return kPluginStatusFailed;
    }
    return PluginPoll(handle, error);
}

void PluginVST3Destroy(PluginHandle* handle) {
    if (handle && handle->vst3) PluginDestroy(handle);
}

} // namespace Platform
