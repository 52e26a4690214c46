/*
 * Fixture and program paths come from macros set at build time, files are read and written whole
 * as raw bytes, and a wait status is judged for death tests. No helper reports an error: a file
 * that cannot be opened reads as empty.
 */
#include "tests/support/TestSupport.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

namespace Platform::test {

std::string FixtureBundle(const std::string& name) {
    return std::string(MORVANTA_TEST_BUNDLE_DIR) + "/" + name + ".vst3";
}

std::string BinDir() { return MORVANTA_TEST_BIN_DIR; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link still exists here.
    return lstat(path.c_str(), &st) == 0;
}

bool EndedByTheCrash(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV : WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

} // namespace Platform::test
