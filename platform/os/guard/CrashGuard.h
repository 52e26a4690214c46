#pragma once
// Running plug-in code that is known to crash so that a fatal signal
// (SIGSEGV, SIGBUS, SIGILL) inside it abandons the call instead of ending the
// process. Per thread: a crash on a thread that is not inside a guarded call
// still ends the process as it would have without the guard.
namespace Platform::os {

// Installs the signal handler the first time it runs in the process (thread-safe).
void InstallCrashGuardHandlerOnce();

// Runs fn(context) under the guard. True when it returned normally, false
// when a fatal signal abandoned it or an exception left it. Calls may nest on
// one thread: each keeps its own resume point, and the outer one is restored
// when the inner returns.
bool RunWithCrashGuard(void (*fn)(void*), void* context);

} // namespace Platform::os
