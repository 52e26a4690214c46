#pragma once
// What every capture backend implements, and what a backend hands its
// frames to. Backends come from one table (CaptureService.cpp).
#include "platform/os/camera/Capture.h"

#include <memory>

namespace Platform::os {

// Larger frames are refused: no camera produces them, and a driver that
// claims one is broken.
constexpr int kCaptureMaxDimension = 16384;
// Rates above this are no camera's.
constexpr double kCaptureMaxFrameRate = 1000;

struct CaptureBuffer {
    std::vector<uint8_t> bgra; // width * 4 bytes per row, top row first
    int width = 0;
    int height = 0;
};

// The session side of a running device.
class CaptureSink {
public:
    // A buffer for one width x height frame, or null when the frame must be
    // dropped (too large, or every buffer still waits for the delegate);
    // the drop is counted.
    virtual CaptureBuffer* Acquire(int width, int height) = 0;
    // Hands a filled buffer to the delegate on the queue.
    virtual void Publish(CaptureBuffer* buffer) = 0;
    // Gives back a buffer that could not be filled.
    virtual void Discard(CaptureBuffer* buffer) = 0;
    // Counts a frame the driver handed back unusable.
    virtual void Refused() = 0;
    // Waits until every published frame has been through the delegate.
    virtual void WaitForDeliveries() = 0;

protected:
    ~CaptureSink() = default;
};

// One opened device input.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // Frame sizes of the formats the service converts, in device order.
    virtual std::vector<CaptureFrameSize> Sizes() = 0;
    virtual bool CanStream() = 0;
    // Starts streaming at `size` (one of Sizes()); frames go to `sink` from
    // the backend's own thread until Stop.
    virtual bool Start(CaptureFrameSize size, CaptureSink& sink, std::string& error) = 0;
    // No sink call runs once this returns.
    virtual void Stop() = 0;
    virtual bool Running() = 0;
    // The rate the next Start asks for; 0 for the highest the device offers.
    virtual void SetFrameRate(double framesPerSecond) { (void)framesPerSecond; }
    // The rate the device took at the last Start, 0 when it does not say.
    virtual double FrameRate() { return 0; }
    // Why streaming ended by itself (the system's message), empty otherwise.
    virtual std::string StopReason() { return {}; }
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    virtual std::vector<CaptureDeviceInfo> Devices() = 0;
    // `uniqueId` is one of Devices(); null with the system's reason otherwise.
    virtual std::unique_ptr<CaptureDevice> Open(const std::string& uniqueId, std::string& error) = 0;
    // A hint for the user when this backend has devices but the user may
    // open none of them; empty otherwise.
    virtual std::string AccessDenied() { return {}; }
};

// Null when the backend cannot serve on this machine (the virtual camera
// while it is not enabled).
std::unique_ptr<CaptureBackend> MakeV4l2Backend();
std::unique_ptr<CaptureBackend> MakeVirtualBackend();

// Scripted permission of the virtual camera, -1 when none is scripted.
int VirtualCameraScriptedAuthorization();
void VirtualCameraNoteAccessRequest();

} // namespace Platform::os
