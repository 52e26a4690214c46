#include "platform/os/guard/CrashGuard.h"

#include <pthread.h>
#include <ucontext.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace Platform::os {

namespace {

// The innermost guarded call's resume point on this thread; null outside any.
thread_local sigjmp_buf* gPluginCallJmpBuf = nullptr;

// The handler must also work when the plug-in overflowed its stack: each
// guarded thread gets an alternate signal stack on its first guarded call,
// released when the thread ends.
struct AltStack {
    void* memory = nullptr;
    bool checked = false; // looked once: ours, or one someone else set
    ~AltStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        std::free(memory);
    }
    void Ensure() {
        if (checked) return;
        checked = true;
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return; // someone set one
        const size_t size = 64 * 1024;
        memory = std::malloc(size);
        if (!memory) return;
        stack_t st{};
        st.ss_sp = memory;
        st.ss_size = size;
        if (sigaltstack(&st, nullptr) != 0) {
            std::free(memory);
            memory = nullptr;
            checked = false; // try again on the next call
        }
    }
};
thread_local AltStack tAltStack;
// Trivially destructible, so looking at it costs no thread-exit registration
// check; true once tAltStack was looked at on this thread.
thread_local bool tAltStackChecked = false;

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL};
struct sigaction gPrevious[3]; // what handled each signal before the guard

void PluginCallCrashHandler(int sig, siginfo_t* info, void* context) {
    if (sigjmp_buf* resume = gPluginCallJmpBuf) {
        gPluginCallJmpBuf = nullptr; // the call resumed restores its outer one
        // The resume point does not save the signal mask (that would be a
        // system call on every guarded call); the mask the thread had when it
        // crashed is put back here instead, so the signal is not left blocked
        // by this handler and the next crash on this thread is caught again.
        if (context) pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(context)->uc_sigmask, nullptr);
        siglongjmp(*resume, 1);
    }
    // Not inside a guarded call: the application's own handler (a crash
    // reporter, a sanitizer) handles it as if the guard were not there.
    for (size_t i = 0; i < std::size(kGuardedSignals); ++i) {
        if (kGuardedSignals[i] != sig) continue;
        const struct sigaction& previous = gPrevious[i];
        if (previous.sa_flags & SA_SIGINFO) {
            if (previous.sa_sigaction) {
                previous.sa_sigaction(sig, info, context);
                return;
            }
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
            previous.sa_handler(sig);
            return;
        }
    }
    // Nobody had one: die of the signal, as without the guard.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

} // namespace

namespace {
// Set once the handler is in place: guarded calls on the audio thread look
// at this flag instead of going through call_once every block.
std::atomic<bool> gHandlerInstalled{false};
} // namespace

void InstallCrashGuardHandlerOnce() {
    if (gHandlerInstalled.load(std::memory_order_acquire)) return;
    static std::once_flag sOnce;
    std::call_once(sOnce, [] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = PluginCallCrashHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
        for (size_t i = 0; i < std::size(kGuardedSignals); ++i)
            sigaction(kGuardedSignals[i], &sa, &gPrevious[i]);
        gHandlerInstalled.store(true, std::memory_order_release);
    });
}

bool RunWithCrashGuard(void (*fn)(void*), void* context) {
    if (!gHandlerInstalled.load(std::memory_order_acquire)) InstallCrashGuardHandlerOnce();
    if (!tAltStackChecked) {
        tAltStack.Ensure();
        tAltStackChecked = tAltStack.checked;
    }
    // An inner guarded call must hand the thread back to the outer one.
    sigjmp_buf* const outerBuf = gPluginCallJmpBuf;
    sigjmp_buf resume;
    gPluginCallJmpBuf = &resume;
    if (sigsetjmp(resume, 0) == 0) {
        // An exception thrown out of plug-in code must not leave this thread
        // pointing at a resume point whose frame is gone.
        bool returned = true;
        try {
            fn(context);
        } catch (...) {
            returned = false;
        }
        gPluginCallJmpBuf = outerBuf;
        return returned;
    }
    gPluginCallJmpBuf = outerBuf;
    return false;
}

} // namespace Platform::os
