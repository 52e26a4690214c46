/*
 * Setup steps that fail end the process through Die, while ListFolder and ReadRequestHead just
 * return what they got. PrivateRoot changes the environment once, on its first call, so call it
 * before starting threads or running code that reads those variables. IsolateNetwork has to come
 * before any socket the target uses, since a socket stays in the namespace it was created in.
 */
#include "fuzz/FuzzSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

namespace {
// Prints errno, so call it straight after the failing call.
[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "fuzz setup: %s: %s\n", what, std::strerror(errno));
    std::abort();
}
} // namespace

const std::string& PrivateRoot() {
    static const std::string sRoot = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvanta-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place and needs a writable, NUL-terminated buffer.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) Die("mkdtemp");
        std::string root = buf.data();
        const std::string runtime = root + "/run";
        if (mkdir(runtime.c_str(), 0700) != 0) Die("mkdir");
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        return root;
    }();
    return sRoot;
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Die(path.c_str());
    size_t done = 0;
    // write may take only part: if 4 of 10 bytes go out, the next call sends 6 from data + 4.
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("write");
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// A folder that cannot be opened gives an empty string, just like an empty one.
std::string ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

void IsolateNetwork() {
    // Moves only the calling thread; threads it starts later inherit the namespace.
    if (unshare(CLONE_NEWNET) != 0) Die("unshare(CLONE_NEWNET) (run as root)");
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) Die("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first so that setting them keeps the others.
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Die("SIOCGIFFLAGS");
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Die("SIOCSIFFLAGS");
    close(s);
}

std::string ReadRequestHead(int fd) {
    std::string head;
    char buf[4096];
    // Searches the whole head, so an end marker split between two reads is still found.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    return head;
}

} // namespace fuzz
