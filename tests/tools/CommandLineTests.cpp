// The front end's command line: every command answers --help and refuses
// options it does not know, before it could take them for a path or a name.
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using Platform::test::BinDir;
using Platform::test::RunProgram;

namespace {
std::string FrontEnd() { return BinDir() + "/morvanta-platform"; }
} // namespace

TEST(CommandLine, EveryCommandAnswersHelpAndRefusesUnknownOptions) {
    for (const char* command : {"scan", "demo", "editor", "fetch", "inspect", "midi", "play"}) {
        SCOPED_TRACE(command);
        for (const char* help : {"--help", "-h"}) {
            const auto r = RunProgram({FrontEnd(), command, help});
            EXPECT_EQ(0, r.code);
            EXPECT_EQ(0u, r.out.rfind(std::string("usage: morvanta-platform ") + command, 0)) << r.out;
        }
        const auto r = RunProgram({FrontEnd(), command, "--no-such-option"});
        EXPECT_EQ(2, r.code);
        EXPECT_NE(std::string::npos, r.err.find("unknown option '--no-such-option'")) << r.err;
    }
    // A value-taking option without its value, and "--" before a name that
    // looks like an option.
    const auto missing = RunProgram({FrontEnd(), "play", "movie.mov", "--speed"});
    EXPECT_EQ(2, missing.code);
    EXPECT_NE(std::string::npos, missing.err.find("needs a value")) << missing.err;
    const auto folder = RunProgram({FrontEnd(), "scan", "--", "--help"});
    EXPECT_EQ(0, folder.code);
    EXPECT_NE(std::string::npos, folder.out.find("Scanning 1 folder(s):\n  --help\n")) << folder.out;
}
