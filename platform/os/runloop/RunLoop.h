#pragma once
// The main thread's run loop: one pass handles at most one pending source
// among the window-system connection, the main queue, the file descriptors
// plug-ins registered and their timers. Everything runs on the main thread.
namespace Platform::os {

using RunLoopCallback = void (*)(void* context);

// Calls `callback(context)` whenever `fd` is readable (or has an error).
// Returns an id for removal, or 0.
int RunLoopAddFd(int fd, RunLoopCallback callback, void* context);
void RunLoopRemoveFd(int id);

// Calls `callback(context)` every `intervalMs` milliseconds (at least 1).
int RunLoopAddTimer(int intervalMs, RunLoopCallback callback, void* context);
void RunLoopRemoveTimer(int id);

// One pass with a zero time-out: handles one pending source and returns true,
// or returns false at once when nothing is pending.
bool RunLoopPassOnce();

} // namespace Platform::os
