#pragma once
// Instruction counts for the benchmarks: a benchmark runs itself again in a
// loop mode under callgrind, counting only inside the functions it names.
#include <string>
#include <vector>

namespace Platform::bench {

// Runs `args` (the program first, found on PATH or by path) under callgrind
// with collection on only inside functions matching `toggle` (callgrind's
// --toggle-collect pattern). The instructions counted, or -1 when valgrind
// is missing or the run failed.
double CallgrindInstructions(const std::vector<std::string>& args, const std::string& toggle);

// Whether valgrind can be run at all.
bool ValgrindAvailable();

} // namespace Platform::bench
