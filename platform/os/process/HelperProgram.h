#pragma once
// Where the layer finds the small programs it runs in child processes.
#include <string>

namespace Platform::os {

// The first copy of the helper program `name` that exists: beside the running
// executable, in its "../Helpers" folder, at the absolute path in the
// environment variable `environmentVariable`, in "<prefix>/libexec/morvanta/"
// of the installation the library was loaded from, then at `installedPath`
// (the install location the library was built for; may be null). Empty when
// there is none.
std::string FindHelperProgram(const std::string& name, const char* environmentVariable, const char* installedPath);

} // namespace Platform::os
