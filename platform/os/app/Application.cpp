/*
 * Holds process-wide application state in two independent atomics: an existence flag, raised once
 * and never lowered, and the activation policy.
 */
#include "platform/os/app/Application.h"

#include <atomic>
#include <mutex>

namespace Platform::os {

namespace {
std::once_flag sAppOnce;
std::atomic<bool> sAppExists{false};
std::atomic<ActivationPolicy> sPolicy{ActivationPolicy::Regular};
} // namespace

void EnsureSharedApplication() {
    std::call_once(sAppOnce, [] { sAppExists.store(true); });
}

bool SharedApplicationExists() { return sAppExists.load(); }

void SetActivationPolicy(ActivationPolicy policy) {
    EnsureSharedApplication();
    sPolicy.store(policy);
}

// Reads Regular until a policy is set, and does not create the application.
ActivationPolicy GetActivationPolicy() { return sPolicy.load(); }

} // namespace Platform::os
