#pragma once
// Camera capture: list the cameras, open one at a chosen resolution and pull
// its newest frame from the render loop as tightly packed RGBA, bottom row
// first, optionally mirrored left to right.
//
// Frames arrive on the handle's own serial queue and pass to the reader
// through three slots, so neither side waits for the other; each frame is
// handed out at most once. One thread reads a handle (the render loop).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

struct CameraDeviceInfo {
    std::string uniqueId; // the value to pass to CameraOpen
    std::string name;
    bool isDefault = false;
};

enum class CameraResolution : int {
    Auto = 0,  // straight to the fallback
    P1080 = 1, // 1920 x 1080
    P720 = 2,  // 1280 x 720
    P480 = 3,  // 640 x 480
};

struct CameraHandle;

std::vector<CameraDeviceInfo> CameraListDevices();

// 0 authorized, 1 denied, 2 restricted, 3 not determined yet.
int CameraAuthorizationStatus();

// ---- Inspection: what a camera picker or a diagnostic shows ----------------

struct CameraFormatDetails {
    std::string pixelFormat; // the device's own code: "YUYV", "MJPG", "NV12", ...
    std::vector<std::pair<int, int>> sizes; // width, height
};

struct CameraDeviceDetails {
    std::string uniqueId;
    std::string name;
    std::string backend; // "v4l2", "virtual"
    bool isDefault = false;
    std::vector<CameraFormatDetails> formats; // only formats the layer converts
};

std::vector<CameraDeviceDetails> CameraListDeviceDetails();
// What the user can do when cameras exist but none may be opened (naming the
// device and its group); empty when nothing is denied.
std::string CameraAccessHint();
// Adds a camera that shows a moving test picture (1920 x 1080, 1280 x 720,
// 640 x 480 at 30 frames per second) and lists it from now on; its unique id.
std::string CameraAddTestPatternDevice(const std::string& name);

// Opens the camera with `deviceId` (the default camera when the id is empty
// or matches no camera) and starts capture. Null with `error` on failure.
CameraHandle* CameraOpen(const std::string& deviceId, CameraResolution resolution, bool mirror, std::string& error);
void CameraClose(CameraHandle* handle);
bool CameraIsRunning(CameraHandle* handle);
void CameraSetMirror(CameraHandle* handle, bool mirror);
void CameraSetResolution(CameraHandle* handle, CameraResolution resolution);
// Frames per second to capture at: 0 (the default) for the highest rate the
// camera offers at its current size, else the nearest lower rate it offers
// (its lowest when all are higher). A running capture restarts. False for a
// null handle, a negative, non-finite or absurd rate, or a camera that could
// not restart.
bool CameraSetFrameRate(CameraHandle* handle, double framesPerSecond);
// The rate the camera streams at; 0 when it does not say.
double CameraFrameRate(CameraHandle* handle);
// Why a camera stopped running by itself (the system's message, for example
// when the device was unplugged or its driver failed); empty while it runs.
std::string CameraStopReason(CameraHandle* handle);

// True only when a frame newer than the last one returned is available;
// `pixels` then holds width * height * 4 bytes (its capacity is reused).
bool CameraReadFrame(CameraHandle* handle, std::vector<uint8_t>& pixels, int& width, int& height, uint64_t& sequence);

} // namespace Platform
