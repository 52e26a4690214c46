#include "platform/os/process/HelperProgram.h"

#include "platform/os/files/Files.h"
#include "platform/os/module/Module.h"

#include <atomic>
#include <cstdlib>

namespace Platform::os {

namespace {
// Constant-initialised: an application's own start-up code may note it before
// the library's static objects exist.
std::atomic<const char*> sPackagePrefix{nullptr};
} // namespace

void NoteHelperPackagePrefix(const char* prefix) {
    if (prefix && prefix[0] == '/') sPackagePrefix.store(prefix);
}

std::string FindHelperProgram(const std::string& name, const char* environmentVariable, const char* installedPath) {
    // Inside the application's own folders first, so that an application
    // ships the helpers it was tested with.
    const std::string exe = ExecutablePath();
    if (!exe.empty()) {
        const std::string dir = ParentFolder(exe);
        const std::string beside = JoinPath(dir, name);
        if (PathExists(beside)) return beside;
        const std::string helpers = JoinPath(JoinPath(ParentFolder(dir), "Helpers"), name);
        if (PathExists(helpers)) return helpers;
    }
    // Packagers and tests name the program explicitly.
    if (environmentVariable) {
        const char* env = std::getenv(environmentVariable);
        if (env && env[0] == '/' && PathExists(env)) return env;
    }
    // The copy installed with the library: first relative to where the
    // library (or the program it is linked into) was loaded from, so that a
    // moved installation still finds its own helpers, then the install
    // location this library was built for.
    const std::string module = ModuleFileContaining(reinterpret_cast<const void*>(&FindHelperProgram));
    if (!module.empty()) {
        const std::string prefix = ParentFolder(ParentFolder(module));
        const std::string relocated = JoinPath(prefix, "libexec/morvanta/" + name);
        if (PathExists(relocated)) return relocated;
    }
    if (const char* prefix = sPackagePrefix.load()) {
        const std::string packaged = JoinPath(prefix, "libexec/morvanta/" + name);
        if (PathExists(packaged)) return packaged;
    }
    if (installedPath && installedPath[0] && PathExists(installedPath)) return installedPath;
    return {};
}

} // namespace Platform::os
