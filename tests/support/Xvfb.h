#pragma once
// A private virtual X server for one test process: started on a free display
// number, DISPLAY set to it, stopped by its process id.
#include <string>

namespace Platform::test {

class XvfbServer {
public:
    // Starts the server; on failure `error` says why (tests then fail loudly).
    bool Start(std::string& error);
    void Stop();
    ~XvfbServer() { Stop(); }
    const std::string& display() const { return display_; }

private:
    int pid_ = -1;
    std::string display_;
};

} // namespace Platform::test
