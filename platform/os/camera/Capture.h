#pragma once
// The capture service: cameras listed from every backend of one table (V4L2,
// then the virtual camera when it is enabled), and capture sessions that
// deliver each frame as 32-bit BGRA rows, top row first, on a serial queue
// the caller names. Late frames are discarded: when the delegate is still
// busy with the frames before, a new one is dropped rather than queued.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os {

class SerialQueue;

// Frame sizes of the presets: P1080, P720 and P480 are those exact sizes;
// High is the largest size of at most 1920 x 1080 pixels; Photo is the
// largest size the device offers.
enum class CapturePreset { P1080, P720, P480, High, Photo };

struct CaptureFrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const CaptureFrameSize&) const = default;
};

struct CaptureFormatInfo {
    std::string pixelFormat; // "YUYV", "UYVY", "NV12", "NM12", "YU12", "RGB3", "BGR3", "MJPG", "BGRA"
    std::vector<CaptureFrameSize> sizes;
};

struct CaptureDeviceInfo {
    std::string uniqueId; // "<backend>:...", stable across replugging and node renumbering
    std::string name;
    std::string backend;  // "v4l2", "virtual"
    bool isDefault = false;
    std::vector<CaptureFormatInfo> formats; // only formats the service converts
};

// Every camera of every enabled backend, backends in table order; the first
// is the default.
std::vector<CaptureDeviceInfo> CaptureListDevices();

// Whether this user may use the cameras. The values are the API's integers.
enum class CaptureAuthorization { Authorized = 0, Denied = 1, Restricted = 2, NotDetermined = 3 };

// Linux asks no permission: Denied when cameras exist but the file
// permissions let this user open none of them (see CaptureAccessHint), else
// Authorized, unless the virtual camera scripts another answer.
CaptureAuthorization CaptureAuthorizationStatus();
// What the user can do when cameras exist but none may be opened (naming the
// device and its group); empty when nothing is denied.
std::string CaptureAccessHint();
// Asks for access without waiting for the answer.
void CaptureRequestAccess();

// Frame delegate: BGRA rows of `bytesPerRow` bytes, top row first. Runs on
// the session's queue.
using CaptureFrameProc = void (*)(const uint8_t* bgra, int width, int height, size_t bytesPerRow, void* context);

struct CaptureSession;

struct CaptureStats {
    uint64_t delivered = 0; // frames handed to the delegate
    uint64_t late = 0;      // dropped because the delegate was still busy
    uint64_t refused = 0;   // dropped because the driver handed back something unusable
};

// Opens the device input of an enumerated camera (an id is never taken as a
// path). Null on failure with the system's description in `error`, which may
// be empty when the system gave none.
CaptureSession* CaptureSessionCreate(const std::string& uniqueId, std::string& error);
// Checks that the device offers a format the service converts.
bool CaptureSessionAddInput(CaptureSession* session);
// Checks that the device can stream frames to us.
bool CaptureSessionAddOutput(CaptureSession* session);
bool CaptureSessionSupportsPreset(CaptureSession* session, CapturePreset preset);
// Records the preset; a running session is restarted at the new size.
// False when the device does not offer it.
bool CaptureSessionSetPreset(CaptureSession* session, CapturePreset preset);
// The frame rate to stream at, 0 for the highest the camera offers at the
// streamed size (the default); the nearest lower rate the camera offers is
// taken, or its lowest. A running session is restarted. False for null,
// negative, non-finite or absurd rates.
bool CaptureSessionSetFrameRate(CaptureSession* session, double framesPerSecond);
// The rate the camera streams at, 0 when it does not say or is not streaming.
double CaptureSessionFrameRate(CaptureSession* session);
// Registers (or, with a null proc, unregisters) the frame delegate. Frames
// in flight on the queue still finish; drain the queue to wait for them.
void CaptureSessionSetDelegate(CaptureSession* session, CaptureFrameProc proc, void* context, SerialQueue* queue);
bool CaptureSessionStart(CaptureSession* session, std::string& error);
void CaptureSessionStop(CaptureSession* session);
// False once stopped or when the device went away while streaming.
bool CaptureSessionIsRunning(CaptureSession* session);
// Why a session stopped by itself (the system's message, such as "No such
// device"); empty while it runs or when it was stopped by the caller.
std::string CaptureSessionStopReason(CaptureSession* session);
// The size the device streams at, {0, 0} before the first start.
CaptureFrameSize CaptureSessionFrameSize(CaptureSession* session);
CaptureStats CaptureSessionStatistics(CaptureSession* session);
// Stops, waits for queued deliveries and frees. Null is ignored.
void CaptureSessionDestroy(CaptureSession* session);

// ---- Virtual camera (tests, and a camera a person can see without one) ----

// Adds a camera and enables the virtual backend; returns its unique id
// ("virtual:<n>"). With `pattern`, an open session produces a moving test
// picture at 30 frames per second; without, frames come from VirtualCameraPush.
std::string VirtualCameraAdd(const std::string& name,
                             const std::vector<CaptureFrameSize>& sizes = {{1920, 1080}, {1280, 720}, {640, 480}},
                             bool pattern = false);
// Removes every virtual camera and disables the backend (open sessions end).
void VirtualCameraRemoveAll();
// Hands one BGRA frame to the running session of camera `uniqueId`. False
// when no session runs on it or the frame was dropped (late or refused).
bool VirtualCameraPush(const std::string& uniqueId, const uint8_t* bgra, int width, int height, size_t bytesPerRow);
// Waits until every frame pushed so far has been through the delegate.
void VirtualCameraSync(const std::string& uniqueId);
// The size the camera's open session streams at, {0, 0} when none runs.
CaptureFrameSize VirtualCameraStreamSize(const std::string& uniqueId);
// The device went away: its session stops as a disconnected camera does.
void VirtualCameraDisconnect(const std::string& uniqueId);

enum class VirtualCameraFailure { None, InputWithError, InputWithoutError, AddInput, AddOutput, Start };
// The next session created on a virtual camera fails at that step.
void VirtualCameraFailNext(VirtualCameraFailure failure);
// Scripts the permission answer (see CaptureAuthorizationStatus) and counts
// requests for access; -1 restores the Linux answer (always authorized).
void VirtualCameraSetAuthorization(int status);
int VirtualCameraAccessRequests();
// Open virtual sessions (running or not).
int VirtualCameraOpenSessions();

} // namespace Platform::os
