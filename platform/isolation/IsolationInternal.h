#pragma once
// Internals of isolated instances that tests reach.
#include <cstdint>

namespace Platform {

struct PluginHandle;

// The shortest wait for a block's answer, for every isolated instance of the
// process (500 us unless set). A test that compares output sample by sample
// raises it so that a loaded machine cannot make a block late.
void SetIsolatedBlockDeadlineFloor(int64_t nanoseconds);

// The content view (an X window id) of the application's window that shows
// the instance's editor, with the host's editor window inside; 0 when none.
unsigned long IsolatedEditorContentView(PluginHandle* handle);

} // namespace Platform
