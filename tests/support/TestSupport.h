#pragma once
#include <string>

namespace Platform::test {

// The fresh folder this test process owns (HOME and the XDG folders are inside).
const std::string& TempRoot();
// Path of an assembled fixture or example bundle, e.g. FixtureBundle("multi").
std::string FixtureBundle(const std::string& name);
// Folder of the built programs (the scanner tool and the front end).
std::string BinDir();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);

// For death tests of a segmentation fault: the process died of the signal, or
// the handler that was there before the layer's crash guard (a sanitizer's
// reports the fault and exits non-zero) ended it.
bool EndedByTheCrash(int status);

} // namespace Platform::test
