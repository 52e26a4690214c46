// What a camera picker or a diagnostic shows of the cameras.
#include "platform/camera/Camera.h"
#include "platform/os/camera/Capture.h"

namespace Platform {

// Copies the system layer's listing into the public types, so callers need not include its header.
// The result is a snapshot: cameras plugged in later appear only in a new call. With no cameras it
// is empty.
std::vector<CameraDeviceDetails> CameraListDeviceDetails() {
    std::vector<CameraDeviceDetails> out;
    for (const os::CaptureDeviceInfo& device : os::CaptureListDevices()) {
        CameraDeviceDetails d;
        d.uniqueId = device.uniqueId;
        d.name = device.name;
        d.backend = device.backend;
        d.isDefault = device.isDefault;
        for (const os::CaptureFormatInfo& format : device.formats) {
            CameraFormatDetails f;
            f.pixelFormat = format.pixelFormat;
            for (const os::CaptureFrameSize& size : format.sizes) f.sizes.emplace_back(size.width, size.height);
            d.formats.push_back(std::move(f));
        }
        out.push_back(std::move(d));
    }
    return out;
}

// The same hint CameraOpen adds to its error when access is denied.
std::string CameraAccessHint() { return os::CaptureAccessHint(); }

// An empty name is replaced, so the picker has something to show.
std::string CameraAddTestPatternDevice(const std::string& name) {
    return os::VirtualCameraAdd(name.empty() ? std::string("Virtual Camera") : name,
                                {{1920, 1080}, {1280, 720}, {640, 480}}, true);
}

} // namespace Platform
