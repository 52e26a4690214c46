/*
 * Tries the os file functions on real files, links, FIFOs, sockets and devices. One table feeds
 * both OpenRegularFile and ReadFileBytes, so what the first refuses the second must refuse too,
 * and the error has to say what was wrong with the path. Two further tests cover the size bound on
 * reading and the open for appending.
 */
#include "platform/os/files/Files.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace Platform;

namespace {

// The name is more than a label: the loop compares it to find the rows that must open, so a row
// renamed here has to be renamed there.
struct OpenCase {
    const char* name;
    std::string path;
    const char* messagePart; // nullptr: opens
};

} // namespace

// Every path the layer is handed goes through one open: only regular files
// pass, and nothing that is not one may block the caller.
TEST(SafeOpen, OnlyRegularFilesOpenAndNothingElseBlocks) {
    const std::string dir = test::TempRoot() + "/safeopen";
    ASSERT_TRUE(os::MakeDirectories(dir));
    test::WriteFile(dir + "/plain.bin", "0123456789");
    const std::string fifo = dir + "/fifo";
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string sock = dir + "/sock";
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(symlink((dir + "/plain.bin").c_str(), (dir + "/link").c_str()), 0);

    // The length of 12 keeps the zero byte and "wd" in the last path; without it the string would
    // end at "/etc/pass" and test a missing file.
    const OpenCase cases[] = {
        {"regular file", dir + "/plain.bin", nullptr},
        {"link to a regular file", dir + "/link", nullptr},
        {"folder", dir, "folder"},
        {"FIFO without a writer", fifo, "FIFO"},
        {"character device", "/dev/zero", "device"},
        {"socket", sock, "socket"},
        {"missing", dir + "/missing", "No such file"},
        {"empty name", "", "no file name"},
        {"name with a zero byte", std::string("/etc/pass\0wd", 12), "zero byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Preset to something other than the file's 10 bytes, so the check shows that the call
        // filled it in.
        uint64_t size = 99;
        const int fd = os::OpenRegularFile(c.path, error, &size);
        if (std::string(c.name) == "regular file" || std::string(c.name) == "link to a regular file") {
            ASSERT_GE(fd, 0) << error;
            EXPECT_EQ(size, 10u);
            // A descriptor left non-blocking would change how the caller's later reads and writes
            // behave.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed back blocking";
            close(fd);
            continue;
        }
        EXPECT_LT(fd, 0);
        EXPECT_FALSE(error.empty());
        if (c.messagePart) {
            EXPECT_NE(error.find(c.messagePart), std::string::npos) << error;
        }
        std::string bytes;
        EXPECT_FALSE(os::ReadFileBytes(c.path, bytes));
    }
    close(s);
}

TEST(SafeOpen, ReadRegularFileHonoursItsSizeBound) {
    const std::string path = test::TempRoot() + "/bound.bin";
    test::WriteFile(path, std::string(1000, 'x'));
    std::string out, error;
    // The bound is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999.
    EXPECT_TRUE(os::ReadRegularFile(path, out, error, 1000));
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_FALSE(os::ReadRegularFile(path, out, error, 999));
    EXPECT_NE(error.find("too large"), std::string::npos) << error;
    // out held 1000 bytes from the first call, so the failure has to clear it.
    EXPECT_TRUE(out.empty());
}

TEST(SafeOpen, AppendRefusesAFifoAndAppendsToAFile) {
    const std::string dir = test::TempRoot();
    const std::string fifo = dir + "/log-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    // With no reader on the FIFO, a blocking open for writing would never return.
    EXPECT_LT(os::OpenRegularFileForAppend(fifo, error), 0);
    EXPECT_NE(error.find("FIFO"), std::string::npos) << error;

    const std::string path = dir + "/log.txt";
    // The first pass creates the file; the second opens it anew and must keep "one" in place. Both
    // lines are 4 bytes long, as the write expects.
    for (const char* line : {"one\n", "two\n"}) {
        const int fd = os::OpenRegularFileForAppend(path, error);
        ASSERT_GE(fd, 0) << error;
        ASSERT_EQ(write(fd, line, 4), 4);
        close(fd);
    }
    EXPECT_EQ(test::ReadFile(path), "one\ntwo\n");
}
