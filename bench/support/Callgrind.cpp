/*
 * Runs a command under callgrind in a forked child, waits for it, then reads the instruction total
 * back from the temporary file callgrind wrote and deletes that file.
 */
#include "bench/support/Callgrind.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace Platform::bench {

double CallgrindInstructions(const std::vector<std::string>& args, const std::string& toggle) {
    static int sRuns = 0;
    // The process id separates benchmark processes running at once, and the counter separates runs
    // within one process.
    const std::string out = "/tmp/morvanta-bench-callgrind." + std::to_string(getpid()) + "." + std::to_string(sRuns++);
    std::vector<std::string> all = {"valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=" + toggle,
                                    "--callgrind-out-file=" + out, "-q"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execvp("valgrind", argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::remove(out.c_str());
        return -1;
    }
    std::ifstream in(out);
    std::string line;
    double total = -1;
    // The last matching line wins: "totals: 1234" yields 1234. A file with neither line leaves -1,
    // the failure value.
    while (std::getline(in, line))
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
            total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    std::remove(out.c_str());
    return total;
}

bool ValgrindAvailable() { return std::system("valgrind --version > /dev/null 2>&1") == 0; }

} // namespace Platform::bench
