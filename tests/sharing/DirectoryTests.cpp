// The sharing directory: which directories are trusted, and announcements
// read from files that anyone of this user could have written.
#include "platform/os/sharing/FrameSharing.h"
#include "platform/os/sharing/SharingFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Platform::os {
namespace {

namespace fs = std::filesystem;

// Puts the sharing directory into good and bad states on disk, then checks what opening it,
// creating a server in it and listing it make of them; the announcement format is tested as plain
// text, without the directory. The tests that use the directory share one path, so they begin by
// deleting what is there, and their exact listing counts depend on that. Control runs from planted
// files to the public calls and back to the disk, where leftovers and modes are inspected.
TEST(SharingDirectory, RefusesDirectoriesItCannotTrust) {
    const std::string path = SharingDirectoryPath();
    const std::string elsewhere = fs::path(path).parent_path() / "elsewhere";
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void()> make;
    } cases[] = {
        {"symbolic link to a directory of ours",
         false,
         [&] {
             fs::create_directory(elsewhere);
             // The target is ours and private, so the link itself is the one thing left to object
             // to.
             chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, path);
         }},
        {"dangling symbolic link", false, [&] { fs::create_directory_symlink(elsewhere + "-missing", path); }},
        {"directory of another user",
         true,
         [&] {
             fs::create_directory(path);
             chmod(path.c_str(), 0700);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0); // nobody
         }},
        {"directory open to others", false, [&] {
             fs::create_directory(path);
             chmod(path.c_str(), 0755);
         }},
        {"regular file", false, [&] { std::fclose(std::fopen(path.c_str(), "w")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            std::printf("not root: cannot make a directory of another user, case skipped\n");
            continue;
        }
        // remove_all deletes a symbolic link without following it, so the link's target has to be
        // cleared separately.
        fs::remove_all(path);
        fs::remove_all(elsewhere);
        c.make();
        std::string err;
        EXPECT_LT(OpenSharingDirectory(true, err), 0);
        EXPECT_NE(err.find("refusing"), std::string::npos) << err;
        EXPECT_FALSE(FrameServer::Create("x", "tests", err));
        EXPECT_TRUE(ListSharedServers().empty());
        // Nothing was written through the link or into the foreign directory.
        for (const std::string& d : {path, elsewhere})
            if (fs::is_directory(d)) {
                // is_directory follows links, so in the first case the same target is looked at
                // both through the link and directly.
                EXPECT_TRUE(fs::is_empty(d)) << d;
            }
    }
    // A directory it made itself is private and used.
    fs::remove_all(path);
    std::string err;
    auto server = FrameServer::Create("x", "tests", err);
    ASSERT_TRUE(server) << err;
    struct stat st = {};
    // lstat does not follow a link, so the mode read here belongs to whatever stands at the path
    // itself.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ListSharedServers().size(), 1u);
}

TEST(SharingDirectory, AnnouncementsAreParsedStrictly) {
    using namespace sharing_files;
    const std::string uuid = NewUuid();
    ASSERT_TRUE(IsUuid(uuid));
    Announcement a;
    // A backslash and a line break would both clash with a format of escaped, one-line values, so
    // getting them back shows that writer and parser agree on the escapes.
    a.info = {"App\\Name", "Line one\nline two", uuid, 1920, 1080};
    a.created = 42;
    const auto back = ParseAnnouncement(FormatAnnouncement(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->info.appName, a.info.appName);
    EXPECT_EQ(back->info.name, a.info.name);
    EXPECT_EQ(back->info.uuid, uuid);
    EXPECT_EQ(back->info.width, 1920);
    EXPECT_EQ(back->info.height, 1080);
    EXPECT_EQ(back->created, 42u);

    // A valid start, as the sparse case below confirms, so a text built on it is refused for what
    // follows it.
    const std::string head = "morvanta-sharing 1\nuuid=" + uuid + "\n";
    // The altered uuid keeps its 36 characters but ends in a letter that is no hex digit; the
    // twenty nines do not fit in 64 bits; the last text exceeds the byte limit through its value
    // alone.
    const std::string refused[] = {
        "",
        "something else\nuuid=" + uuid + "\n",
        "morvanta-sharing 1\nname=no uuid\n",
        "morvanta-sharing 1\nuuid=../../etc/passwd\n",
        "morvanta-sharing 1\nuuid=" + uuid.substr(0, 35) + "X\n",
        head + "width=-1\n",
        head + "width=16385\n",
        head + "height=99999999999999999999\n",
        head + "width=12abc\n",
        head + "name=bad \\escape\n",
        head + "name=dangling\\\n",
        head + "name=" + std::string(1025, 'n') + "\n",
        head + "line without equals\n",
        head + "app=" + std::string(kMaxAnnouncementBytes, 'a') + "\n",
    };
    for (const auto& text : refused) EXPECT_FALSE(ParseAnnouncement(text)) << text.substr(0, 80);
    // Unknown keys are skipped, missing ones stay empty.
    const auto sparse = ParseAnnouncement(head + "future=1\n");
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->info.name, "");
    EXPECT_EQ(sparse->info.width, 0);
}

TEST(SharingDirectory, ListingClearsWhatDeadServersLeftBehind) {
    using namespace sharing_files;
    const std::string path = SharingDirectoryPath();
    fs::remove_all(path);
    std::string err;
    auto live = FrameServer::Create("live", "tests", err);
    ASSERT_TRUE(live) << err;
    auto touch = [&](const std::string& name) { std::fclose(std::fopen((path + "/" + name).c_str(), "w")); };
    // Killed while re-announcing itself, and killed before it ever announced.
    const std::string announced = NewUuid(), silent = NewUuid();
    for (const char* suffix : {".lock", ".frames", ".server"}) touch(announced + suffix);
    touch("." + announced + ".server.tmp");
    // With no .server file, a cleanup that went by announcements alone would miss this one.
    for (const char* suffix : {".lock", ".frames"}) touch(silent + suffix);
    touch("." + silent + ".server.tmp");

    const auto listed = ListSharedServers();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "live");
    for (const auto& e : fs::directory_iterator(path)) {
        const std::string name = e.path().filename();
        EXPECT_EQ(name.find(announced), std::string::npos) << name;
        EXPECT_EQ(name.find(silent), std::string::npos) << name;
    }
}

// A lister clears the files of a server whose lock nobody holds, so a
// starting server's lock file must never be seen before it is locked: a
// lister running beside servers that start never makes one unlisted.
TEST(SharingDirectory, AStartingServerIsNeverTakenForADeadOne) {
    fs::remove_all(SharingDirectoryPath());
    std::atomic<bool> stop{false};
    std::thread lister([&] {
        while (!stop.load()) ListSharedServers();
    });
    int lost = 0;
    // The server is destroyed at the end of each pass, so every pass is a fresh start for the
    // lister to collide with.
    for (int i = 0; i < 400 && !lost; ++i) {
        std::string err;
        auto server = FrameServer::Create("starting", "tests", err);
        if (!server) {
            // Breaking out instead of returning lets the lister be joined; destroying a joinable
            // std::thread ends the process.
            ADD_FAILURE() << err;
            break;
        }
        bool listed = false;
        for (const auto& s : ListSharedServers()) listed = listed || s.name == "starting";
        lost += !listed;
    }
    stop = true;
    lister.join();
    EXPECT_EQ(lost, 0);
}

} // namespace
} // namespace Platform::os
