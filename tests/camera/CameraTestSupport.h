#pragma once
// A fixture that stands a scripted V4L2 driver (with no cameras unless a
// test adds some) in for the kernel, and leaves no virtual camera, scripted
// answer or open session behind.
#include "platform/os/camera/Capture.h"
#include "tests/camera/FakeV4l2.h"

#include <gtest/gtest.h>

namespace Platform::test {

class CameraEnvironment : public ::testing::Test {
protected:
    void TearDown() override {
        os::VirtualCameraRemoveAll();
        os::VirtualCameraSetAuthorization(-1);
        os::VirtualCameraFailNext(os::VirtualCameraFailure::None);
    }
    FakeV4l2 v4l2_;
};

} // namespace Platform::test
