// The front end's "camera" command, run as a person would.
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace Platform::test {
namespace {

// Runs the built program as a separate process and judges it by its exit code, its output and the
// file it leaves behind.
TEST(CameraCommand, GrabsTheVirtualCameraIntoAPng) {
    const std::string tool = BinDir() + "/morvanta-platform";
    const std::string png = TempRoot() + "/frame.png";
    const ProgramResult r =
        RunProgram({tool, "camera", "grab", "virtual:0", "--virtual", "--size", "640x480", "-o", png});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("640x480"), std::string::npos) << r.out;
    const std::string bytes = ReadFile(png);
    // Guarantees that both substr calls start inside the string; a start past the end would throw
    // instead of failing the check.
    ASSERT_GE(bytes.size(), 24u);
    // Skips byte 0 of the PNG signature, which isn't a printable character.
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // IHDR: width and height, big-endian, then 8 bits per channel, RGBA.
    EXPECT_EQ(bytes.substr(16, 10), std::string("\0\0\x02\x80\0\0\x01\xe0\x08\x06", 10));
}

// Bad usage exits with 2 and names the problem. The rows with camera "x" expect the complaint
// about the option, so options are checked before the camera matters. "nan" and "inf" are there
// because common number parsers accept them.
TEST(CameraCommand, RefusesWhatItCannotDo) {
    const std::string tool = BinDir() + "/morvanta-platform";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err; // part of standard error
    } cases[] = {
        {{"camera", "grab"}, 2, "needs a camera id"},
        {{"camera", "grab", "x", "--size", "800x600"}, 2, "--size must be"},
        {{"camera", "list", "--bogus"}, 2, "unknown option '--bogus'"},
        {{"camera", "snap"}, 2, "unknown subcommand 'snap'"},
        {{"camera", "grab", "x", "--fps", "0"}, 2, "--fps takes"},
        {{"camera", "grab", "x", "--fps", "nan"}, 2, "--fps takes"},
        {{"camera", "grab", "x", "--timeout", "inf"}, 2, "--timeout takes"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult r = RunProgram(argv);
        EXPECT_EQ(r.code, c.code) << c.args.back();
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // --help, wherever it stands, gives the whole usage with every option.
    for (const auto& args : {std::vector<std::string>{tool, "camera", "--help"}, {tool, "camera", "grab", "-h"}}) {
        // The second command line lacks a camera id, which the first row above reports as an
        // error; a help option takes precedence and exits with 0.
        const ProgramResult help = RunProgram(args);
        EXPECT_EQ(help.code, 0);
        for (const char* option : {"camera list", "--size", "--fps", "--mirror", "--timeout", "--virtual"})
            EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
    }
}

} // namespace
} // namespace Platform::test
