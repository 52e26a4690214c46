// morvanta-platform: demo and inspection front end of the platform layer.
#include "Commands.h"

#include "platform/plugins/Plugins.h"

#include <cstdio>
#include <cstring>

using namespace Morvanta::Cli;

static int Usage() {
    std::printf("usage: morvanta-platform <command> [arguments]\n\ncommands:\n");
    for (const Command& c : AllCommands()) std::printf("  %-34s %s\n", c.usage, c.summary);
    return 1;
}

int main(int argc, char** argv) {
    int scanExit = 0;
    if (Platform::HandleVST3ScanArguments(argc, argv, scanExit)) return scanExit;
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) return Usage();
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const Command& c : AllCommands()) {
        if (c.name != std::string(argv[1])) continue;
        // Every command answers -h/--help with its usage, before it could
        // take the word for a path or a name.
        for (const std::string& a : args) {
            if (a == "--") break;
            if (a == "-h" || a == "--help") {
                if (c.help) std::fputs(c.help, stdout);
                else std::printf("usage: morvanta-platform %s\n\n%s\n", c.usage, c.summary);
                return 0;
            }
        }
        return c.run(args);
    }
    std::fprintf(stderr, "morvanta-platform: unknown command '%s'\n", argv[1]);
    return Usage();
}
