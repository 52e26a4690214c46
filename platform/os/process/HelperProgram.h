#pragma once
// Where the layer finds the small programs it runs in child processes.
#include <string>

namespace Platform::os {

// Where the package the application was built against is installed (the
// installed headers note it when the application starts). `prefix` must stay
// valid (it is not copied); relative paths are ignored.
void NoteHelperPackagePrefix(const char* prefix);

// The first copy of the helper program `name` that exists: beside the running
// executable, in its "../Helpers" folder, at the absolute path in the
// environment variable `environmentVariable`, in "<prefix>/libexec/morvanta/"
// of the installation the library was loaded from, in the same folder of the
// package the application was built against, then at `installedPath` (the
// install location the library was built for; may be null). Empty when there
// is none.
std::string FindHelperProgram(const std::string& name, const char* environmentVariable, const char* installedPath);

} // namespace Platform::os
