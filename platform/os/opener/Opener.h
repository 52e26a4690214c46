#pragma once
// Handing a link or file to the desktop's default application.
#include <string>

namespace Platform::os {

// Starts the desktop's opener ("xdg-open", looked up on PATH) with `target`
// as its single argument, without a shell, and returns at once; the child is
// reaped in the background. False when it could not be started.
bool OpenWithDesktopHandler(const std::string& target);

} // namespace Platform::os
