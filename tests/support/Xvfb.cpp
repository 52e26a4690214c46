#include "tests/support/Xvfb.h"

#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <unistd.h>

namespace Platform::test {

bool XvfbServer::Start(std::string& error) {
    // Display numbers spread by process id; a number another server holds
    // makes Xvfb exit at once, and the next one is tried.
    const int first = 100 + static_cast<int>(getpid() % 400) * 2;
    for (int n = first; n < first + 40; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (Exists(socket) || Exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        std::string why;
        if (process_.Start({"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                            "-noreset"},
                           [&] { return Exists(socket); }, why)) {
            display_ = ":" + std::to_string(n);
            setenv("DISPLAY", display_.c_str(), 1);
            return true;
        }
        error = why;
    }
    error = "cannot start Xvfb (install xvfb): " + error;
    return false;
}

} // namespace Platform::test
