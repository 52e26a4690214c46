#include "tests/support/Xvfb.h"

#include "platform/os/process/ChildProcess.h"

#include <cstdlib>
#include <signal.h>
#include <sys/wait.h>

namespace Platform::test {

bool XvfbServer::Start(std::string& error) {
    os::ChildProcess child;
    // -displayfd picks a free display and writes its number once the server
    // accepts connections.
    if (!os::SpawnWithStdoutPipe("/usr/bin/Xvfb", {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                                   "-nolisten", "tcp", "-noreset"},
                                 child)) {
        error = "cannot start /usr/bin/Xvfb (install xvfb)";
        return false;
    }
    pid_ = child.pid;
    std::string out;
    char buf[64];
    size_t n = 0;
    while (out.find('\n') == std::string::npos &&
           os::ReadChildOutput(child.readFd, buf, sizeof buf, 10000, n) == os::ReadResult::Data)
        out.append(buf, n);
    os::CloseDescriptor(child.readFd);
    if (out.find('\n') == std::string::npos) {
        error = "Xvfb did not report a display";
        Stop();
        return false;
    }
    display_ = ":" + out.substr(0, out.find('\n'));
    setenv("DISPLAY", display_.c_str(), 1);
    return true;
}

void XvfbServer::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        os::WaitForChild(pid_);
        pid_ = -1;
    }
}

} // namespace Platform::test
