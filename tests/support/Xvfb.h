#pragma once
// A private virtual X server for one test process: started on a free display
// number, DISPLAY set to it, stopped by its process id.
#include "tests/support/Services.h"

#include <string>

namespace Platform::test {

class XvfbServer {
public:
    // Starts the server; on failure `error` says why (tests then fail loudly).
    bool Start(std::string& error);
    void Stop() { process_.Stop(); }
    const std::string& display() const { return display_; }

private:
    ServiceProcess process_;
    std::string display_;
};

} // namespace Platform::test
