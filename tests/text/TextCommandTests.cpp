// The front end's "text" command refuses what it cannot draw instead of
// writing an empty picture.
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace Platform::test {
namespace {

std::string FrontEnd() { return BinDir() + "/morvanta-platform"; }

TEST(TextCommand, RefusesBadTextAndNumbersAndTakesDashTextAfterDoubleDash) {
    const std::string png = TempRoot() + "/out.png";
    const struct {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{"text", "ab\xff", "-o", png}, 1, "not valid UTF-8"},
        {{"text", "abc", "--font-size", "abc", "-o", png}, 2, "--font-size"},
        {{"text", "abc", "--font-size", "12px", "-o", png}, 2, "--font-size"},
        {{"text", "abc", "--font-size", "nan", "-o", png}, 2, "--font-size"},
        {{"text", "abc", "--font-size", "0", "-o", png}, 2, "--font-size"},
        {{"text", "-dash", "-o", png}, 2, "unknown option '-dash'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {FrontEnd()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult r = RunProgram(argv);
        EXPECT_EQ(r.code, c.code) << c.args[1] << " " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(png)) << c.args[1];
    }
    // The front end is built with the sanitizers too; the font libraries'
    // process-lifetime caches are theirs, not leaks of ours, and their own
    // threads order themselves in ways the race detector cannot see.
    const std::string suppressions = TempRoot() + "/lsan.supp";
    WriteFile(suppressions, "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
                            "leak:libpangocairo-1.0.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
                            "leak:libharfbuzz.so\nleak:libcairo.so\n");
    const std::string raceSuppressions = TempRoot() + "/tsan.supp";
    std::string races;
    for (const char* lib : {"libfontconfig.so", "libglib-2.0.so", "libgobject-2.0.so", "libgio-2.0.so", "libpango-1.0.so",
                            "libpangoft2-1.0.so", "libpangocairo-1.0.so", "libcairo.so", "libharfbuzz.so"})
        for (const char* kind : {"called_from_lib", "race", "mutex"}) races += std::string(kind) + ":" + lib + "\n";
    WriteFile(raceSuppressions, races);
    const ProgramResult ok = RunProgram({FrontEnd(), "text", "-o", png, "--font-size", "40", "--", "-dash"},
                                        {"LSAN_OPTIONS=suppressions=" + suppressions,
                                         "TSAN_OPTIONS=suppressions=" + raceSuppressions});
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_TRUE(Exists(png));
}

} // namespace
} // namespace Platform::test
