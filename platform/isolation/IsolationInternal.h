#pragma once
// Internals of isolated instances that tests reach.
#include <cstdint>

namespace Platform {

// The shortest wait for a block's answer, for every isolated instance of the
// process (500 us unless set). A test that compares output sample by sample
// raises it so that a loaded machine cannot make a block late.
void SetIsolatedBlockDeadlineFloor(int64_t nanoseconds);

} // namespace Platform
