// The virtual camera: cameras that exist only while enabled, fed by
// VirtualCameraPush or by a test-picture thread, with scripted failures and
// permission answers.
#include "platform/os/camera/CaptureDriver.h"
#include "platform/os/queue/Thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace Platform::os {
namespace {

struct VirtualSpec {
    std::string id;
    std::string name;
    std::vector<CaptureFrameSize> sizes;
    bool pattern = false;
};

class VirtualDevice;

// Lock order: gVirtual.mutex, then a device's mutex.
struct VirtualState {
    // Guards the other fields of this struct; the functions below take it even for a single read.
    std::mutex mutex;
    bool enabled = false;
    // Counts up and is not reset by VirtualCameraRemoveAll, so ids are not reused: after
    // "virtual:0" and "virtual:1" are removed, the next camera is "virtual:2".
    int nextId = 0;
    std::vector<VirtualSpec> cameras;
    // The pointers do not own. One camera may be opened several times, hence the multimap. Open
    // enters a device and the device's destructor takes it out, so a pointer found here under the
    // mutex is still usable.
    std::multimap<std::string, VirtualDevice*> open; // by camera id
    VirtualCameraFailure failNext = VirtualCameraFailure::None;
    int authorization = -1;
    int accessRequests = 0;
};
VirtualState gVirtual;

class VirtualDevice final : public CaptureDevice {
public:
    VirtualDevice(VirtualSpec spec, VirtualCameraFailure failure) : spec_(std::move(spec)), failure_(failure) {}

    // The picture thread is joined before gVirtual.mutex is taken, so other callers are not held
    // up by that wait. Erasing the entry under the mutex then waits for a VirtualCameraPush or
    // VirtualCameraSync that is still using this device.
    ~VirtualDevice() override {
        Stop();
        std::lock_guard<std::mutex> lock(gVirtual.mutex);
        // Searched by pointer, because other sessions of the same camera share the key.
        for (auto it = gVirtual.open.begin(); it != gVirtual.open.end(); ++it)
            if (it->second == this) {
                gVirtual.open.erase(it);
                break;
            }
    }

    // A scripted AddInput failure shows itself as a camera that offers no sizes.
    std::vector<CaptureFrameSize> Sizes() override {
        if (failure_ == VirtualCameraFailure::AddInput) return {};
        return spec_.sizes;
    }

    bool CanStream() override { return failure_ != VirtualCameraFailure::AddOutput; }

    // The scripted failure stays with the device, so a repeated Start fails again, before anything
    // has changed. The sink is kept by address and must live until Stop or Disconnect has
    // returned.
    bool Start(CaptureFrameSize size, CaptureSink& sink, std::string& error) override {
        if (failure_ == VirtualCameraFailure::Start) {
            error = "the virtual camera refused to start";
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set before the picture thread starts, so that its first Push finds a sink and a
            // size.
            sink_ = &sink;
            size_ = size;
            running_ = true;
        }
        if (spec_.pattern) {
            // A camera that was disconnected may still have its picture thread.
            stopPattern_ = true;
            // Joined without mutex_ held, because the thread takes that mutex to read size_ and to
            // push. The flag is cleared only after the join; cleared earlier, the old thread could
            // miss the request and run on.
            if (pattern_.Joinable()) pattern_.Join();
            stopPattern_ = false;
            pattern_ = Thread("mv-vcam-pattern", [this] { RunPattern(); });
        }
        return true;
    }

    void Stop() override {
        stopPattern_ = true;
        if (pattern_.Joinable()) pattern_.Join();
        Disconnect();
    }

    bool Running() override { return running_; }

    // Ends delivery the way a camera that went away does.
    void Disconnect() {
        // Push holds this mutex until it has published, so once Disconnect returns no Push is
        // still using the old sink. The picture thread is not stopped here: it goes on drawing,
        // and its frames are dropped for lack of a sink.
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = nullptr;
        running_ = false;
    }

    bool Push(const uint8_t* bgra, int width, int height, size_t bytesPerRow) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!sink_) return false;
        // A source row must hold `width` whole pixels: for width 640 a stride of 2560 gives 640
        // and passes, while 2559 gives 639 and is refused.
        if (!bgra || width <= 0 || height <= 0 || bytesPerRow / 4 < size_t(width)) {
            sink_->Refused();
            return false;
        }
        CaptureBuffer* buffer = sink_->Acquire(width, height);
        if (!buffer) return false;
        const size_t row = size_t(width) * 4;
        // Source rows may be padded, buffer rows are tight: with width 640 and a stride of 2816,
        // row 1 is read at byte 2816 and written at byte 2560.
        for (int y = 0; y < height; ++y) std::memcpy(&buffer->bgra[y * row], bgra + y * bytesPerRow, row);
        sink_->Publish(buffer);
        return true;
    }

    // Waits with mutex_ held, so Push, Start and Disconnect on this device block until the sink
    // returns.
    void Sync() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sink_) sink_->WaitForDeliveries();
    }

    // Gives the size passed to Start, not that of the last pushed frame, and an empty size once
    // the sink is gone.
    CaptureFrameSize StreamSize() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sink_ ? size_ : CaptureFrameSize{};
    }

private:
    // A picture a person recognises as moving: colour bars drifting sideways
    // over a vertical gradient.
    void RunPattern() {
        static constexpr uint8_t kBars[7][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                                {255, 0, 255},   {0, 0, 255},   {255, 0, 0}}; // B, G, R
        std::vector<uint8_t> frame;
        for (int t = 0; !stopPattern_; ++t) {
            CaptureFrameSize size;
            {
                // Start stores a new size_ while an older picture thread may still be running,
                // hence the lock. It is released before drawing because Push takes the same mutex,
                // which is not recursive.
                std::lock_guard<std::mutex> lock(mutex_);
                size = size_;
            }
            frame.resize(size_t(size.width) * size.height * 4);
            for (int y = 0; y < size.height; ++y) {
                // Runs from 64 in the top row to 255 in the bottom one; for height 480, row 240
                // gets 64 + 95 = 159. The max keeps a picture one row high from dividing by zero.
                const int shade = 64 + 191 * y / std::max(1, size.height - 1);
                uint8_t* row = &frame[size_t(y) * size.width * 4];
                for (int x = 0; x < size.width; ++x) {
                    // Gives a bar index from 0 to 6: for width 640 at t = 0, x = 100 gives 700 /
                    // 640 = 1 and x = 639 gives 6. Each frame shifts the bars 8 pixels to the
                    // left, so this width repeats after 80 frames.
                    const int bar = ((x + t * 8) % size.width) * 7 / size.width;
                    for (int c = 0; c < 3; ++c) row[x * 4 + c] = uint8_t(kBars[bar][c] * shade / 255);
                    row[x * 4 + 3] = 255;
                }
            }
            Push(frame.data(), size.width, size.height, size_t(size.width) * 4);
            // The pause comes on top of the drawing time, so the rate stays a little under 30
            // frames a second. Stop may have to wait for it to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    }

    VirtualSpec spec_;
    VirtualCameraFailure failure_;
    std::mutex mutex_;
    CaptureSink* sink_ = nullptr;
    CaptureFrameSize size_;
    // Atomic so that Running can read it without mutex_.
    std::atomic<bool> running_{false};
    std::atomic<bool> stopPattern_{false};
    Thread pattern_;
};

class VirtualBackend final : public CaptureBackend {
public:
    std::vector<CaptureDeviceInfo> Devices() override {
        std::lock_guard<std::mutex> lock(gVirtual.mutex);
        std::vector<CaptureDeviceInfo> list;
        for (const VirtualSpec& c : gVirtual.cameras) {
            CaptureDeviceInfo info;
            info.uniqueId = c.id;
            info.name = c.name;
            info.formats.push_back({"BGRA", c.sizes});
            list.push_back(std::move(info));
        }
        return list;
    }

    std::unique_ptr<CaptureDevice> Open(const std::string& uniqueId, std::string& error) override {
        std::lock_guard<std::mutex> lock(gVirtual.mutex);
        // Taken and reset before the id is looked up, so an attempt to open an unknown id uses up
        // the scripted failure too.
        const VirtualCameraFailure failure = std::exchange(gVirtual.failNext, VirtualCameraFailure::None);
        if (failure == VirtualCameraFailure::InputWithError) {
            error = "The virtual camera is in use by another application";
            return nullptr;
        }
        if (failure == VirtualCameraFailure::InputWithoutError) {
            // The caller gets null together with an empty message, even if `error` held text
            // before.
            error.clear();
            return nullptr;
        }
        for (const VirtualSpec& c : gVirtual.cameras)
            if (c.id == uniqueId) {
                // The remaining failures travel with the device and show up later in Sizes,
                // CanStream or Start.
                auto device = std::make_unique<VirtualDevice>(c, failure);
                gVirtual.open.emplace(uniqueId, device.get());
                return device;
            }
        error = "No camera device found";
        return nullptr;
    }
};

} // namespace

// Gives null until VirtualCameraAdd has enabled the virtual cameras. The backend has no state of
// its own, so one made earlier sees later additions and removals.
std::unique_ptr<CaptureBackend> MakeVirtualBackend() {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    if (!gVirtual.enabled) return nullptr;
    return std::make_unique<VirtualBackend>();
}

int VirtualCameraScriptedAuthorization() {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    return gVirtual.authorization;
}

void VirtualCameraNoteAccessRequest() {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    ++gVirtual.accessRequests;
}

std::string VirtualCameraAdd(const std::string& name, const std::vector<CaptureFrameSize>& sizes, bool pattern) {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    gVirtual.enabled = true;
    VirtualSpec spec{"virtual:" + std::to_string(gVirtual.nextId++), name, sizes, pattern};
    gVirtual.cameras.push_back(spec);
    return spec.id;
}

void VirtualCameraRemoveAll() {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    // The entries stay in `open` until their owners destroy the devices, so
    // VirtualCameraOpenSessions still counts them. A pending failure, the authorization and the
    // request count are kept as well.
    for (auto& [id, device] : gVirtual.open) device->Disconnect();
    gVirtual.cameras.clear();
    gVirtual.enabled = false;
}

bool VirtualCameraPush(const std::string& uniqueId, const uint8_t* bgra, int width, int height, size_t bytesPerRow) {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    bool pushed = false;
    auto [first, last] = gVirtual.open.equal_range(uniqueId);
    // Push stands on the left of || so that it runs for each session; the other way round, the
    // first success would skip the rest. The result is true if at least one session took the
    // frame.
    for (auto it = first; it != last; ++it) pushed = it->second->Push(bgra, width, height, bytesPerRow) || pushed;
    return pushed;
}

void VirtualCameraSync(const std::string& uniqueId) {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    auto [first, last] = gVirtual.open.equal_range(uniqueId);
    for (auto it = first; it != last; ++it) it->second->Sync();
}

CaptureFrameSize VirtualCameraStreamSize(const std::string& uniqueId) {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    auto [first, last] = gVirtual.open.equal_range(uniqueId);
    // Sessions without a sink are passed over; the first one that is streaming decides the answer.
    for (auto it = first; it != last; ++it)
        if (CaptureFrameSize s = it->second->StreamSize(); s.width > 0) return s;
    return {};
}

// The camera stays listed, so it can be opened again, and a disconnected device can be started
// again.
void VirtualCameraDisconnect(const std::string& uniqueId) {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    auto [first, last] = gVirtual.open.equal_range(uniqueId);
    for (auto it = first; it != last; ++it) it->second->Disconnect();
}

void VirtualCameraFailNext(VirtualCameraFailure failure) {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    gVirtual.failNext = failure;
}

void VirtualCameraSetAuthorization(int status) {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    gVirtual.authorization = status;
}

int VirtualCameraAccessRequests() {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    return gVirtual.accessRequests;
}

// Counts devices that exist, whether or not they are running.
int VirtualCameraOpenSessions() {
    std::lock_guard<std::mutex> lock(gVirtual.mutex);
    return int(gVirtual.open.size());
}

} // namespace Platform::os
