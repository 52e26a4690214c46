/*
 * Spawns real programs for tests and reaps them. RunProgram runs one to its end and collects both
 * output streams through pipes, while ServiceProcess keeps one running and holds its process id,
 * with -1 meaning none. JackServer and SessionBus build on ServiceProcess: each hands a command
 * line and a readiness check to its Start, which polls them through WaitFor, and after success
 * publishes the server's name or address in this process's environment. Programs spawned later
 * inherit it, since both spawn paths pass on the current environment.
 */
#include "tests/support/Services.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace Platform::test {
namespace {

// The pointers refer to the characters inside `strings`, so that vector must stay alive and
// unchanged until the spawn call is over. The closing null marks the end of the list, as
// exec-style calls require.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The current environment plus `extra` (later entries override earlier ones).
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // Names are compared with their '=' included, so an extra "PATH=/x" replaces "PATH=/bin"
        // but leaves "PATHEXT=y" alone.
        for (const std::string& x : extra)
            if (x.substr(0, x.find('=') + 1) == entry.substr(0, entry.find('=') + 1)) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

} // namespace

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds interval) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(interval);
    }
    // With a zero timeout the loop body never runs and this is the only check.
    return done();
}

ProgramResult RunProgram(const std::vector<std::string>& argvIn, const std::vector<std::string>& extraEnv) {
    ProgramResult result;
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of other children spawned meanwhile; a stray copy of a
    // write end would delay end-of-file. The copies that adddup2 makes as 1 and 2 do not carry the
    // flag, so the program keeps those.
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = argvIn;
    std::vector<std::string> envs = Environment(extraEnv);
    std::vector<char*> argv = CStrings(args), envp = CStrings(envs);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write ends, or the reads below would never see end-of-file and
    // the loop would not finish.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return result;
    }
    result.started = true;
    // Both pipes are watched together: draining one first could deadlock with a program blocked on
    // writing to the other, full one.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also leads to a read, which fetches what is still buffered and returns 0
            // only once the pipe is empty.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with status 3 gives code 3 and `signaled` false; death by SIGKILL gives code 9 and
    // `signaled` true.
    if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.code = WTERMSIG(status);
    } else {
        result.code = WEXITSTATUS(status);
    }
    return result;
}

namespace {
// A test process that dies hard cannot stop the servers it started. The test
// script names a file in which every server is written down ("pid program"),
// so that it can end exactly this run's leftovers and nobody else's.
void RecordServerForTheRun(pid_t pid, const std::string& program) {
    const char* list = std::getenv("MORVANTA_TEST_SERVER_PIDS");
    if (!list || !*list) return;
    // O_APPEND puts each line at the current end of the file, so test processes sharing the list
    // do not overwrite each other's entries.
    const int fd = open(list, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = std::to_string(pid) + " " + program + "\n";
    if (write(fd, line.data(), line.size()) < 0) {
        // Best effort: the run's clean-up then misses this one server.
    }
    close(fd);
}
} // namespace

bool ServiceProcess::Start(const std::vector<std::string>& argvIn, const std::function<bool()>& ready,
                           std::string& error, std::chrono::milliseconds timeout, bool quiet) {
    // One object owns at most one process, so a previous one is ended before its id is replaced.
    Stop();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> args = argvIn;
    std::vector<char*> argv = CStrings(args);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawnp returns the error number itself, so the message uses `rc` and not errno.
        error = "cannot run " + argvIn[0] + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    RecordServerForTheRun(pid, argvIn[0]);
    bool exited = false;
    const bool up = WaitFor(
        [&] {
            int status = 0;
            // An early exit ends the wait at once instead of using up the timeout. It also makes
            // WaitFor return true, so `exited` has to be looked at before `up`.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                return true;
            }
            return ready ? ready() : true;
        },
        timeout);
    if (exited) {
        // The process is already reaped and its id may be reused, so it must be forgotten before
        // Stop or Kill could signal it.
        pid_ = -1;
        error = argvIn[0] + " exited before it was ready";
        return false;
    }
    if (!up) {
        error = argvIn[0] + " did not become ready";
        Kill();
        return false;
    }
    return true;
}

void ServiceProcess::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // The predicate reaps the process as soon as it ends; Kill does so only when the grace period
    // runs out.
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, grace)) Kill();
    pid_ = -1;
}

void ServiceProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// Asking also reaps: once the process is found to have ended, its id is cleared and Pid() returns
// -1.
bool ServiceProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool JackServer::Start(std::string& error, int rate, int period) {
    static int sCount = 0;
    // The process id separates concurrent test programs and the counter separates servers within
    // one, as in "morvanta-test-4321-0" and then "morvanta-test-4321-1".
    name_ = "morvanta-test-" + std::to_string(getpid()) + "-" + std::to_string(sCount++);
    // Set before the spawn, because the server gets its environment from this process.
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // jack_wait (shipped with jackd2) answers "running" once the server
    // accepts clients.
    const bool ok = process_.Start(
        {"jackd", "-r", "-n", name_, "-d", "dummy", "-r", std::to_string(rate), "-p", std::to_string(period)},
        [&] {
            const ProgramResult r = RunProgram({"jack_wait", "-s", name_, "-c"});
            // "not running" contains "running", so the negative answer has to be ruled out
            // separately.
            return r.code == 0 && r.out.find("not running") == std::string::npos && r.out.find("running") != std::string::npos;
        },
        error);
    if (!ok) {
        error = "jackd: " + error + " (is jackd2 installed?)";
        return false;
    }
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    return true;
}

bool SessionBus::Start(std::string& error) {
    const std::string socket = TempRoot() + "/session-bus-" + std::to_string(getpid());
    address_ = "unix:path=" + socket;
    // --nofork keeps the daemon as the direct child, so the id held by `process_` is the one to
    // signal and reap.
    const bool ok = process_.Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                                   [&] { return Exists(socket); }, error);
    if (!ok) {
        error = "dbus-daemon: " + error + " (is dbus installed?)";
        return false;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    return true;
}

} // namespace Platform::test
