#pragma once
// Loadable plug-in bundles. On Linux a VST3 bundle is a directory
// "X.vst3/Contents/<arch>-linux/X.so"; the shared object is opened with
// RTLD_NOW | RTLD_LOCAL so that plug-ins never see each other's symbols.
#include <string>

namespace Platform::os {

struct Module;

// The architecture folder inside "Contents", for example "x86_64-linux".
std::string ModuleArchFolder();

// The shared object's path inside a bundle directory (which need not exist).
std::string ModuleExecutablePath(const std::string& bundlePath);

// Step one: the bundle directory must exist. Null when it does not.
Module* ModuleCreate(const std::string& bundlePath);
// Step two: load the executable. False with the loader's message on failure.
bool ModuleLoadExecutable(Module* module, std::string& error);
// An exported symbol of a loaded module, or null.
void* ModuleSymbol(Module* module, const char* name);
// The loader's own handle (what "ModuleEntry" receives), or null.
void* ModuleNativeHandle(Module* module);
// Closes the executable (when loaded) and frees the module object.
void ModuleRelease(Module* module);

// Path of the loaded file (shared library or executable) that holds `address`,
// as the loader knows it; empty when unknown.
std::string ModuleFileContaining(const void* address);

} // namespace Platform::os
