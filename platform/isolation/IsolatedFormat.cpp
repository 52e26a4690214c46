// The application's side of an isolated instance: a row of the format table
// whose operations talk to a "morvanta-plugin-host" process. Audio crosses in
// shared memory with a futex handshake per block; everything else is a
// request and its reply on the control socket, one at a time.
#include "platform/isolation/Isolation.h"
#include "platform/os/queue/Thread.h"
#include "platform/audiounits/PluginEditorsInternal.h"
#include "platform/isolation/IsolationInternal.h"
#include "platform/isolation/IsolationProtocol.h"
#include "platform/os/isolation/IsolationChannel.h"
#include "platform/os/mainqueue/MainQueue.h"
#include "platform/os/process/ChildProcess.h"
#include "platform/os/process/HelperProgram.h"
#include "platform/os/window/Windows.h"
#include "platform/plugins/PluginFormat.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace Platform {

using isolation::Message;
using isolation::Reader;
using isolation::Received;
using isolation::Shared;
using isolation::Writer;

// The application's editor window closes when the user closes it or when the
// host's window inside it goes away (the host closed its editor or ended).
class IsolatedEditorDelegate final : public os::WindowDelegate {
public:
    void WindowWillClose() override;
    // The window passes the new size on to the host's window itself.
    void WindowDidResize() override {}
    PluginHandle* handle = nullptr;
};

struct PluginIsolatedState {
    std::string hostPath;
    int memoryFd = -1;
    Shared* shared = nullptr;

    os::PluginHostProcess host;
    os::Thread monitor;
    int monitorEvent = -1;

    // One request at a time on the control socket; restart holds it too.
    std::mutex control;
    bool createAnswered = false;

    // The render may use the host (ready, configured, not restarting).
    std::atomic<bool> live{false};
    // The host has ended; `endedMessage` is written before this is raised.
    std::atomic<bool> ended{false};
    std::mutex endMutex;
    bool reaped = false;
    std::string endedMessage;

    std::atomic<uint64_t> lateBlocks{0};
    uint32_t lastRequest = 0; // the render's own, reset only while no render runs
    double nanosecondsPerFrame = 0.0;

    isolation::MidiEvent pendingMidi[isolation::kMaxMidiEvents];
    int pendingMidiCount = 0;

    std::mutex stateMutex;
    std::string lastState; // the last state saved, given to a restarted host

    // The editor as the user sees it: a window of ours with the host's editor
    // window inside (main thread). Made on the first open, hidden by a close,
    // destroyed when the host ends (its window has gone with it).
    os::Window* editorWindow = nullptr;
    IsolatedEditorDelegate editorDelegate;
};

namespace {

constexpr const char* kHostName = "morvanta-plugin-host";
constexpr int kReplyTimeoutMs = 10000;
constexpr int kCreateTimeoutMs = 30000;
constexpr int kExitGraceMs = 2000;
// Our editor window's size until the host's window inside tells the real one.
constexpr int kEditorPlaceholderWidth = 320, kEditorPlaceholderHeight = 200;
// The shortest wait for a block: below it a wake-up alone may not fit.
std::atomic<int64_t> gDeadlineFloorNs{500000};

std::string HostProgram() {
#ifdef MORVANTA_INSTALLED_PLUGIN_HOST
    const char* installed = MORVANTA_INSTALLED_PLUGIN_HOST;
#else
    const char* installed = nullptr;
#endif
    return os::FindHelperProgram(kHostName, "MORVANTA_PLUGIN_HOST", installed);
}

// Reaps the host once, whoever notices first; kills it when it lingers.
void NoteHostEnded(PluginIsolatedState& s, bool kill) {
    std::lock_guard<std::mutex> lock(s.endMutex);
    if (s.reaped || s.host.pid <= 0) return;
    if (kill) os::KillChild(s.host.pid);
    os::ChildExit exit;
    if (!os::WaitForChildFor(s.host.pid, kExitGraceMs, exit)) {
        os::KillChild(s.host.pid);
        exit = os::WaitForChild(s.host.pid);
    }
    s.reaped = true;
    s.live.store(false, std::memory_order_seq_cst);
    s.endedMessage = "plugin host ended: " + os::DescribeChildExit(exit);
    s.ended.store(true, std::memory_order_release);
    // No answer will come: a render waiting for one returns now. Changing the
    // word wakes it whether it is already asleep or about to sleep.
    if (s.shared) {
        s.shared->answer.fetch_add(0x80000000u, std::memory_order_acq_rel);
        os::FutexWakeAll(&s.shared->answer);
    }
}

std::string EndedMessage(PluginIsolatedState& s) {
    std::lock_guard<std::mutex> lock(s.endMutex);
    return s.endedMessage.empty() ? "plugin host ended" : s.endedMessage;
}

void StopMonitor(PluginIsolatedState& s) {
    if (s.monitor.Joinable()) {
        os::SignalEvent(s.monitorEvent);
        s.monitor.Join();
    }
    os::CloseDescriptor(s.monitorEvent);
}

bool StartHost(PluginHandle* h, std::string& error) {
    PluginIsolatedState& s = *h->isolated;
    {
        std::lock_guard<std::mutex> lock(s.endMutex);
        s.reaped = false;
        s.endedMessage.clear();
        s.ended.store(false, std::memory_order_release);
    }
    s.shared->request.store(0, std::memory_order_relaxed);
    s.shared->answer.store(0, std::memory_order_relaxed);
    s.lastRequest = 0;
    s.pendingMidiCount = 0;
    s.createAnswered = false;
    os::PluginHostProcess started;
    if (!os::SpawnPluginHost(s.hostPath, {s.hostPath, "--plugin-host"}, s.memoryFd, started, error)) return false;
    {
        std::lock_guard<std::mutex> lock(s.endMutex); // the process id is read by other threads under it
        s.host = started;
    }
    s.monitorEvent = os::CreateEvent();
    if (s.monitorEvent < 0) {
        error = "cannot watch the plugin host";
        NoteHostEnded(s, true);
        return false;
    }
    PluginIsolatedState* state = &s;
    const int control = s.host.control, event = s.monitorEvent;
    s.monitor = os::Thread("mv-host-watch", [state, control, event] {
        if (os::WaitForHangUp(control, event)) NoteHostEnded(*state, false);
    });
    if (!s.monitor.Joinable()) {
        // Without its watcher a host's death would go unnoticed.
        NoteHostEnded(s, true);
        error = "cannot start the plugin host's watcher thread";
        return false;
    }
    Writer w;
    isolation::WriteDesc(w, h->desc);
    w.f64(h->sampleRate);
    w.i32(h->maxFrames);
    if (!isolation::SendMessage(s.host.control, Message::Create, w.bytes(), kReplyTimeoutMs)) {
        NoteHostEnded(s, true);
        error = EndedMessage(s);
        return false;
    }
    return true;
}

void StopHost(PluginIsolatedState& s) {
    s.live.store(false, std::memory_order_seq_cst);
    StopMonitor(s);
    // The host leaves on the end of its control socket; one that does not is
    // killed after a grace period.
    os::CloseDescriptor(s.host.control);
    NoteHostEnded(s, false);
}

// A reply that does not parse, or of the wrong type, ends the host: nothing
// it says afterwards could be trusted.
bool Malformed(PluginIsolatedState& s) {
    NoteHostEnded(s, true);
    return false;
}

// One request and its reply; false (the host ended or is ended) when the reply
// does not come or is not the expected one. Holds the control lock.
bool RequestLocked(PluginIsolatedState& s, Message type, const std::string& payload, std::string& reply,
                   int timeoutMs = kReplyTimeoutMs) {
    if (s.ended.load(std::memory_order_acquire) || s.host.control < 0) return false;
    if (!isolation::SendMessage(s.host.control, type, payload, timeoutMs)) return Malformed(s);
    Message got{};
    const Received r = isolation::ReceiveMessage(s.host.control, got, reply, timeoutMs);
    if (r == Received::Closed) {
        NoteHostEnded(s, false);
        return false;
    }
    if (r != Received::Message || got != type) return Malformed(s); // a hung host is ended too
    return true;
}

bool Request(PluginHandle* h, Message type, const std::string& payload, std::string& reply) {
    if (!h->isolated || h->status != kPluginStatusReady) return false;
    std::lock_guard<std::mutex> lock(h->isolated->control);
    return RequestLocked(*h->isolated, type, payload, reply);
}

// ---- The row ----------------------------------------------------------------

void CreateIsolated(PluginHandle* h) {
    auto* s = new PluginIsolatedState();
    h->isolated = s;
    if (!std::isfinite(h->sampleRate) || h->sampleRate <= 0.0 || h->sampleRate > 10000000.0) {
        FailPluginHandle(h, "invalid sample rate");
        return;
    }
    s->hostPath = HostProgram();
    if (s->hostPath.empty()) {
        FailPluginHandle(h, std::string("plugin host program not found: ") + kHostName);
        return;
    }
    s->memoryFd = os::CreateSharedMemory(sizeof(Shared));
    void* memory = s->memoryFd >= 0 ? os::MapSharedMemory(s->memoryFd, sizeof(Shared)) : nullptr;
    if (!memory) {
        FailPluginHandle(h, "cannot create the plugin host's shared memory");
        return;
    }
    s->shared = static_cast<Shared*>(memory);
    isolation::InitShared(*s->shared);
    std::string error;
    std::lock_guard<std::mutex> lock(s->control);
    if (!StartHost(h, error)) FailPluginHandle(h, error);
}

// The reply to Create: the instance's status in the host and its error text.
int ReadCreateReplyLocked(PluginIsolatedState& s, int timeoutMs, std::string& error) {
    Message got{};
    std::string reply;
    const Received r = isolation::ReceiveMessage(s.host.control, got, reply, timeoutMs);
    if (r == Received::TimedOut && timeoutMs == 0) return kPluginStatusInstantiating;
    if (r == Received::Closed) {
        NoteHostEnded(s, false);
        error = EndedMessage(s);
        return kPluginStatusFailed;
    }
    int32_t status = 0;
    std::string text;
    Reader rd(reply);
    if (r != Received::Message || got != Message::Create || !rd.i32(status) || !rd.str(text) || !rd.done() ||
        (status != kPluginStatusReady && status != kPluginStatusFailed)) {
        Malformed(s);
        error = r == Received::TimedOut ? "plugin host did not answer" : "plugin host broke its protocol";
        return kPluginStatusFailed;
    }
    s.createAnswered = true;
    if (status != kPluginStatusReady) error = text.empty() ? "plugin failed to instantiate" : text;
    return status;
}

int PollIsolated(PluginHandle* h, std::string& error) {
    PluginIsolatedState& s = *h->isolated;
    std::lock_guard<std::mutex> lock(s.control);
    if (s.ended.load(std::memory_order_acquire)) {
        error = EndedMessage(s);
        return kPluginStatusFailed;
    }
    if (!os::WaitReadable(s.host.control, 0)) return kPluginStatusInstantiating;
    // The reply has begun: the rest follows promptly from a healthy host.
    return ReadCreateReplyLocked(s, 1000, error);
}

bool ConfigureLocked(PluginHandle* h, std::string& error) {
    PluginIsolatedState& s = *h->isolated;
    Writer w;
    w.f64(h->sampleRate);
    w.i32(h->maxFrames);
    std::string reply;
    if (!RequestLocked(s, Message::Configure, w.bytes(), reply)) {
        error = EndedMessage(s);
        return false;
    }
    Reader r(reply);
    bool ok = false;
    int32_t frames = 0, latency = 0;
    if (!r.boolean(ok) || !r.str(error) || !r.i32(frames) || !r.i32(latency) || !r.done() || frames < 0 ||
        latency < 0)
        return Malformed(s);
    if (!ok) return false;
    h->renderFrames = frames < isolation::kMaxFrames ? frames : isolation::kMaxFrames;
    h->latencySamples = latency;
    s.nanosecondsPerFrame = 1e9 / h->sampleRate;
    s.live.store(h->renderFrames > 0, std::memory_order_seq_cst);
    return true;
}

bool ConfigureIsolated(PluginHandle* h, std::string& error) {
    std::lock_guard<std::mutex> lock(h->isolated->control);
    return ConfigureLocked(h, error);
}

void Silence(float* const* outputs, int channels, int frames) {
    for (int c = 0; c < channels; ++c)
        if (outputs[c]) std::memset(outputs[c], 0, sizeof(float) * static_cast<size_t>(frames));
}

// The audio thread's round trip. No allocation, no lock; the only system
// calls are the wake and the wait.
void RenderIsolated(PluginHandle* h, const float* const* inputs, int inputChannels, float* const* outputs,
                    int outputChannels, int frames) {
    PluginIsolatedState& s = *h->isolated;
    Shared& sh = *s.shared;
    const int pendingMidi = s.pendingMidiCount;
    s.pendingMidiCount = 0;
    if (!s.live.load(std::memory_order_seq_cst)) {
        Silence(outputs, outputChannels, frames);
        return;
    }
    // The host is still on an earlier block that came too late: this one is
    // silent too rather than overwriting what the host may still be reading.
    if (sh.answer.load(std::memory_order_acquire) != s.lastRequest) {
        if (!s.ended.load(std::memory_order_acquire)) s.lateBlocks.fetch_add(1, std::memory_order_relaxed);
        Silence(outputs, outputChannels, frames);
        return;
    }
    const int ins = inputs ? (inputChannels < isolation::kMaxChannels ? inputChannels : isolation::kMaxChannels) : 0;
    const int outs = outputChannels < isolation::kMaxChannels ? outputChannels : isolation::kMaxChannels;
    for (int c = 0; c < ins; ++c) {
        if (inputs[c]) std::memcpy(sh.input(c), inputs[c], sizeof(float) * static_cast<size_t>(frames));
        else std::memset(sh.input(c), 0, sizeof(float) * static_cast<size_t>(frames));
    }
    for (int i = 0; i < pendingMidi; ++i) {
        sh.midi[i] = s.pendingMidi[i];
        if (sh.midi[i].offset >= frames) sh.midi[i].offset = frames - 1;
    }
    sh.midiCount = pendingMidi;
    sh.frames = frames;
    sh.inputChannels = ins;
    sh.outputChannels = outs;
    const uint32_t sequence = s.lastRequest + 1;
    s.lastRequest = sequence;
    sh.request.store(sequence, std::memory_order_release);
    os::FutexWakeAll(&sh.request);

    int64_t budget = static_cast<int64_t>(s.nanosecondsPerFrame * frames);
    const int64_t floor = gDeadlineFloorNs.load(std::memory_order_relaxed);
    if (budget < floor) budget = floor;
    const int64_t deadline = os::MonotonicNanoseconds() + budget;
    uint32_t answer = sh.answer.load(std::memory_order_acquire);
    while (answer != sequence && !s.ended.load(std::memory_order_acquire)) {
        const int64_t left = deadline - os::MonotonicNanoseconds();
        if (left <= 0) break;
        os::FutexWait(&sh.answer, answer, left);
        answer = sh.answer.load(std::memory_order_acquire);
    }
    if (answer != sequence) {
        if (!s.ended.load(std::memory_order_acquire)) s.lateBlocks.fetch_add(1, std::memory_order_relaxed);
        Silence(outputs, outputChannels, frames);
        return;
    }
    for (int c = 0; c < outputChannels; ++c) {
        if (!outputs[c]) continue;
        if (c < outs) std::memcpy(outputs[c], sh.output(c), sizeof(float) * static_cast<size_t>(frames));
        else std::memset(outputs[c], 0, sizeof(float) * static_cast<size_t>(frames));
    }
}

void ScheduleMIDIIsolated(PluginHandle* h, int sampleOffset, const uint8_t* bytes, int length) {
    PluginIsolatedState& s = *h->isolated;
    if (!bytes || length <= 0 || length > isolation::kMaxMidiBytes || sampleOffset < 0) return;
    if (s.pendingMidiCount >= isolation::kMaxMidiEvents) return;
    isolation::MidiEvent& e = s.pendingMidi[s.pendingMidiCount++];
    e.offset = sampleOffset;
    e.length = length;
    std::memcpy(e.bytes, bytes, static_cast<size_t>(length));
}

int ParameterCountIsolated(PluginHandle* h) {
    std::string reply;
    if (!Request(h, Message::ParameterCount, {}, reply)) return 0;
    Reader r(reply);
    int32_t n = 0;
    if (!r.i32(n) || !r.done() || n < 0) return Malformed(*h->isolated), 0;
    return n;
}

bool ReadInfoReply(PluginHandle* h, const std::string& reply, PluginParamInfo& info) {
    Reader r(reply);
    bool ok = false;
    if (!r.boolean(ok)) return Malformed(*h->isolated);
    if (!ok) return r.done() || Malformed(*h->isolated);
    PluginParamInfo got;
    if (!isolation::ReadParamInfo(r, got) || !r.done()) return Malformed(*h->isolated);
    info = std::move(got);
    return true;
}

bool ParameterInfoIsolated(PluginHandle* h, int index, PluginParamInfo& info) {
    Writer w;
    w.i32(index);
    std::string reply;
    return Request(h, Message::ParameterInfo, w.bytes(), reply) && ReadInfoReply(h, reply, info);
}

bool ParameterInfoByAddressIsolated(PluginHandle* h, uint64_t address, PluginParamInfo& info) {
    Writer w;
    w.u64(address);
    std::string reply;
    return Request(h, Message::ParameterInfoByAddress, w.bytes(), reply) && ReadInfoReply(h, reply, info);
}

// Any thread, the audio thread included: a store into the shared table and,
// when the host sleeps, a wake.
void SetParameterIsolated(PluginHandle* h, uint64_t address, float value) {
    PluginIsolatedState& s = *h->isolated;
    if (!s.shared || !std::isfinite(value)) return;
    if (!isolation::StoreParam(*s.shared, address, value)) return;
    if (s.shared->paramWaiting.load(std::memory_order_seq_cst)) os::FutexWakeAll(&s.shared->paramChanges);
}

bool GetParameterIsolated(PluginHandle* h, uint64_t address, float& value) {
    Writer w;
    w.u64(address);
    std::string reply;
    if (!Request(h, Message::GetParameter, w.bytes(), reply)) return false;
    Reader r(reply);
    bool ok = false;
    float v = 0.0f;
    if (!r.boolean(ok) || !r.f32(v) || !r.done()) return Malformed(*h->isolated);
    if (ok) value = v;
    return ok;
}

void BeginLearnIsolated(PluginHandle* h) {
    std::string reply;
    Request(h, Message::BeginLearn, {}, reply);
}

void EndLearnIsolated(PluginHandle* h) {
    std::string reply;
    Request(h, Message::EndLearn, {}, reply);
}

bool PollLearnedIsolated(PluginHandle* h, uint64_t& address) {
    std::string reply;
    if (!Request(h, Message::PollLearned, {}, reply)) return false;
    Reader r(reply);
    bool ok = false;
    uint64_t a = 0;
    if (!r.boolean(ok) || !r.u64(a) || !r.done()) return Malformed(*h->isolated);
    if (ok) address = a;
    return ok;
}

void KeepState(PluginHandle* h, std::string state) {
    std::lock_guard<std::mutex> lock(h->isolated->stateMutex);
    h->isolated->lastState = std::move(state);
}

bool SaveStateIsolated(PluginHandle* h, std::string& state) {
    std::string reply;
    if (!Request(h, Message::SaveState, {}, reply)) return false;
    Reader r(reply);
    bool ok = false;
    std::string saved;
    if (!r.boolean(ok) || !r.str(saved) || !r.done()) return Malformed(*h->isolated);
    if (!ok) return false;
    KeepState(h, saved);
    state = std::move(saved);
    return true;
}

bool RestoreStateLocked(PluginIsolatedState& s, const std::string& state) {
    Writer w;
    w.str(state);
    std::string reply;
    if (!RequestLocked(s, Message::RestoreState, w.bytes(), reply)) return false;
    Reader r(reply);
    bool ok = false;
    if (!r.boolean(ok) || !r.done()) return Malformed(s);
    return ok;
}

bool RestoreStateIsolated(PluginHandle* h, const std::string& state) {
    if (!h->isolated || h->status != kPluginStatusReady) return false;
    std::lock_guard<std::mutex> lock(h->isolated->control);
    return RestoreStateLocked(*h->isolated, state);
}

void DestroyEditorWindow(PluginIsolatedState& s) {
    if (!s.editorWindow) return;
    os::WindowSetDelegate(s.editorWindow, nullptr);
    os::WindowDestroy(s.editorWindow);
    s.editorWindow = nullptr;
}

// Our window leaves the screen; the host's window inside is forgotten first,
// so that its going away is not taken for a close of its own.
void HideEditorWindow(PluginIsolatedState& s) {
    if (!s.editorWindow) return;
    os::WindowReleaseForeign(s.editorWindow);
    os::WindowHide(s.editorWindow);
}

void CloseEditorIsolated(PluginHandle* h) {
    PluginIsolatedState& s = *h->isolated;
    if (s.editorWindow) os::WindowReleaseForeign(s.editorWindow);
    std::string reply;
    const bool answered = Request(h, Message::CloseEditor, {}, reply);
    SetPluginEditorOpen(h, false);
    // After the host took its editor out: our window never shows an empty frame.
    HideEditorWindow(s);
    if (!answered) return;
    Reader r(reply);
    bool saved = false;
    std::string state;
    if (!r.boolean(saved) || !r.str(state) || !r.done()) return void(Malformed(s));
    if (saved) KeepState(h, std::move(state));
}

// The host makes its editor window inside ours, so that the user sees one
// window of the application while a fault in the editor still ends only the
// host. The window id it reports is checked with the server before use.
bool OpenEditorIsolated(PluginHandle* h, std::string& error) {
    if (h->status != kPluginStatusReady) {
        error = h->error.empty() ? "plugin not ready" : h->error;
        return false;
    }
    PluginIsolatedState& s = *h->isolated;
    if (!os::WindowSystemAvailable(error)) return false;
    if (!s.editorWindow) {
        s.editorWindow = os::WindowCreate(h->desc.name, kEditorPlaceholderWidth, kEditorPlaceholderHeight, error);
        if (!s.editorWindow) return false;
        s.editorDelegate.handle = h;
        os::WindowSetDelegate(s.editorWindow, &s.editorDelegate);
    }
    os::WindowReleaseForeign(s.editorWindow);
    Writer w;
    w.u64(os::WindowContentViewId(s.editorWindow));
    std::string reply;
    if (!Request(h, Message::OpenEditor, w.bytes(), reply)) {
        error = EndedMessage(s);
        return false;
    }
    Reader r(reply);
    bool ok = false;
    std::string why;
    uint64_t child = 0;
    if (!r.boolean(ok) || !r.str(why) || !r.u64(child) || !r.done() || child > isolation::kMaxWindowId ||
        (ok && child == 0)) {
        Malformed(s);
        error = "plugin host broke its protocol";
        return false;
    }
    if (!ok) {
        error = why.empty() ? "plugin has no editor" : why;
        SetPluginEditorOpen(h, false);
        return false;
    }
    std::string embedError;
    if (!os::WindowEmbedForeign(s.editorWindow, static_cast<unsigned long>(child), embedError)) {
        CloseEditorIsolated(h);
        error = "cannot show the plugin's editor: " + embedError;
        return false;
    }
    if (!os::WindowIsVisible(s.editorWindow)) os::WindowCenter(s.editorWindow);
    os::WindowShowAndFocus(s.editorWindow);
    SetPluginEditorOpen(h, true);
    return true;
}

bool EditorIsOpenIsolated(PluginHandle* h) {
    std::string reply;
    bool open = false, saved = false;
    std::string state;
    if (Request(h, Message::EditorIsOpen, {}, reply)) {
        Reader r(reply);
        if (!r.boolean(open) || !r.boolean(saved) || !r.str(state) || !r.done()) {
            Malformed(*h->isolated);
            open = false;
        } else if (saved) {
            KeepState(h, std::move(state));
        }
    }
    SetPluginEditorOpen(h, open);
    // Closed in the host, or the host ended, before our window heard of it.
    if (!open && os::IsMainThread()) HideEditorWindow(*h->isolated);
    return open;
}

void DetachIsolated(PluginHandle* h) {
    SetPluginEditorOpen(h, false);
    if (!h->isolated) return;
    h->isolated->live.store(false, std::memory_order_seq_cst);
    // Our window stays until the host has ended, so that the host takes its
    // editor out of a window that still exists.
    if (h->isolated->editorWindow) os::WindowSetDelegate(h->isolated->editorWindow, nullptr);
}

void ReleaseIsolated(PluginHandle* h) {
    PluginIsolatedState* s = h->isolated;
    if (!s) return;
    {
        std::lock_guard<std::mutex> lock(s->control);
        StopHost(*s);
    }
    DestroyEditorWindow(*s);
    if (s->shared) os::UnmapSharedMemory(s->shared, sizeof(Shared));
    os::CloseDescriptor(s->memoryFd);
    delete s;
    h->isolated = nullptr;
}

bool HostAliveIsolated(PluginHandle* h, std::string& error) {
    PluginIsolatedState* s = h->isolated;
    if (!s || !s->ended.load(std::memory_order_acquire)) return true;
    error = EndedMessage(*s);
    return false;
}

// Waits for a render already inside RenderIsolated to leave (it waits at most
// one block's deadline).
void WaitForRenderToLeave(PluginHandle* h) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (h->rendering.load(std::memory_order_seq_cst) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

} // namespace

void SetIsolatedBlockDeadlineFloor(int64_t nanoseconds) {
    if (nanoseconds > 0 && nanoseconds <= 60LL * 1000000000LL) gDeadlineFloorNs.store(nanoseconds);
}

const PluginFormatOps kIsolatedFormatOps = {
    "isolated",
    CreateIsolated,
    PollIsolated,
    ConfigureIsolated,
    RenderIsolated,
    ScheduleMIDIIsolated,
    ParameterCountIsolated,
    ParameterInfoIsolated,
    ParameterInfoByAddressIsolated,
    SetParameterIsolated,
    GetParameterIsolated,
    BeginLearnIsolated,
    EndLearnIsolated,
    PollLearnedIsolated,
    SaveStateIsolated,
    RestoreStateIsolated,
    OpenEditorIsolated,
    CloseEditorIsolated,
    EditorIsOpenIsolated,
    DetachIsolated,
    ReleaseIsolated,
    HostAliveIsolated,
};

PluginHandle* PluginCreateIsolated(const PluginDesc& desc, double sampleRate, int maxFrames) {
    // The host runs the description's own format; a description no format
    // takes fails here, before any process starts.
    if (!FindPluginFormat(desc.format)) return CreatePluginHandle(nullptr, desc, sampleRate, maxFrames);
    if (maxFrames > isolation::kMaxFrames) maxFrames = isolation::kMaxFrames;
    return CreatePluginHandle(&kIsolatedFormatOps, desc, sampleRate, maxFrames);
}

void IsolatedEditorDelegate::WindowWillClose() {
    if (handle && handle->isolated) CloseEditorIsolated(handle);
}

unsigned long IsolatedEditorContentView(PluginHandle* handle) {
    if (!PluginIsIsolated(handle) || !handle->isolated || !handle->isolated->editorWindow) return 0;
    return os::WindowContentViewId(handle->isolated->editorWindow);
}

bool PluginIsIsolated(PluginHandle* handle) { return handle && handle->format == &kIsolatedFormatOps; }

uint64_t PluginIsolatedLateBlocks(PluginHandle* handle) {
    return PluginIsIsolated(handle) && handle->isolated ? handle->isolated->lateBlocks.load() : 0;
}

int PluginIsolatedHostProcess(PluginHandle* handle) {
    if (!PluginIsIsolated(handle) || !handle->isolated) return -1;
    std::lock_guard<std::mutex> lock(handle->isolated->endMutex);
    return handle->isolated->reaped ? -1 : handle->isolated->host.pid;
}

bool PluginRestart(PluginHandle* handle, std::string& error) {
    if (!handle) {
        error = "null plugin handle";
        return false;
    }
    if (!PluginIsIsolated(handle) || !handle->isolated) {
        error = "plugin is not isolated";
        return false;
    }
    PluginIsolatedState& s = *handle->isolated;
    if (!s.shared || s.hostPath.empty()) {
        error = handle->error.empty() ? "plugin host unavailable" : handle->error;
        return false;
    }
    if (handle->tearingDown.load()) {
        error = "plugin is being destroyed";
        return false;
    }
    std::lock_guard<std::mutex> lock(s.control);
    s.live.store(false, std::memory_order_seq_cst);
    WaitForRenderToLeave(handle);
    NoteHostEnded(s, true); // whatever the old host was doing
    StopHost(s);
    auto fail = [&](const std::string& why) {
        error = why;
        FailPluginHandle(handle, why);
        return false;
    };
    handle->renderFrames = 0;
    SetPluginEditorOpen(handle, false); // the old host's window went with it
    DestroyEditorWindow(s);
    if (!StartHost(handle, error)) return fail(error);
    std::string why;
    if (ReadCreateReplyLocked(s, kCreateTimeoutMs, why) != kPluginStatusReady) return fail(why);
    if (!ConfigureLocked(handle, why)) return fail(why.empty() ? "plugin configuration failed" : why);
    std::string state;
    {
        std::lock_guard<std::mutex> stateLock(s.stateMutex);
        state = s.lastState;
    }
    if (!state.empty() && !RestoreStateLocked(s, state))
        return fail(s.ended.load() ? EndedMessage(s) : "plugin refused its saved state");
    handle->configured = true;
    handle->status = kPluginStatusReady;
    handle->error.clear();
    error.clear();
    return true;
}

} // namespace Platform
