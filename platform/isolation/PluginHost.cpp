// The host process's side of an isolated instance: the ordinary in-process
// instance of the plug-in's own format, driven by the control socket, a
// render thread that answers each block in shared memory, and a thread that
// applies parameter changes. The application's process is trusted here, but
// everything it sends is still checked, so a bug there ends this process
// rather than letting it act on garbage.
#include "platform/isolation/PluginHost.h"
#include "platform/os/queue/Thread.h"

#include "platform/audiounits/AudioUnits.h"
#include "platform/audiounits/PluginEditors.h"
#include "platform/isolation/IsolationProtocol.h"
#include "platform/os/isolation/IsolationChannel.h"
#include "platform/os/window/Windows.h"
#include "platform/plugins/PluginHandle.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace Platform {

using isolation::Message;
using isolation::Reader;
using isolation::Received;
using isolation::Shared;
using isolation::Writer;

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitProtocol = 65;
constexpr int kIdleWaitNs = 100000000;
// Some formats show their editor from the main queue after the open returns.
constexpr auto kEditorWindowWait = std::chrono::seconds(5);

struct Host {
    Shared* shared = nullptr;
    PluginHandle* instance = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> rendering{false};
    // Every call into the instance outside the render thread holds this: the
    // parameter thread's and the main thread's (requests, editor events) take
    // turns, as calls from one thread would.
    std::mutex calls;
    os::Thread renderThread;
    os::Thread paramThread;
    // The editor as the host last saw it; a close by the user saves the
    // state, handed over at the next question about the editor.
    bool editorWasOpen = false;
    bool closedStateSaved = false;
    std::string closedState;
};

void NoteEditorClosedByUser(Host& host) {
    const bool open = PluginEditorIsOpen(host.instance);
    if (host.editorWasOpen && !open) host.closedStateSaved = PluginSaveState(host.instance, host.closedState);
    host.editorWasOpen = open;
}

// The editor's window inside the application's, once it is shown (served
// from the main queue meanwhile); 0 when none appears in time.
unsigned long WaitForEditorWindow() {
    const auto until = std::chrono::steady_clock::now() + kEditorWindowWait;
    unsigned long window = 0;
    while (!(window = os::WindowShownInForeignParent()) && std::chrono::steady_clock::now() < until)
        if (!PumpPluginEditorEvents()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return window;
}

void ApplyParamsLocked(Host& host) {
    isolation::TakeParams(*host.shared,
                          [&](uint64_t address, float value) { PluginSetParameter(host.instance, address, value); });
}

void RenderLoop(Host& host) {
    Shared& sh = *host.shared;
    const float* inputs[isolation::kMaxChannels];
    float* outputs[isolation::kMaxChannels];
    for (int c = 0; c < isolation::kMaxChannels; ++c) {
        inputs[c] = sh.input(c);
        outputs[c] = sh.output(c);
    }
    // The application starts counting at 0 before this process exists; a
    // request may already be waiting when this thread starts.
    uint32_t last = 0;
    while (!host.stop.load(std::memory_order_acquire)) {
        const uint32_t request = sh.request.load(std::memory_order_acquire);
        if (request == last) {
            os::FutexWait(&sh.request, last, kIdleWaitNs);
            continue;
        }
        const int frames = sh.frames, ins = sh.inputChannels, outs = sh.outputChannels, midi = sh.midiCount;
        if (frames < 1 || frames > isolation::kMaxFrames || ins < 0 || ins > isolation::kMaxChannels || outs < 0 ||
            outs > isolation::kMaxChannels || midi < 0 || midi > isolation::kMaxMidiEvents)
            std::_Exit(kExitProtocol);
        host.rendering.store(true, std::memory_order_seq_cst);
        for (int i = 0; i < midi; ++i) {
            const isolation::MidiEvent& e = sh.midi[i];
            if (e.length > 0 && e.length <= isolation::kMaxMidiBytes)
                PluginScheduleMIDIEvent(host.instance, e.offset, e.bytes, e.length);
        }
        PluginRender(host.instance, ins > 0 ? inputs : nullptr, ins, outputs, outs, frames);
        host.rendering.store(false, std::memory_order_seq_cst);
        last = request;
        sh.answer.store(request, std::memory_order_release);
        os::FutexWakeAll(&sh.answer);
    }
}

void ParamLoop(Host& host) {
    Shared& sh = *host.shared;
    while (!host.stop.load(std::memory_order_acquire)) {
        const uint32_t seen = sh.paramChanges.load(std::memory_order_seq_cst);
        {
            std::lock_guard<std::mutex> lock(host.calls);
            ApplyParamsLocked(host);
        }
        sh.paramWaiting.store(1, std::memory_order_seq_cst);
        if (sh.paramChanges.load(std::memory_order_seq_cst) == seen && !host.stop.load(std::memory_order_acquire))
            os::FutexWait(&sh.paramChanges, seen, kIdleWaitNs);
        sh.paramWaiting.store(0, std::memory_order_seq_cst);
    }
}

void Reply(int control, Message type, const Writer& w) {
    if (!isolation::SendMessage(control, type, w.bytes(), 10000)) std::_Exit(kExitProtocol);
}

// One request, with the instance's call lock held; false when it does not parse.
bool ServeLocked(Host& host, int control, Message type, const std::string& payload) {
    Reader r(payload);
    Writer w;
    PluginHandle* h = host.instance;
    switch (type) {
    case Message::Configure: {
        double rate = 0.0;
        int32_t frames = 0;
        if (!r.f64(rate) || !r.i32(frames) || !r.done()) return false;
        std::string error;
        const bool ok = PluginPrepare(h, rate, frames, error);
        w.u32(ok ? 1 : 0);
        w.str(error);
        w.i32(ok ? h->renderFrames : 0);
        w.i32(PluginLatencySamples(h));
        break;
    }
    case Message::ParameterCount:
        if (!r.done()) return false;
        w.i32(PluginParameterCount(h));
        break;
    case Message::ParameterInfo:
    case Message::ParameterInfoByAddress: {
        PluginParamInfo info;
        bool ok = false;
        if (type == Message::ParameterInfo) {
            int32_t index = 0;
            if (!r.i32(index) || !r.done()) return false;
            ok = PluginParameterInfo(h, index, info);
        } else {
            uint64_t address = 0;
            if (!r.u64(address) || !r.done()) return false;
            ok = PluginParameterInfoByAddress(h, address, info);
        }
        w.u32(ok ? 1 : 0);
        if (ok) isolation::WriteParamInfo(w, info);
        break;
    }
    case Message::GetParameter: {
        uint64_t address = 0;
        if (!r.u64(address) || !r.done()) return false;
        float value = 0.0f;
        // Changes stored before this request are applied before it is answered.
        ApplyParamsLocked(host);
        const bool ok = PluginGetParameter(h, address, value);
        w.u32(ok ? 1 : 0);
        w.f32(ok ? value : 0.0f);
        break;
    }
    case Message::BeginLearn:
    case Message::EndLearn:
        if (!r.done()) return false;
        if (type == Message::BeginLearn) PluginBeginLearn(h);
        else PluginEndLearn(h);
        break;
    case Message::PollLearned: {
        if (!r.done()) return false;
        uint64_t address = 0;
        const bool ok = PluginPollLearned(h, address);
        w.u32(ok ? 1 : 0);
        w.u64(ok ? address : 0);
        break;
    }
    case Message::SaveState: {
        if (!r.done()) return false;
        std::string state;
        const bool ok = PluginSaveState(h, state);
        w.u32(ok ? 1 : 0);
        w.str(ok ? state : std::string());
        break;
    }
    case Message::RestoreState: {
        std::string state;
        if (!r.str(state) || !r.done()) return false;
        ApplyParamsLocked(host);
        w.u32(PluginRestoreState(h, state) ? 1 : 0);
        break;
    }
    case Message::OpenEditor: {
        // The editor goes inside the application's window, whose id comes first.
        uint64_t parent = 0;
        if (!r.u64(parent) || !r.done() || parent == 0 || parent > isolation::kMaxWindowId) return false;
        std::string error;
        bool ok = os::WindowSetForeignParent(static_cast<unsigned long>(parent), error) && PluginOpenEditor(h, error);
        const unsigned long window = ok ? WaitForEditorWindow() : 0;
        if (ok && !window) {
            PluginCloseEditor(h);
            ok = false;
            error = "plugin's editor showed no window";
        }
        host.editorWasOpen = PluginEditorIsOpen(h);
        w.u32(ok ? 1 : 0);
        w.str(ok ? std::string() : error);
        w.u64(window);
        break;
    }
    case Message::CloseEditor: {
        if (!r.done()) return false;
        NoteEditorClosedByUser(host);
        const bool wasOpen = PluginEditorIsOpen(h);
        PluginCloseEditor(h);
        std::string state;
        bool saved = false;
        if (wasOpen) {
            saved = PluginSaveState(h, state);
        } else if (host.closedStateSaved) {
            // The editor closed itself before this request: its state was taken then.
            saved = true;
            state = std::move(host.closedState);
        }
        host.editorWasOpen = false;
        host.closedStateSaved = false;
        host.closedState.clear();
        w.u32(saved ? 1 : 0);
        w.str(saved ? state : std::string());
        break;
    }
    case Message::EditorIsOpen: {
        if (!r.done()) return false;
        NoteEditorClosedByUser(host);
        w.u32(host.editorWasOpen ? 1 : 0);
        w.u32(host.closedStateSaved ? 1 : 0);
        w.str(host.closedStateSaved ? host.closedState : std::string());
        host.closedStateSaved = false;
        host.closedState.clear();
        break;
    }
    default:
        return false;
    }
    Reply(control, type, w);
    return true;
}

// Creates the instance and waits, pumping the main queue, until it settles.
int CreateInstance(Host& host, int control, std::string& error) {
    Message type{};
    std::string payload;
    if (isolation::ReceiveMessage(control, type, payload, 10000) != Received::Message || type != Message::Create)
        std::_Exit(kExitProtocol);
    Reader r(payload);
    PluginDesc desc;
    double rate = 0.0;
    int32_t frames = 0;
    if (!isolation::ReadDesc(r, desc) || !r.f64(rate) || !r.i32(frames) || !r.done()) std::_Exit(kExitProtocol);
    host.instance = PluginCreate(desc, rate, frames);
    int status = kPluginStatusInstantiating;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((status = PluginPoll(host.instance, error)) == kPluginStatusInstantiating) {
        if (std::chrono::steady_clock::now() > deadline) {
            error = "plugin still instantiating after 30 s";
            status = kPluginStatusFailed;
            break;
        }
        if (!PumpPluginEditorEvents()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Writer w;
    w.i32(status);
    w.str(status == kPluginStatusReady ? std::string() : error);
    Reply(control, Message::Create, w);
    return status;
}

void StopThreads(Host& host) {
    host.stop.store(true, std::memory_order_seq_cst);
    os::FutexWakeAll(&host.shared->request);
    os::FutexWakeAll(&host.shared->paramChanges);
    host.renderThread.Join();
    host.paramThread.Join();
}

} // namespace

int RunPluginHost(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "--plugin-host") return kExitUsage;
    const int control = os::kPluginHostControlFd;
    if (os::SharedMemorySize(os::kPluginHostMemoryFd) != sizeof(Shared)) return kExitUsage;
    void* memory = os::MapSharedMemory(os::kPluginHostMemoryFd, sizeof(Shared));
    if (!memory) return kExitUsage;
    Host host;
    host.shared = static_cast<Shared*>(memory);
    if (host.shared->magic != isolation::kSharedMagic) return kExitUsage;

    std::string error;
    if (CreateInstance(host, control, error) != kPluginStatusReady) {
        // The application fails its handle with our error and closes the socket.
        PluginDestroy(host.instance);
        os::WaitReadable(control, 10000);
        return 0;
    }
    // The application's audio thread waits for this one within a block's
    // deadline: it asks for the same real-time scheduling an audio thread gets.
    host.renderThread = os::Thread("mv-host-render", [&host] { RenderLoop(host); }, os::ThreadPriority::Realtime);
    host.paramThread = os::Thread("mv-host-params", [&host] { ParamLoop(host); });

    int exitCode = 0;
    for (;;) {
        if (!os::WaitReadable(control, 10)) {
            std::lock_guard<std::mutex> lock(host.calls);
            while (PumpPluginEditorEvents()) {
            }
            NoteEditorClosedByUser(host);
            continue;
        }
        Message type{};
        std::string payload;
        const Received r = isolation::ReceiveMessage(control, type, payload, 10000);
        if (r == Received::Closed) break;
        bool served = false;
        if (r == Received::Message) {
            std::lock_guard<std::mutex> lock(host.calls);
            served = ServeLocked(host, control, type, payload);
        }
        if (!served) {
            exitCode = kExitProtocol;
            break;
        }
    }
    // A render stuck inside the plug-in would stall an orderly teardown: leave
    // without one, the instance's state dies with the process anyway.
    if (host.rendering.load(std::memory_order_seq_cst)) std::_Exit(exitCode);
    StopThreads(host);
    PluginDestroy(host.instance);
    return exitCode;
}

} // namespace Platform
