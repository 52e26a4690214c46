/*
 * Finds, loads and frees the shared object inside a plug-in bundle through the dynamic loader.
 * ModuleCreate checks only that the directory exists and derives the executable's path from it;
 * ModuleLoadExecutable then fills in the handle that ModuleSymbol and ModuleNativeHandle read, so
 * both give null until it succeeds. ModuleRelease ends the object's life and must come last.
 */
#include "platform/os/module/Module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace Platform::os {

struct Module {
    std::string bundlePath;
    std::string executablePath;
    void* handle = nullptr;
};

std::string ModuleArchFolder() {
    struct utsname u {};
    std::string machine = "x86_64";
    if (uname(&u) == 0 && u.machine[0] != 0) machine = u.machine;
    // 32-bit userlands report the kernel's machine; the bundle layout names the
    // architecture of the process.
    if (sizeof(void*) == 4 && (machine == "x86_64" || machine == "i686")) machine = "i386";
    return machine + "-linux";
}

std::string ModuleExecutablePath(const std::string& bundlePath) {
    // Trailing slashes would leave an empty name: "/p/Foo.vst3/" on x86_64 must give
    // "/p/Foo.vst3/Contents/x86_64-linux/Foo.so".
    std::string trimmed = bundlePath;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::string name = trimmed;
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    // Only the last extension goes ("A.b.vst3" gives "A.b"), and a leading dot does not count as
    // one.
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return trimmed + "/Contents/" + ModuleArchFolder() + "/" + name + ".so";
}

Module* ModuleCreate(const std::string& bundlePath) {
    struct stat st {};
    if (bundlePath.empty() || stat(bundlePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    auto* m = new Module;
    m->bundlePath = bundlePath;
    m->executablePath = ModuleExecutablePath(bundlePath);
    return m;
}

bool ModuleLoadExecutable(Module* module, std::string& error) {
    if (!module) {
        error = "no module";
        return false;
    }
    // A repeated load opens nothing, so the single dlclose in ModuleRelease balances it.
    if (module->handle) return true;
    dlerror();
    module->handle = dlopen(module->executablePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module->handle) {
        const char* e = dlerror();
        error = e ? e : "dlopen failed";
        return false;
    }
    return true;
}

void* ModuleSymbol(Module* module, const char* name) {
    if (!module || !module->handle || !name) return nullptr;
    return dlsym(module->handle, name);
}

void* ModuleNativeHandle(Module* module) { return module ? module->handle : nullptr; }

void ModuleRelease(Module* module) {
    if (!module) return;
    // Pointers obtained through ModuleSymbol must not be used after this, as the code may be
    // unmapped.
    if (module->handle) dlclose(module->handle);
    delete module;
}

std::string ModuleFileContaining(const void* address) {
    Dl_info info{};
    // dladdr returns 0 on failure, here when no loaded file holds the address.
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname || !info.dli_fname[0]) return {};
    return info.dli_fname;
}

} // namespace Platform::os
