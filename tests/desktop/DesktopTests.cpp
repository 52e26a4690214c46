// Log, folders, documents and process services; desktop peers played on a
// private session bus.
#include "platform/desktop/Desktop.h"
#include "platform/desktop/DesktopInternal.h"

#include "tests/desktop/FakeBusService.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace Platform::test {
namespace {

// Reads the variable on each call, so XDG_DATA_HOME must be set: building a string from the null
// that getenv gives for an unset variable is undefined. The test that unsets it spells out its
// path instead.
std::string LogPath() { return std::string(std::getenv("XDG_DATA_HOME")) + "/Morvanta/log.txt"; }

TEST(DesktopLog, LinesAreStampedAndTheFileStartsAgainPastFourMiB) {
    // stderr gets the bare line with a newline, the file gets the same with a time stamp in front.
    // A newline inside the text does not start a second stamp: one call, one stamp.
    testing::internal::CaptureStderr();
    AppendLogLine("hello\nworld");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hello\nworld\n");
    EXPECT_TRUE(std::regex_match(ReadFile(LogPath()),
                                 std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] hello\nworld\n)")));

    // The two sizes sit on either side of the limit: 4 * 1024 * 1024 = 4194304 bytes are still
    // appended to, one byte more makes the log start again.
    for (size_t size : {size_t{4194304}, size_t{4194305}}) {
        WriteFile(LogPath(), std::string(size, 'x'));
        AppendLogLine("next");
        const std::string log = ReadFile(LogPath());
        if (size == 4194304) {
            EXPECT_GT(log.size(), size) << "a log of exactly 4 MiB is appended to";
        } else {
            EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[[-0-9: ]+\] next\n)"))) << "a larger log is emptied first";
        }
    }
}

TEST(DesktopLog, LinesStayWholeKeepEveryByteAndAFifoNeverBlocks) {
    testing::internal::CaptureStderr();
    // The explicit length keeps the zero byte and the 'b': built from the literal alone, the
    // string would end after 'a'.
    AppendLogLine(std::string("a\0b", 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("a\0b\n", 4));
    // The zero byte is spliced into the pattern as a real character between two pieces, and the
    // stamp is matched loosely because only the text matters here.
    EXPECT_TRUE(std::regex_match(ReadFile(LogPath()), std::regex(std::string(R"(\[[-0-9: ]+\] a)") + '\0' + "b\n")));

    // Long lines from two writers at once stay whole.
    std::filesystem::remove(LogPath());
    testing::internal::CaptureStderr();
    std::vector<std::thread> writers;
    for (char c : {'a', 'b'})
        writers.emplace_back([c] {
            for (int i = 0; i < 40; ++i) AppendLogLine(std::string(20000, c));
        });
    for (auto& t : writers) t.join();
    testing::internal::GetCapturedStderr();
    std::istringstream log(ReadFile(LogPath()));
    int lines = 0;
    for (std::string l; std::getline(log, l); ++lines) {
        // The text starts right after the "] " that closes the stamp. The stamp itself holds a
        // space but no bracket, so the first match is the right one.
        const size_t text = l.find("] ") + 2;
        ASSERT_EQ(l.size(), text + 20000) << "line " << lines;
        EXPECT_EQ(l.find_first_not_of(l[text], text), std::string::npos) << "line " << lines;
    }
    EXPECT_EQ(lines, 80);

    // A FIFO where the log should be: refused at once, never waited on.
    std::filesystem::remove(LogPath());
    // Opening a FIFO for writing normally blocks until somebody opens it for reading, and nobody
    // does here. The calls therefore run on a thread of their own, with five seconds to come back.
    ASSERT_EQ(mkfifo(LogPath().c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        testing::internal::CaptureStderr();
        AppendLogLine("into a fifo");
        RevealLogs();
        testing::internal::GetCapturedStderr();
        done = true;
    });
    const bool returned = WaitFor([&] { return done.load(); }, std::chrono::seconds(5));
    EXPECT_TRUE(returned);
    if (!returned) { // let a blocked open go, so that the test can end
        // A non-blocking open of the read end returns at once and releases a writer stuck in its
        // own open. Without it the join below would hang the whole test run.
        const int fd = open(LogPath().c_str(), O_RDONLY | O_NONBLOCK);
        WaitFor([&] { return done.load(); });
        close(fd);
    }
    writer.join();
}

TEST(DesktopLog, HomeComesFromHomeThenUserProfile) {
    // Without XDG_DATA_HOME the data folder is derived from the home folder as .local/share, and
    // with HOME gone as well the home folder comes from USERPROFILE.
    unsetenv("XDG_DATA_HOME");
    const std::string profile = TempRoot() + "/profile";
    unsetenv("HOME");
    setenv("USERPROFILE", profile.c_str(), 1);
    EXPECT_EQ(AppPaths::HomeDir(), profile);
    testing::internal::CaptureStderr();
    AppendLogLine("under the profile");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Exists(profile + "/.local/share/Morvanta/log.txt"));

    // With no variable left both folders are empty strings, not a guess such as the current
    // folder, and the line still reaches stderr.
    unsetenv("USERPROFILE");
    EXPECT_EQ(AppPaths::HomeDir(), "");
    EXPECT_EQ(AppPaths::AppSupportDir(), "");
    testing::internal::CaptureStderr();
    AppendLogLine("nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "nowhere\n");
}

TEST(DesktopPaths, EnsureDirAndDirExists) {
    // Neither a, b nor c is created beforehand, so one call has to make all three levels.
    const std::string nested = TempRoot() + "/a/b/c";
    EXPECT_TRUE(AppPaths::EnsureDir(nested));
    EXPECT_TRUE(AppPaths::DirExists(nested));
    // Something exists at this path but it is a plain file, so EnsureDir must report failure and
    // not take existence for success.
    const std::string file = TempRoot() + "/plain";
    WriteFile(file, "x");
    EXPECT_FALSE(AppPaths::EnsureDir(file));
    EXPECT_FALSE(AppPaths::DirExists(file));
    EXPECT_FALSE(AppPaths::DirExists(""));
    EXPECT_FALSE(AppPaths::EnsureDir(""));
}

// The interface the fake file manager offers: ShowItems takes an array of URIs and a startup id,
// and returns nothing.
const char kFileManagerXml[] =
    "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
    "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";

TEST(DesktopReveal, FileManagerShowsTheItemElseTheOpenerGetsItsFolder) {
    SessionBus bus;
    std::string why;
    ASSERT_TRUE(bus.Start(why)) << why;
    std::mutex m;
    std::vector<std::string> shown;
    FakeBusService fm;
    ASSERT_TRUE(fm.Start("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                         [&](const std::string&, GVariant* params, GDBusConnection*, const std::string&) -> GVariant* {
                             const gchar** uris = nullptr;
                             const gchar* startup = nullptr;
                             // "^a&s" allocates only the array; its strings still belong to
                             // params. That is why the strings are copied into `shown` and the
                             // array alone is freed, with g_free and not g_strfreev.
                             g_variant_get(params, "(^a&s&s)", &uris, &startup);
                             // The handler need not run on the test's thread, so both sides take
                             // this mutex before they touch `shown`.
                             std::lock_guard<std::mutex> l(m);
                             for (const gchar** u = uris; u && *u; ++u) shown.push_back(*u);
                             g_free(uris);
                             return nullptr;
                         }));
    EXPECT_FALSE(Exists(LogPath()));
    RevealLogs(); // creates the log first
    EXPECT_TRUE(Exists(LogPath()));
    EXPECT_EQ(ReadFile(LogPath()), "");
    // A missing file, an empty path and a path with a zero byte inside must not reach the file
    // manager at all.
    RevealInFileManager(TempRoot() + "/missing");
    RevealInFileManager("");
    RevealInFileManager(LogPath() + std::string(1, '\0') + "/other"); // names the log only up to the zero byte
    {
        std::lock_guard<std::mutex> l(m);
        // Only RevealLogs got through, out of four requests. The check does not wait, so the file
        // manager must have been asked by the time RevealLogs returned.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], "file://" + LogPath());
    }
    // From here nobody answers for the file manager on the bus, which sends the next request down
    // the fallback path.
    fm.Stop();

    // No file manager: the desktop opener gets the folder as a URI, never
    // an argument it could read as an option.
    const std::string bin = TempRoot() + "/bin", record = TempRoot() + "/opened";
    ASSERT_TRUE(AppPaths::EnsureDir(bin));
    WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record + "'\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    // The new folder goes in front of PATH so that this script is found before an installed
    // xdg-open.
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    // Both the folder and the file begin with a dash, the case in which a bare name could be read
    // as an option.
    const std::string odd = TempRoot() + "/-odd";
    ASSERT_TRUE(AppPaths::EnsureDir(odd));
    WriteFile(odd + "/-n", "x");
    RevealInFileManager(odd + "/-n");
    // The shell creates the record when it sets up the redirection, before printf has written to
    // it, so existence alone is not enough to wait for.
    ASSERT_TRUE(WaitFor([&] { return Exists(record) && !ReadFile(record).empty(); }));
    EXPECT_EQ(ReadFile(record), "file://" + odd);
}

TEST(DesktopDocuments, QueueKeepsOrderAndDropsDuplicatesUntilPolled) {
    const char* argv[] = {"app", "/p/one.mvt", "--flag", "file:///p/two%20x.mvt", "https://example.com/x", "/p/one.mvt", "",
                          "file://otherhost/etc/passwd", "file://localhost/p/three.mvt", "rel/four.mvt"};
    // Of the ten arguments four are queued. The program name, the flag, the web address, the empty
    // string and the file on another host are passed over, and the second /p/one.mvt is a
    // duplicate. "%20" becomes a space, and "localhost" counts as this machine.
    QueueDocumentsFromArguments(10, argv);
    QueueDocumentsFromArguments(0, nullptr);
    // A relative path means the folder the program started in, also once
    // the application has moved on.
    const std::string started = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(TempRoot().c_str()), 0);
    std::string path;
    ASSERT_TRUE(PollPendingOpenFile(path));
    EXPECT_EQ(path, "/p/one.mvt");
    // Two arguments are just the program name and /p/one.mvt. The path goes to the end of the
    // queue, behind the three still waiting.
    QueueDocumentsFromArguments(2, argv); // polled, so it queues again
    std::vector<std::string> rest;
    while (PollPendingOpenFile(path)) rest.push_back(path);
    EXPECT_EQ(rest, (std::vector<std::string>{"/p/two x.mvt", "/p/three.mvt", started + "/rel/four.mvt", "/p/one.mvt"}));
    EXPECT_TRUE(ForwardOpenToRunningInstance(""));

    // A large request: every path once, in order, and queued again once polled.
    std::vector<std::string> many;
    // i % 30000 runs through the same 30000 names twice, so the second half is all duplicates.
    for (int i = 0; i < 60000; ++i) many.push_back("/m/" + std::to_string(i % 30000));
    std::vector<const char*> args = {"app"};
    // The pointers lead into the strings of `many`, so it must be complete first: growing it later
    // would move the strings and leave the pointers dangling.
    for (const std::string& m : many) args.push_back(m.c_str());
    QueueDocumentsFromArguments(static_cast<int>(args.size()), args.data());
    ASSERT_TRUE(PollPendingOpenFile(path));
    EXPECT_EQ(path, "/m/0");
    // /m/0 has just been polled, so it is no longer a duplicate and joins the end of the queue.
    QueueDocumentsFromArguments(2, args.data());
    int count = 1;
    while (PollPendingOpenFile(path)) ++count;
    // One path polled above, 29999 left from the large request and the requeued /m/0 make 30001.
    // The failed last poll leaves `path` alone, so it still holds the final entry.
    EXPECT_EQ(count, 30001);
    EXPECT_EQ(path, "/m/0");
}

TEST(DesktopDocuments, DesktopOpensReachTheQueueOverTheSessionBus) {
    SessionBus bus;
    std::string why;
    ASSERT_TRUE(bus.Start(why)) << why;
    InitDocumentHandlingPreGlfw();
    InitDocumentHandlingPostGlfw();
    // A separate process makes the call, as a desktop launcher would, using the standard Open
    // method with a list of URIs and an empty options dictionary.
    const ProgramResult r = RunProgram({"gdbus", "call", "--session", "--dest", "com.keldrawen.morvanta", "--object-path",
                                        "/com/keldrawen/morvanta", "--method", "org.freedesktop.Application.Open",
                                        "['file:///d/a.mvt', 'https://example.com/b', 'file:///d/c.mvt', 'file:///d/a.mvt']",
                                        "{}"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string path;
    std::vector<std::string> got;
    while (PollPendingOpenFile(path)) got.push_back(path);
    // The queue is read as soon as gdbus has its reply, so the paths must be queued before the
    // call is answered. The web address and the repeated a.mvt are dropped.
    EXPECT_EQ(got, (std::vector<std::string>{"/d/a.mvt", "/d/c.mvt"}));
}

TEST(DesktopDisplay, WaitsCountRefreshesFromTheLastSuccessfulWait) {
    // With manual ticks a refresh happens only when the test asks for one, which makes the counts
    // below exact and not a matter of timing.
    desktop::UseManualDisplayTicksForTesting(true);
    // Zero frames and a rate of zero are refused outright; neither counts as a wait that
    // succeeded.
    EXPECT_FALSE(WaitForDisplayRefresh(0, 0, 60, 0));
    EXPECT_FALSE(WaitForDisplayRefresh(0, 0, 0, 1));
    EXPECT_FALSE(WaitForDisplayRefresh(0, 0, 60, 1)); // no refresh arrives: times out

    // Runs one wait for `frames` refreshes on its own thread and feeds it up to `ticks` ticks,
    // stopping early once it is done. `result` needs no lock because it is read only after the
    // join.
    auto waitWith = [](int frames, int ticks) {
        bool result = false;
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            result = WaitForDisplayRefresh(0, 0, 20, frames);
            done = true;
        });
        // Each tick once the waiter waits: a tick before it started would
        // count as one from before the wait.
        for (int i = 0; i < ticks && !done; ++i) {
            WaitFor([&] { return done || desktop::DisplayWaitersForTesting() > 0; });
            desktop::DisplayTickForTesting();
        }
        waiter.join();
        return result;
    };
    EXPECT_TRUE(waitWith(1, 1));
    // Two frames from the end of the previous wait: one tick already counts.
    desktop::DisplayTickForTesting();
    // If the first wait ended at refresh N, the tick above made it N+1. Two frames mean N+2, so a
    // single further tick is enough.
    EXPECT_TRUE(waitWith(2, 1));
    // The count is already past: wait for the next refresh.
    for (int i = 0; i < 5; ++i) desktop::DisplayTickForTesting();
    // The last wait ended at N+2, so its successor aims at N+4, but five ticks have already
    // brought the count to N+7. The wait must not return at once; it ends with N+8.
    EXPECT_TRUE(waitWith(2, 1));
    StopDisplayRefreshClock();
}

TEST(DesktopDisplay, TimerLinkTicksAtTheRequestedRate) {
    // The first wait also starts the clock, so it stays out of the count below.
    EXPECT_TRUE(WaitForDisplayRefresh(0, 0, 120, 1));
    int ok = 0;
    // Each true adds one. At 120 Hz a period is only about 8.3 ms, so one wait out of five may
    // fail on a busy machine.
    for (int i = 0; i < 5; ++i) ok += WaitForDisplayRefresh(0, 0, 120, 1);
    EXPECT_GE(ok, 4);
    StopDisplayRefreshClock();
}

TEST(DesktopDisplay, TimerRatesAreKeptSaneAndStoppingIsPrompt) {
    // Runs `step` on a thread of its own; false when it has not returned
    // within `limit` (it is then left to finish before the test ends).
    auto returnsWithin = [](std::function<void()> step, std::chrono::seconds limit) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            step();
            done = true;
        });
        const bool inTime = WaitFor([&] { return done.load(); }, limit);
        t.join();
        return inTime;
    };
    // A rate of one refresh in 100 s is taken as 1 Hz: the wait ends with a
    // refresh, and a new rate or a stop does not wait out the old period.
    bool ok = false;
    EXPECT_TRUE(returnsWithin([&] { ok = WaitForDisplayRefresh(0, 0, 0.01, 1); }, std::chrono::seconds(4)));
    EXPECT_TRUE(ok);
    EXPECT_STREQ(desktop::DisplayRefreshSourceForTesting(), "timer");
    // The opposite extreme: the period computed from such a rate is practically zero, yet the wait
    // must still end with a refresh.
    EXPECT_TRUE(returnsWithin([&] { ok = WaitForDisplayRefresh(0, 0, 1e300, 1); }, std::chrono::seconds(3)));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(returnsWithin([&] { ok = WaitForDisplayRefresh(0, 0, 1.0, 1); }, std::chrono::seconds(4)));
    // The clock now runs at 1 Hz, so a stop that slept out the current period could take up to a
    // full second.
    EXPECT_TRUE(returnsWithin([] { StopDisplayRefreshClock(); }, std::chrono::seconds(1)));
    EXPECT_STREQ(desktop::DisplayRefreshSourceForTesting(), "none");
}

TEST(DesktopProcess, MemoryFiguresFollowTouchedMemory) {
    const double before = ProcessRssMb(), footprintBefore = ProcessFootprintMb();
    ASSERT_GT(before, 0);
    ASSERT_GT(footprintBefore, 0);
    std::vector<char> block(64u << 20);
    // Writes one byte in every 4096, so that each page of the block is really backed by memory and
    // not just reserved.
    for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
    // 64 MiB is about 67.1 million bytes, so a bound of 60 leaves room for pages that other parts
    // of the process give back meanwhile.
    EXPECT_GE(ProcessRssMb() - before, 60);
    // Allocators may hand back pages they held as private memory already.
    EXPECT_GE(ProcessFootprintMb() - footprintBefore, 32);
    EXPECT_FALSE(HwModelString().empty());
}

TEST(DesktopProcess, LanguagesFromTheLocaleVariables) {
    // A null pointer stands for a variable that is not set. In the first case LANGUAGE is split at
    // the colons and the language of LANG follows; in the second LC_ALL beats LANG, and its
    // encoding and modifier are cut off.
    const struct {
        const char* language;
        const char* all;
        const char* lang;
        std::vector<std::string> want;
    } cases[] = {
        {"de_DE:fr", nullptr, "en_US.UTF-8", {"de-DE", "fr", "en-US"}},
        {nullptr, "pt_BR.UTF-8@x", "en_US.UTF-8", {"pt-BR"}},
        {"de", nullptr, "C", {}}, // LANGUAGE counts only with a real locale
        {nullptr, nullptr, nullptr, {}},
    };
    for (const auto& c : cases) {
        c.language ? setenv("LANGUAGE", c.language, 1) : unsetenv("LANGUAGE");
        c.all ? setenv("LC_ALL", c.all, 1) : unsetenv("LC_ALL");
        // LC_MESSAGES ranks between LC_ALL and LANG, so a value inherited from the surrounding
        // environment would change the results.
        unsetenv("LC_MESSAGES");
        c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
        EXPECT_EQ(PreferredLanguages(), c.want) << (c.language ? c.language : "-");
    }
}

TEST(DesktopProcess, PinchDeltasOfTwoGesturesAddUpOnceTheApplicationHasAWindow) {
    XvfbServer x;
    std::string why;
    ASSERT_TRUE(x.Start(why)) << why;
    desktop::HandleMagnifyGesture(true, 0.5);
    EXPECT_EQ(PollTrackpadMagnificationDelta(), 0.0); // no window of ours yet: nothing installed

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 64, 64, 0, 0, 0);
    // Xlib expects 32-bit property data as an array of long, even where a long has 64 bits, so the
    // pid must be widened before its address is passed.
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d, w);
    // Requests wait in this connection's buffer until they are flushed. XSync returns once the
    // server has handled them, so the window and its pid can be found by the next poll.
    XSync(d, False);

    PollTrackpadMagnificationDelta(); // installs the handler on the window, drops the earlier delta
    desktop::HandleMagnifyGesture(true, 0.1);
    desktop::HandleMagnifyGesture(false, 0.25);
    desktop::HandleMagnifyGesture(true, -0.05);
    desktop::HandleMagnifyGesture(false, -0.2);
    // The flag marks the start of a gesture, and the values are totals since that start. The first
    // gesture goes from 0.1 to 0.25 and the second from -0.05 to -0.2, so the steps add up to 0.25
    // - 0.2 = 0.05.
    EXPECT_NEAR(PollTrackpadMagnificationDelta(), 0.25 - 0.2, 1e-12);
    // Polling takes the sum away, so a second poll without new gestures gives exactly zero.
    EXPECT_EQ(PollTrackpadMagnificationDelta(), 0.0);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    PreventAppNap(); // no system bus here: still returns, twice
    PreventAppNap();
}


TEST(DesktopProcess, PinchIsUnavailableWhenAnotherClientHasTheGestures) {
    XvfbServer x;
    std::string why;
    ASSERT_TRUE(x.Start(why)) << why;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 64, 64, 0, 0, 0);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d, w);
    // Another client (this connection) takes the pinch gestures first: only
    // one client may have them on a window, so ours is refused (BadAccess).
    int major = 2, minor = 4;
    ASSERT_EQ(XIQueryVersion(d, &major, &minor), Success);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_GesturePinchBegin);
    XISetMask(bits, XI_GesturePinchUpdate);
    XISetMask(bits, XI_GesturePinchEnd);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, w, &mask, 1);
    // The server must have granted the gestures to this connection before the poll below asks for
    // them, or the order of the two clients would be open.
    XSync(d, False);

    // Xlib's default handler ends the process on an error such as BadAccess, so merely getting
    // past this line is part of the test.
    EXPECT_EQ(PollTrackpadMagnificationDelta(), 0.0); // the process goes on
    desktop::HandleMagnifyGesture(true, 0.5);
    EXPECT_EQ(PollTrackpadMagnificationDelta(), 0.0); // nothing installed
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}
} // namespace
} // namespace Platform::test

namespace Platform::test {
namespace {

TEST(DesktopDisplay, RefreshesComeFromTheDisplayWhileThereIsOne) {
    XvfbServer x;
    std::string why;
    ASSERT_TRUE(x.Start(why)) << why;
    EXPECT_TRUE(WaitForDisplayRefresh(0, 0, 1.0, 1));
    EXPECT_TRUE(WaitForDisplayRefresh(0, 0, 1.0, 2));
    EXPECT_STREQ(desktop::DisplayRefreshSourceForTesting(), "display");
    // Stopped while the server is still running. The source goes back to "none", so the next wait
    // has to choose one afresh.
    StopDisplayRefreshClock();
    EXPECT_STREQ(desktop::DisplayRefreshSourceForTesting(), "none");
    x.Stop();
    // Without a display a timer stands in.
    EXPECT_TRUE(WaitForDisplayRefresh(0, 0, 100.0, 1));
    EXPECT_STREQ(desktop::DisplayRefreshSourceForTesting(), "timer");
    StopDisplayRefreshClock();
}

} // namespace
} // namespace Platform::test
