// A model importer that misbehaves as MORVANTA_STANDIN_MODE says, for the
// ways a real one can go wrong that no small file provokes on demand:
//   hang     never answers
//   spin     burns processor time without answering
//   crash    faults
//   lie      answers "ok" with counts far beyond the shared memory it filled
//   sprawl   answers "ok" with shared memory beyond the memory it was allowed
//   exit     closes its output and goes on running
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
void Say(const char* text) {
    if (write(1, text, std::strlen(text)) < 0) _exit(3);
}
} // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("MORVANTA_STANDIN_MODE");
    const std::string mode = env ? env : "";
    if (mode == "hang" || mode == "exit") {
        if (mode == "exit") close(1);
        for (;;) pause();
    }
    if (mode == "spin") {
        volatile uint64_t n = 0;
        for (;;) n = n + 1;
    }
    if (mode == "crash") {
        raise(SIGSEGV);
        return 1;
    }
    if (mode == "lie") {
        // Magic, one mesh, then a record claiming 2^40 vertices.
        unsigned char bytes[16 + 24] = {'M', 'V', 'M', 'O', 'D', 'E', 'L', '1', 1};
        const uint64_t vertices = uint64_t(1) << 40, triangles = 1;
        std::memcpy(bytes + 16, &vertices, 8);
        std::memcpy(bytes + 24, &triangles, 8);
        if (write(3, bytes, sizeof bytes) != sizeof bytes) return 1;
        Say("ok\n");
        return 0;
    }
    if (mode == "sprawl" && argc == 5) {
        const unsigned long long allowed = std::strtoull(argv[3], nullptr, 10);
        if (ftruncate(3, off_t(allowed + 4096)) != 0) return 1;
        const char magic[8] = {'M', 'V', 'M', 'O', 'D', 'E', 'L', '1'};
        if (write(3, magic, sizeof magic) != sizeof magic) return 1;
        Say("ok\n");
        return 0;
    }
    Say("error unknown stand-in mode\n");
    return 1;
}
