// Fuzz target for restoring Audio Unit state from document data. Built as a
// libFuzzer target when the compiler offers one (clang -fsanitize=fuzzer);
// otherwise a small driver mutates valid archives for a number of rounds
// (and reads any files given), so the suite exercises it under sanitizers.
#include "platform/audiounits/AudioUnits.h"
#include "platform/core/Base64.h"
#include "platform/os/components/Components.h"
#include "platform/os/plist/PropertyList.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

Platform::PluginHandle* Instance() {
    static Platform::PluginHandle* sHandle = [] {
        Platform::PluginDesc d;
        d.identifier = "au:aufx:gain:Mrvt";
        Platform::PluginHandle* h = Platform::PluginCreate(d, 48000.0, 64);
        std::string error;
        Platform::PluginPoll(h, error);
        return h;
    }();
    return sHandle;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Platform::os::PropertyValue root;
    std::string error;
    Platform::os::KeyedArchiveDecode(bytes, root, error);
    Platform::PluginRestoreState(Instance(), Platform::core::Base64Encode(bytes));
    return 0;
}

namespace {

// Valid archives to start from: a saved state, and an archive of every value kind.
std::vector<std::string> SeedArchives() {
    std::vector<std::string> seeds;
    std::string state, bytes, error;
    Platform::PluginSetParameter(Instance(), 0, 0.5f);
    if (Platform::PluginSaveState(Instance(), state) && Platform::core::Base64Decode(state, bytes)) seeds.push_back(bytes);
    Platform::os::PropertyValue v;
    v.Set("a", Platform::os::PropertyValue::Array({Platform::os::PropertyValue::Data("xyz"),
                                                   Platform::os::PropertyValue::Date(1.0),
                                                   Platform::os::PropertyValue::Boolean(false)}));
    v.Set("b", Platform::os::PropertyValue::Integer(-3));
    if (Platform::os::KeyedArchiveEncode(v, bytes, error)) seeds.push_back(bytes);
    return seeds;
}

} // namespace

#ifdef MORVANTA_LIBFUZZER
// `MORVANTA_FUZZ_WRITE_SEEDS=<folder> fuzz_au_state` writes the seed archives
// into the folder and exits: the archives are made by our own encoder, so the
// seed script needs no plist tool of its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("MORVANTA_FUZZ_WRITE_SEEDS")) {
        const std::vector<std::string> seeds = SeedArchives();
        for (size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream out(std::string(dir) + "/archive-" + std::to_string(i), std::ios::binary);
            out << seeds[i];
        }
        std::exit(seeds.empty() ? 1 : 0);
    }
    return 0;
}
#else
int main(int argc, char** argv) {
    long rounds = 2000;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--rounds") {
        rounds = std::strtol(argv[2], nullptr, 10);
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string b = s.str();
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
    const std::vector<std::string> seeds = SeedArchives();

    std::mt19937 rng(12345);
    for (long r = 0; r < rounds; ++r) {
        std::string m = seeds[static_cast<size_t>(r) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits && !m.empty(); ++e) {
            const size_t at = rng() % m.size();
            switch (rng() % 4) {
            case 0: m[at] = static_cast<char>(m[at] ^ (1 << (rng() % 8))); break;
            case 1: m[at] = static_cast<char>(rng()); break;
            case 2: m.resize(at); break;
            default: m.insert(at, 1, static_cast<char>(rng())); break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
    std::printf("%ld mutated archives restored without fault\n", rounds);
    return 0;
}
#endif
