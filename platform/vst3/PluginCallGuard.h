#pragma once
// Plug-in calls that are known to crash badly written plug-ins (editor views,
// state) run under a signal guard: a fatal signal inside abandons the call,
// prints one line naming the plug-in and the call, and the caller disables the
// affected feature of that instance. Rendering, parameter and MIDI calls are
// not guarded.
#include <type_traits>

namespace Platform {

struct PluginHandle;

// Installs the guard's signal handler the first time it runs (thread-safe).
void InstallPluginCallCrashHandlerOnce();

// Runs fn(context) under the guard; false when a crash abandoned it. `label`
// names the plug-in method, `handle` (may be null) the instance.
bool RunPluginCallGuardedFn(const char* label, PluginHandle* handle, void (*fn)(void*), void* context);

// The same for a callable taking nothing and returning nothing. The callable
// must not own objects with destructors: a crash skips them.
template <class Call>
bool RunPluginCallGuarded(const char* label, PluginHandle* handle, Call&& call) {
    using Fn = std::remove_reference_t<Call>;
    return RunPluginCallGuardedFn(
        label, handle, [](void* c) { (*static_cast<Fn*>(c))(); }, const_cast<void*>(static_cast<const void*>(&call)));
}

} // namespace Platform
