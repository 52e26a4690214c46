#pragma once
// The process-wide application object. Plug-in code may expect one to exist
// before it runs; headless processes mark it "prohibited" so that the window
// layer never opens a display for them.
namespace Platform::os {

enum class ActivationPolicy { Regular, Accessory, Prohibited };

// Creates the shared application object on first call; thread-safe.
void EnsureSharedApplication();
bool SharedApplicationExists();
void SetActivationPolicy(ActivationPolicy policy);
ActivationPolicy GetActivationPolicy();

} // namespace Platform::os
