#include "platform/os/camera/CaptureDriver.h"
namespace Platform::os {
std::unique_ptr<CaptureBackend> MakeV4l2Backend() { return nullptr; }
}
