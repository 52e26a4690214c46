// Capture sessions over the backend table, with a small pool of BGRA buffers
// between the backend's thread and the delegate's queue.
#include "platform/os/camera/CaptureDriver.h"
#include "platform/os/queue/SerialQueue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>

namespace Platform::os {
namespace {

// The name doubles as the id prefix that CaptureSessionCreate matches, so it must equal what the
// backend puts before the first colon of its ids, as V4l2Backend does with "v4l2:". A null result
// from create() means the backend cannot serve.
struct BackendEntry {
    const char* name;
    std::unique_ptr<CaptureBackend> (*create)();
};

// Tried in order; every backend that can serve contributes its cameras.
constexpr BackendEntry kBackends[] = {
    {"v4l2", MakeV4l2Backend},
    {"virtual", MakeVirtualBackend},
};

// The numbered presets need an exact match, High takes the largest size within 1920 x 1080, and
// Photo the largest of all. With 640x480, 1280x720 and 2592x1944 offered, High gives 1280x720,
// Photo 2592x1944 and P1080 nothing. Between equal areas the one listed first wins.
std::optional<CaptureFrameSize> PresetSize(const std::vector<CaptureFrameSize>& sizes, CapturePreset preset) {
    auto has = [&](CaptureFrameSize s) -> std::optional<CaptureFrameSize> {
        if (std::find(sizes.begin(), sizes.end(), s) != sizes.end()) return s;
        return std::nullopt;
    };
    auto area = [](CaptureFrameSize s) { return int64_t(s.width) * s.height; };
    std::optional<CaptureFrameSize> best;
    switch (preset) {
    case CapturePreset::P1080: return has({1920, 1080});
    case CapturePreset::P720: return has({1280, 720});
    case CapturePreset::P480: return has({640, 480});
    case CapturePreset::High:
        for (CaptureFrameSize s : sizes)
            if (s.width <= 1920 && s.height <= 1080 && (!best || area(s) > area(*best))) best = s;
        return best;
    case CapturePreset::Photo:
        for (CaptureFrameSize s : sizes)
            if (!best || area(s) > area(*best)) best = s;
        return best;
    }
    return std::nullopt;
}

} // namespace

// controlMutex is held across device->Stop(), which for V4L2 joins the capture thread. The sink
// methods run on that thread, so they may take delegateMutex and poolMutex but must not take
// controlMutex, or Stop would deadlock.
struct CaptureSession final : CaptureSink {
    static constexpr int kBuffers = 2;

    std::unique_ptr<CaptureDevice> device;
    std::vector<CaptureFrameSize> sizes;
    std::mutex controlMutex; // start, stop and preset changes
    std::optional<CapturePreset> preset;
    // Set by a successful start and kept after a stop.
    CaptureFrameSize streamSize;
    double frameRate = 0; // asked for; 0: the highest offered

    std::mutex delegateMutex;
    CaptureFrameProc proc = nullptr;
    void* context = nullptr;
    SerialQueue* queue = nullptr;

    std::mutex poolMutex;
    std::condition_variable poolIdle;
    CaptureBuffer pool[kBuffers];
    bool busy[kBuffers] = {};

    std::atomic<uint64_t> delivered{0}, late{0}, refused{0};

    // Reserves a free buffer for the backend, which must hand it back through Publish or Discard.
    // On null the frame is dropped and already counted: late when both buffers are in use, refused
    // for a bad size or lack of memory.
    CaptureBuffer* Acquire(int width, int height) override {
        if (width <= 0 || height <= 0 || width > kCaptureMaxDimension || height > kCaptureMaxDimension) {
            ++refused;
            return nullptr;
        }
        int slot = -1;
        {
            std::lock_guard<std::mutex> lock(poolMutex);
            for (int i = 0; i < kBuffers && slot < 0; ++i)
                if (!busy[i]) slot = i;
            if (slot < 0) {
                ++late;
                return nullptr;
            }
            // Once marked, the slot belongs to this caller alone, so the resize below can run
            // without holding the lock.
            busy[slot] = true;
        }
        CaptureBuffer* buffer = &pool[slot];
        try {
            // A 1280 x 720 frame takes 3,686,400 bytes. The vector stays in the pool, so later
            // frames of the same size need no new allocation.
            buffer->bgra.resize(size_t(width) * size_t(height) * 4);
        } catch (const std::bad_alloc&) {
            Release(buffer);
            ++refused;
            return nullptr;
        }
        buffer->width = width;
        buffer->height = height;
        return buffer;
    }

    void Release(CaptureBuffer* buffer) {
        std::lock_guard<std::mutex> lock(poolMutex);
        // The slot number comes from the pointer's position, so only pointers into pool may be
        // passed.
        busy[buffer - pool] = false;
        // Notified under the lock: a waiting destroyer cannot free the
        // session before this call has returned.
        poolIdle.notify_all();
    }

    // Hands a filled buffer to the delegate's queue. With no delegate or no queue it goes straight
    // back to the pool and no counter changes.
    void Publish(CaptureBuffer* buffer) override {
        SerialQueue* q;
        {
            std::lock_guard<std::mutex> lock(delegateMutex);
            q = proc ? queue : nullptr;
        }
        if (!q) {
            Release(buffer);
            return;
        }
        // The delegate is read again when the task runs, so a frame queued before it was cleared
        // is not delivered. The callback runs outside the lock and may therefore call
        // CaptureSessionSetDelegate itself.
        q->Async([this, buffer] {
            CaptureFrameProc p;
            void* ctx;
            {
                std::lock_guard<std::mutex> lock(delegateMutex);
                p = proc;
                ctx = context;
            }
            if (p) {
                ++delivered;
                p(buffer->bgra.data(), buffer->width, buffer->height, size_t(buffer->width) * 4, ctx);
            }
            // The pixels are valid only until the callback returns; from here on the next Acquire
            // may overwrite them.
            Release(buffer);
        });
    }

    void Discard(CaptureBuffer* buffer) override {
        ++refused;
        Release(buffer);
    }

    void Refused() override { ++refused; }

    // The caller holds controlMutex. With no preset chosen it tries High, then Photo, so a camera
    // offering only 2592x1944 still starts even though nothing fits High.
    bool StartLocked(std::string& error) {
        std::optional<CaptureFrameSize> size;
        if (preset) size = PresetSize(sizes, *preset);
        if (!size) size = PresetSize(sizes, CapturePreset::High);
        if (!size) size = PresetSize(sizes, CapturePreset::Photo);
        if (!size) {
            error = "the camera offers no frame size";
            return false;
        }
        if (!device->Start(*size, *this, error)) return false;
        streamSize = *size;
        return true;
    }

    // Call this only after the device has stopped, since a running backend keeps taking buffers.
    // Called from the delegate's callback it would never return, because that callback's own
    // buffer stays busy.
    void WaitForDeliveries() override {
        std::unique_lock<std::mutex> lock(poolMutex);
        poolIdle.wait(lock, [&] { return std::none_of(std::begin(busy), std::end(busy), [](bool b) { return b; }); });
    }
};

std::vector<CaptureDeviceInfo> CaptureListDevices() {
    std::vector<CaptureDeviceInfo> all;
    for (const BackendEntry& entry : kBackends) {
        std::unique_ptr<CaptureBackend> backend = entry.create();
        if (!backend) continue;
        for (CaptureDeviceInfo& d : backend->Devices()) {
            d.backend = entry.name;
            // Evaluated before the push, so just the first camera across the backends becomes the
            // default.
            d.isDefault = all.empty();
            all.push_back(std::move(d));
        }
    }
    return all;
}

CaptureAuthorization CaptureAuthorizationStatus() {
    const int scripted = VirtualCameraScriptedAuthorization();
    // A negative value means nothing is scripted and the real devices decide. An empty hint counts
    // as authorized, including when no backend reports a refusal.
    if (scripted < 0)
        return CaptureAccessHint().empty() ? CaptureAuthorization::Authorized : CaptureAuthorization::Denied;
    return scripted <= 3 ? static_cast<CaptureAuthorization>(scripted) : CaptureAuthorization::NotDetermined;
}

std::string CaptureAccessHint() {
    std::string hint;
    for (const BackendEntry& entry : kBackends) {
        std::unique_ptr<CaptureBackend> backend = entry.create();
        if (!backend) continue;
        if (!backend->Devices().empty()) return {}; // a camera this user can open
        // The first refusal is kept, but the loop goes on: a camera found by a later backend still
        // clears the hint.
        if (hint.empty()) hint = backend->AccessDenied();
    }
    return hint;
}

void CaptureRequestAccess() { VirtualCameraNoteAccessRequest(); }

// The caller owns the result and ends it with CaptureSessionDestroy. On null, error holds the
// backend's own reason if Open was reached, else the general message below.
CaptureSession* CaptureSessionCreate(const std::string& uniqueId, std::string& error) {
    error.clear();
    // Ids begin with their backend's name, so only that backend looks.
    for (const BackendEntry& entry : kBackends) {
        const std::string prefix = std::string(entry.name) + ":";
        if (uniqueId.compare(0, prefix.size(), prefix) != 0) continue;
        // The backend is destroyed on return while the device lives on, so a device must not
        // depend on it. V4l2Device keeps its own descriptor and a copy of the call table.
        std::unique_ptr<CaptureBackend> backend = entry.create();
        if (!backend) break;
        std::unique_ptr<CaptureDevice> device = backend->Open(uniqueId, error);
        if (!device) return nullptr;
        auto session = new CaptureSession;
        session->device = std::move(device);
        // Read once and not changed afterwards, which is why the preset and input checks can use
        // it without a lock.
        session->sizes = session->device->Sizes();
        return session;
    }
    error = "No camera device found";
    return nullptr;
}

bool CaptureSessionAddInput(CaptureSession* session) { return session && !session->sizes.empty(); }

bool CaptureSessionAddOutput(CaptureSession* session) { return session && session->device->CanStream(); }

bool CaptureSessionSupportsPreset(CaptureSession* session, CapturePreset preset) {
    return session && PresetSize(session->sizes, preset).has_value();
}

bool CaptureSessionSetPreset(CaptureSession* session, CapturePreset preset) {
    if (!session) return false;
    std::lock_guard<std::mutex> lock(session->controlMutex);
    const std::optional<CaptureFrameSize> size = PresetSize(session->sizes, preset);
    if (!size) return false;
    const std::optional<CapturePreset> previous = session->preset;
    session->preset = preset;
    // A stopped session just remembers the preset for its next start. A running one restarts only
    // if the size differs: going from High to P720 while 1280x720 streams changes nothing on the
    // device.
    if (!session->device->Running() || *size == session->streamSize) return true;
    session->device->Stop();
    std::string error;
    if (session->StartLocked(error)) return true;
    // The device refused the new size: go back to what streamed before.
    session->preset = previous;
    // This restart can fail as well, so a false result may leave the session stopped.
    session->StartLocked(error);
    return false;
}

void CaptureSessionSetDelegate(CaptureSession* session, CaptureFrameProc proc, void* context, SerialQueue* queue) {
    if (!session) return;
    // All three fields change under one lock, so a delivery cannot pair a new callback with an old
    // context.
    std::lock_guard<std::mutex> lock(session->delegateMutex);
    session->proc = proc;
    session->context = proc ? context : nullptr;
    session->queue = proc ? queue : nullptr;
}

bool CaptureSessionStart(CaptureSession* session, std::string& error) {
    if (!session) return false;
    std::lock_guard<std::mutex> lock(session->controlMutex);
    if (session->device->Running()) return true;
    return session->StartLocked(error);
}

// Frames already queued may still reach the delegate after this returns; CaptureSessionDestroy
// waits for those.
void CaptureSessionStop(CaptureSession* session) {
    if (!session) return;
    std::lock_guard<std::mutex> lock(session->controlMutex);
    session->device->Stop();
}

bool CaptureSessionIsRunning(CaptureSession* session) { return session && session->device->Running(); }

std::string CaptureSessionStopReason(CaptureSession* session) {
    if (!session || session->device->Running()) return {};
    return session->device->StopReason();
}

// Zero is accepted and asks for the highest rate. The V4L2 device applies a rate only while
// starting, hence the restart; with 15, 30 and 60 offered, asking for 24 gives 15.
bool CaptureSessionSetFrameRate(CaptureSession* session, double framesPerSecond) {
    if (!session || !std::isfinite(framesPerSecond) || framesPerSecond < 0 || framesPerSecond > kCaptureMaxFrameRate)
        return false;
    std::lock_guard<std::mutex> lock(session->controlMutex);
    const double previous = session->frameRate;
    session->frameRate = framesPerSecond;
    session->device->SetFrameRate(framesPerSecond);
    if (!session->device->Running()) return true;
    session->device->Stop();
    std::string error;
    if (session->StartLocked(error)) return true;
    // The device refused: go back to what streamed before.
    session->frameRate = previous;
    session->device->SetFrameRate(previous);
    session->StartLocked(error);
    return false;
}

double CaptureSessionFrameRate(CaptureSession* session) {
    if (!session) return 0;
    // The V4L2 device rewrites its rate during Start, and the lock keeps this read apart from
    // that.
    std::lock_guard<std::mutex> lock(session->controlMutex);
    return session->device->Running() ? session->device->FrameRate() : 0;
}

CaptureFrameSize CaptureSessionFrameSize(CaptureSession* session) {
    if (!session) return {};
    std::lock_guard<std::mutex> lock(session->controlMutex);
    return session->streamSize;
}

CaptureStats CaptureSessionStatistics(CaptureSession* session) {
    if (!session) return {};
    // Each counter is read separately, so while frames flow the three may not describe the same
    // instant.
    return {session->delivered.load(), session->late.load(), session->refused.load()};
}

void CaptureSessionDestroy(CaptureSession* session) {
    if (!session) return;
    // The order matters: stopping ends the supply of frames, waiting lets queued tasks, which hold
    // a bare pointer to the session, finish, and only then can it be freed.
    CaptureSessionStop(session);
    session->WaitForDeliveries();
    delete session;
}

} // namespace Platform::os
