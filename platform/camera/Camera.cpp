// Camera capture: device listing, permission, sessions and the three-slot
// frame hand-off between the capture queue and the render loop.
#include "platform/camera/Camera.h"

#include "platform/os/camera/Capture.h"
#include "platform/os/queue/SerialQueue.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace Platform {

namespace {

constexpr const char* kQueueLabel = "com.keldrawen.morvanta.camera";

struct FrameSlot {
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
    uint64_t sequence = 0; // 0 while never filled
};

} // namespace

// Shared by three parties: the caller's control calls, the one reading thread and the capture
// queue that runs OnFrame. It owns the session and the queue, and CameraClose must quiet both
// before the memory goes.
struct CameraHandle {
    os::CaptureSession* session = nullptr; // device input and video output included
    std::unique_ptr<os::SerialQueue> queue;
    std::string deviceId;
    CameraResolution resolution = CameraResolution::Auto;
    // Atomic because the capture queue reads it for each frame while the caller may change it; a
    // change takes effect with the next frame converted.
    std::atomic<bool> mirror{false};
    FrameSlot slots[3];
    // The slot holding the newest complete frame, or -1 until the first one arrives.
    int readyIndex = -1;
    // The slot the reader claimed last. It stays claimed after the copy, until the next successful
    // read. Starting at 0 merely sends the first frame to slot 1.
    int readingIndex = 0;
    std::atomic<uint64_t> frameCounter{0};
    // Touched by the reading thread alone, so it needs no lock.
    uint64_t lastReadSequence = 0;
    // Guards the two indices, not the pixels: a slot's contents are kept apart by who may choose
    // it, so no lock is held during a conversion or copy.
    std::mutex slotMutex;
};

namespace {

// Falls from the requested preset to High and then to Photo. Photo is returned without asking the
// session, which is why callers check support once more before setting the result.
os::CapturePreset PresetFor(os::CaptureSession* session, CameraResolution resolution) {
    os::CapturePreset first;
    switch (resolution) {
    case CameraResolution::P1080: first = os::CapturePreset::P1080; break;
    case CameraResolution::P720: first = os::CapturePreset::P720; break;
    case CameraResolution::P480: first = os::CapturePreset::P480; break;
    default: first = os::CapturePreset::High; break; // Auto and unknown values: the fallback
    }
    if (os::CaptureSessionSupportsPreset(session, first)) return first;
    if (os::CaptureSessionSupportsPreset(session, os::CapturePreset::High)) return os::CapturePreset::High;
    return os::CapturePreset::Photo;
}

// Runs on the handle's queue.
void OnFrame(const uint8_t* bgra, int width, int height, size_t bytesPerRow, void* context) {
    auto* h = static_cast<CameraHandle*>(context);
    if (!bgra || width <= 0 || height <= 0) return;
    const size_t rowBytes = size_t(width) * 4;
    // A row shorter than its pixels would be read past its end.
    if (bytesPerRow < rowBytes) return;

    // The two indices rule out at most two of the three slots, so the search ends at 2 or earlier.
    // With slot 1 ready and slot 0 being read it picks 2; with both indices at 1 it picks 0. The
    // reader can only move its claim to the ready slot, so the choice stays valid after the lock
    // is released.
    int index = 0;
    {
        std::lock_guard<std::mutex> lock(h->slotMutex);
        while (index == h->readyIndex || index == h->readingIndex) ++index;
    }
    FrameSlot& slot = h->slots[index];
    try {
        slot.pixels.resize(rowBytes * size_t(height));
    } catch (const std::bad_alloc&) {
        return; // the frame is dropped; the slot keeps its last frame
    }
    slot.width = width;
    slot.height = height;

    const bool mirror = h->mirror.load(std::memory_order_relaxed);
    for (int i = 0; i < height; ++i) {
        const uint8_t* src = bgra + size_t(i) * bytesPerRow;
        // Rows are stored bottom first: in a 480-row frame, source row 0 goes to row 479. The
        // source stride may include padding, but the destination has none.
        uint8_t* dst = slot.pixels.data() + size_t(height - 1 - i) * rowBytes;
        if (mirror) {
            // Mirroring writes from the last pixel leftwards: at a width of 640, source pixel 0
            // lands at byte 2556 of the row.
            uint8_t* d = dst + rowBytes - 4;
            for (int j = 0; j < width; ++j, src += 4, d -= 4) {
                // Bytes 0 and 2 change places to turn BGRA into RGBA; alpha is copied as it came.
                d[0] = src[2];
                d[1] = src[1];
                d[2] = src[0];
                d[3] = src[3];
            }
        } else {
            uint8_t* d = dst;
            for (int j = 0; j < width; ++j, src += 4, d += 4) {
                d[0] = src[2];
                d[1] = src[1];
                d[2] = src[0];
                d[3] = src[3];
            }
        }
    }
    // Numbering starts at 1, since 0 marks a slot that was never filled.
    slot.sequence = h->frameCounter.fetch_add(1) + 1;

    // Published only once pixels, size and sequence are complete, so the reader cannot pick up a
    // half-written frame. A previous ready frame nobody read is simply superseded.
    std::lock_guard<std::mutex> lock(h->slotMutex);
    h->readyIndex = index;
}

} // namespace

std::vector<CameraDeviceInfo> CameraListDevices() {
    std::vector<CameraDeviceInfo> list;
    for (const os::CaptureDeviceInfo& d : os::CaptureListDevices()) list.push_back({d.uniqueId, d.name, d.isDefault});
    return list;
}

int CameraAuthorizationStatus() {
    // The system layer's enumerators are passed on as plain numbers, so they must keep the values
    // the switch in CameraOpen tests.
    return static_cast<int>(os::CaptureAuthorizationStatus());
}

CameraHandle* CameraOpen(const std::string& deviceId, CameraResolution resolution, bool mirror, std::string& error) {
    switch (CameraAuthorizationStatus()) {
    case 1:
    case 2: {
        // Where the system's file permissions deny every camera, the hint says
        // which device and group; there is no settings page to point to.
        const std::string hint = os::CaptureAccessHint();
        error = hint.empty() ? "Camera access denied. Enable Camera permission in System Settings -> Privacy & Security."
                             : "Camera access denied. " + hint;
        return nullptr;
    }
    // This attempt fails whatever the user answers; the caller has to open again once permission
    // is granted.
    case 3:
        os::CaptureRequestAccess();
        error = "Waiting for Camera permission...";
        return nullptr;
    default: break;
    }

    // The id only selects among the enumerated cameras; anything else means
    // the default camera.
    const std::vector<os::CaptureDeviceInfo> devices = os::CaptureListDevices();
    const os::CaptureDeviceInfo* device = nullptr;
    if (!deviceId.empty())
        for (const os::CaptureDeviceInfo& d : devices)
            if (d.uniqueId == deviceId) device = &d;
    if (!device)
        for (const os::CaptureDeviceInfo& d : devices)
            if (d.isDefault) device = &d;
    if (!device) {
        error = "No camera device found";
        return nullptr;
    }

    std::string why;
    os::CaptureSession* session = os::CaptureSessionCreate(device->uniqueId, why);
    if (!session) {
        error = why.empty() ? "Could not open camera device input" : why;
        return nullptr;
    }
    const os::CapturePreset preset = PresetFor(session, resolution);
    // When even the fallback is unsupported, the session keeps the preset it already has and
    // opening continues.
    if (os::CaptureSessionSupportsPreset(session, preset)) os::CaptureSessionSetPreset(session, preset);
    if (!os::CaptureSessionAddInput(session)) {
        // Until the handle exists, each failure has to destroy the session itself; afterwards
        // CameraClose does it.
        os::CaptureSessionDestroy(session);
        error = "Cannot add camera input to session";
        return nullptr;
    }
    if (!os::CaptureSessionAddOutput(session)) {
        os::CaptureSessionDestroy(session);
        error = "Cannot add video data output to session";
        return nullptr;
    }

    auto* h = new CameraHandle;
    h->session = session;
    h->deviceId = device->uniqueId;
    h->resolution = resolution;
    h->mirror = mirror;
    h->queue = std::make_unique<os::SerialQueue>(kQueueLabel);
    // The handle is filled in before this and capture starts after it, because OnFrame uses the
    // mirror flag and slots from the first frame on. The session receives a bare pointer and does
    // not keep the handle alive.
    os::CaptureSessionSetDelegate(session, OnFrame, h, h->queue.get());
    // A session that cannot start would hand back a camera that never
    // delivers a frame; report it instead.
    if (!os::CaptureSessionStart(session, why)) {
        CameraClose(h);
        error = why.empty() ? "Could not start the camera" : why;
        return nullptr;
    }
    return h;
}

void CameraClose(CameraHandle* handle) {
    if (!handle) return;
    // The order matters: stop the source, detach the callback, then drain the queue. Deleting the
    // handle earlier would let a running OnFrame write into freed slots.
    os::CaptureSessionStop(handle->session);
    os::CaptureSessionSetDelegate(handle->session, nullptr, nullptr, nullptr);
    handle->queue->Sync(); // a frame callback in progress finishes
    os::CaptureSessionDestroy(handle->session);
    handle->queue.reset();
    delete handle;
}

bool CameraIsRunning(CameraHandle* handle) { return handle && os::CaptureSessionIsRunning(handle->session); }

void CameraSetMirror(CameraHandle* handle, bool mirror) {
    if (handle) handle->mirror = mirror;
}

void CameraSetResolution(CameraHandle* handle, CameraResolution resolution) {
    if (!handle || !handle->session) return;
    const os::CapturePreset preset = PresetFor(handle->session, resolution);
    if (os::CaptureSessionSupportsPreset(handle->session, preset)) os::CaptureSessionSetPreset(handle->session, preset);
    handle->resolution = resolution;
}

bool CameraSetFrameRate(CameraHandle* handle, double framesPerSecond) {
    return handle && os::CaptureSessionSetFrameRate(handle->session, framesPerSecond);
}

double CameraFrameRate(CameraHandle* handle) { return handle ? os::CaptureSessionFrameRate(handle->session) : 0; }

std::string CameraStopReason(CameraHandle* handle) {
    return handle ? os::CaptureSessionStopReason(handle->session) : std::string();
}

// On false the output arguments are left as they were, so the caller can go on showing its
// previous picture.
bool CameraReadFrame(CameraHandle* handle, std::vector<uint8_t>& pixels, int& width, int& height, uint64_t& sequence) {
    if (!handle) return false;
    int index;
    {
        std::lock_guard<std::mutex> lock(handle->slotMutex);
        index = handle->readyIndex;
        if (index < 0 || index > 2) return false;
        // OnFrame never writes to the ready slot, so this number cannot change while the lock is
        // held.
        const uint64_t s = handle->slots[index].sequence;
        if (s == 0 || s == handle->lastReadSequence) return false;
        // The claim is made under the same lock that found the slot; otherwise two new frames
        // could arrive in between and the second overwrite it. While slot 1 is copied and slot 2
        // is ready, the next frame goes to slot 0.
        handle->readingIndex = index;
    }
    const FrameSlot& slot = handle->slots[index];
    pixels.assign(slot.pixels.begin(), slot.pixels.end());
    width = slot.width;
    height = slot.height;
    sequence = slot.sequence;
    handle->lastReadSequence = sequence;
    return true;
}

} // namespace Platform
