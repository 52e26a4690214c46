#pragma once
// A fixture that leaves no virtual camera, scripted answer or open session
// behind.
#include "platform/os/camera/Capture.h"

#include <gtest/gtest.h>

namespace Platform::test {

class CameraEnvironment : public ::testing::Test {
protected:
    void TearDown() override {
        os::VirtualCameraRemoveAll();
        os::VirtualCameraSetAuthorization(-1);
        os::VirtualCameraFailNext(os::VirtualCameraFailure::None);
    }
};

} // namespace Platform::test
