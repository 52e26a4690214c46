#pragma once
// Programs and services a test starts itself: real servers (Xvfb, jackd,
// dbus-daemon, ...) stopped by their process id, never left behind.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace Platform::test {

// Polls `done` until it holds or `timeout` passes (real servers take real
// time); the result of a last call after the deadline.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds interval = std::chrono::milliseconds(10));

struct ProgramResult {
    bool started = false;  // false: the program could not be run at all
    bool signaled = false; // ended by a signal (`code` holds it)
    int code = -1;         // exit status, or the signal number
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs argv[0] (looked up on PATH) to its end without a shell; standard input
// is /dev/null. `env` entries ("NAME=value") are added to the environment.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A long-running helper process: spawned without a shell, its readiness
// checked by a predicate, stopped with SIGTERM, a bounded wait, then SIGKILL,
// and always reaped.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess() { Stop(); }

    // Starts argv[0] (looked up on PATH). `ready` is polled until it holds
    // (or the process exits, or `timeout` passes). `quiet` sends the
    // program's standard output and error to /dev/null.
    bool Start(const std::vector<std::string>& argv, const std::function<bool()>& ready, std::string& error,
               std::chrono::milliseconds timeout = std::chrono::seconds(10), bool quiet = true);
    // SIGTERM, at most `grace` of waiting, then SIGKILL; reaps the process.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // SIGKILL without grace (a crash as seen by its peers); reaps it.
    void Kill();
    bool Running();
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
};

// jackd with the dummy driver under a server name of this test process alone;
// JACK_DEFAULT_SERVER is set to it so that clients of the layer find it.
class JackServer {
public:
    bool Start(std::string& error, int rate = 48000, int period = 1024);
    void Stop() { process_.Stop(); }
    void Kill() { process_.Kill(); }
    const std::string& Name() const { return name_; }

private:
    ServiceProcess process_;
    std::string name_;
};

// A private session bus (dbus-daemon --session on a socket in the test's own
// folder); DBUS_SESSION_BUS_ADDRESS is set to it.
class SessionBus {
public:
    bool Start(std::string& error);
    void Stop() { process_.Stop(); }
    const std::string& Address() const { return address_; }

private:
    ServiceProcess process_;
    std::string address_;
};

} // namespace Platform::test
