// Servers and clients through OpenGL, in one process and between two, with
// Mesa's software renderer behind an EGL surfaceless context.
#define GL_GLEXT_PROTOTYPES 1
#include "platform/os/gl/Gl.h"
#include "platform/os/sharing/FrameSharing.h"
#include "platform/sharing/Sharing.h"
#include "tests/sharing/Gradient.h"
#include "tests/support/Services.h"
#include "tests/support/TestSupport.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <future>
#include <thread>

namespace Platform {
namespace {

using test::Gradient;

// Runs the public sharing calls against a headless OpenGL context, first with servers and clients
// in this process, then with a helper program or the command-line tool as the other side. Pictures
// start as gradients in textures, are published by a server, fetched by a client as another
// texture and read back for comparison. The fixture makes the context current before a test and
// owns the handles and textures its helpers create, destroying them while the context still
// exists. Tests that run the tool check its exit codes, along with its output text or the PNG it
// writes.
class Sharing : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        gl_ = os::HeadlessGlContext::Create(err);
        // A fatal failure here makes GoogleTest skip the test body, so tests can count on a
        // current context.
        ASSERT_TRUE(gl_ && gl_->MakeCurrent()) << err;
    }
    void TearDown() override {
        // A test that destroys a server itself must take it out of servers_, or it is destroyed a
        // second time here.
        for (auto* s : servers_) SyphonServerDestroy(s);
        for (auto* c : clients_) SyphonClientDestroy(c);
        for (uint32_t t : textures_) os::GlDeleteTexture(t);
    }

    SyphonServerHandle* Server(const std::string& name) {
        auto* s = SyphonServerCreate(name);
        EXPECT_TRUE(s);
        servers_.push_back(s);
        return s;
    }
    SyphonClientHandle* Client() {
        clients_.push_back(SyphonClientCreate());
        return clients_.back();
    }
    uint32_t Texture(const std::vector<uint8_t>& pixels, int w, int h) {
        textures_.push_back(os::GlCreateTexture(pixels.data(), w, h));
        return textures_.back();
    }
    static std::vector<std::string> ListedNames() {
        std::vector<std::string> names;
        for (const auto& s : SyphonGetAvailableServers()) names.push_back(s.name);
        return names;
    }
    // Gives an empty string for a name that is not listed. The start conditions below rely on
    // that. A connect with nothing but an empty uuid takes the first listed server, so a name has
    // to be listed before its result is used.
    static std::string UuidOf(const std::string& name) {
        for (const auto& s : SyphonGetAvailableServers())
            if (s.name == name) return s.uuid;
        return "";
    }

    std::unique_ptr<os::HeadlessGlContext> gl_;
    std::vector<SyphonServerHandle*> servers_;
    std::vector<SyphonClientHandle*> clients_;
    std::vector<uint32_t> textures_;
};

using Names = std::vector<std::string>;

TEST_F(Sharing, WithoutACurrentContextNothingIsCreatedOrConnected) {
    auto* server = Server("Present");
    gl_->Release();
    EXPECT_EQ(SyphonServerCreate("Absent"), nullptr);
    auto* client = Client();
    EXPECT_FALSE(SyphonClientConnect(client, "", "", ""));
    int w = 1, h = 1;
    EXPECT_EQ(SyphonClientGetFrameTexture(client, w, h), 0u);
    // Both started at 1, so a sum of 0 shows that the failed call cleared the size.
    EXPECT_EQ(w + h, 0);
    EXPECT_EQ(ListedNames(), Names{"Present"}); // listing needs no context
    ASSERT_TRUE(gl_->MakeCurrent());
    SyphonServerDestroy(server);
    servers_.clear();
    EXPECT_TRUE(ListedNames().empty());
}

TEST_F(Sharing, NullHandlesAreIgnored) {
    int w = 1, h = 1;
    SyphonServerUpdateName(nullptr, "x");
    SyphonServerPublish(nullptr, 1, 1, 1, false);
    EXPECT_FALSE(SyphonServerHasClients(nullptr));
    SyphonServerDestroy(nullptr);
    EXPECT_FALSE(SyphonClientConnect(nullptr, "", "", ""));
    EXPECT_FALSE(SyphonClientIsConnected(nullptr));
    EXPECT_FALSE(SyphonClientHasNewFrame(nullptr));
    EXPECT_FALSE(SyphonClientWaitForNewFrame(nullptr, 1));
    EXPECT_EQ(SyphonClientGetFrameTexture(nullptr, w, h), 0u);
    EXPECT_EQ(w + h, 0);
    SyphonClientDestroy(nullptr);
    EXPECT_TRUE(SyphonServerCanReportClients());
}

TEST_F(Sharing, EmptyNamesPublishUnderTheDefaultName) {
    auto* server = Server("");
    EXPECT_EQ(ListedNames(), Names{"Morvanta Output"});
    SyphonServerUpdateName(server, "Stage");
    EXPECT_EQ(ListedNames(), Names{"Stage"});
    // An empty name restores the default on a rename too, not just at creation.
    SyphonServerUpdateName(server, "");
    EXPECT_EQ(ListedNames(), Names{"Morvanta Output"});
    const auto listed = SyphonGetAvailableServers();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].appName, os::SharingApplicationName());
    EXPECT_EQ(listed[0].uuid.size(), 36u);
}

TEST_F(Sharing, PublishingNothingForZeroTextureOrSize) {
    auto* server = Server("Zero");
    const auto pixels = Gradient(4, 4);
    const uint32_t texture = Texture(pixels, 4, 4);
    auto* client = Client();
    // With all three criteria empty the first listed server is taken, here the one server there
    // is. Being connected, the client would see a frame if one of the calls below published it.
    ASSERT_TRUE(SyphonClientConnect(client, "", "", ""));
    struct Case { uint32_t texture; int w, h; } cases[] = {{0, 4, 4}, {texture, 0, 4}, {texture, 4, 0}, {texture, -4, 4}};
    for (const auto& c : cases) SyphonServerPublish(server, c.texture, c.w, c.h, false);
    EXPECT_FALSE(SyphonClientHasNewFrame(client));
    int w = 1, h = 1;
    EXPECT_EQ(SyphonClientGetFrameTexture(client, w, h), 0u);
    EXPECT_EQ(w + h, 0);
}

TEST_F(Sharing, ConnectTakesTheFirstListedMatch) {
    // Two servers told apart by the size of what they publish.
    auto* alpha = Server("Alpha");
    auto* beta = Server("Beta");
    // Published before this test has any client: the clients below still get these frames, so a
    // server's newest frame is kept for those who connect later.
    SyphonServerPublish(alpha, Texture(Gradient(2, 2), 2, 2), 2, 2, false);
    SyphonServerPublish(beta, Texture(Gradient(3, 3), 3, 3), 3, 3, false);
    const std::string app = os::SharingApplicationName(), betaUuid = UuidOf("Beta");
    const std::string gone = "00000000-0000-4000-8000-000000000000";
    // A server matches by an equal uuid, or by application and name together; the first listed
    // server that meets either is taken. For {app, Alpha, betaUuid}, Alpha meets the second rule
    // and Beta the first, and Alpha is listed before Beta, so the expected size is 2.
    struct Case {
        std::string app, name, uuid;
        int expectSize; // 0: no connection
    } cases[] = {
        {"", "", "", 2},              // nothing given: the first listed
        {"", "", betaUuid, 3},        // by id
        {app, "Beta", "", 3},         // by application and name
        {app, "Beta", gone, 3},       // an id that no longer exists falls back to the names
        {app, "Alpha", betaUuid, 2},  // both rules match, the first listed wins
        {app, "", "", 0},             // an application alone names nothing
        {"", "Beta", "", 0},          // nor does a name alone
        {"Other", "Beta", "", 0},
        {app, "Gamma", "", 0},
        {"", "", gone, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app + "|" + c.name + "|" + c.uuid);
        auto* client = Client();
        ASSERT_EQ(SyphonClientConnect(client, c.app, c.name, c.uuid), c.expectSize != 0);
        EXPECT_EQ(SyphonClientIsConnected(client), c.expectSize != 0);
        int w = 0, h = 0;
        const uint32_t texture = SyphonClientGetFrameTexture(client, w, h);
        EXPECT_EQ(texture != 0, c.expectSize != 0);
        EXPECT_EQ(w, c.expectSize);
        EXPECT_EQ(h, c.expectSize);
    }
}

TEST_F(Sharing, ReceivedFramesMatchAndLeaveTheContextAsItWas) {
    constexpr int kW = 37, kH = 21; // odd widths catch row-alignment mistakes
    auto* server = Server("Round trip");
    auto* client = Client();
    ASSERT_TRUE(SyphonClientConnect(client, "", "Round trip", UuidOf("Round trip")));
    const auto pixels = Gradient(kW, kH);
    const uint32_t source = Texture(pixels, kW, kH);

    // Application state the layer must not disturb.
    GLuint appTexture = 0, appFramebuffer = 0, appBuffer = 0;
    glGenTextures(1, &appTexture);
    // Non-default bindings and pixel settings are put in place so that a layer that resets state
    // to defaults, rather than restoring it, is caught.
    glBindTexture(GL_TEXTURE_2D, appTexture);
    glGenFramebuffers(1, &appFramebuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, appFramebuffer);
    glGenBuffers(1, &appBuffer);
    // While a buffer is bound here, OpenGL takes an upload's data pointer as an offset into it, so
    // this binding would spoil an upload from memory that did not set it aside.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, appBuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Taken at face value, this would make the rows of a 37-pixel-wide upload start 5 pixels
    // apart.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 5);

    SyphonServerPublish(server, source, kW, kH, false);
    EXPECT_TRUE(SyphonClientHasNewFrame(client));
    int w = 0, h = 0;
    const uint32_t received = SyphonClientGetFrameTexture(client, w, h);
    ASSERT_NE(received, 0u);
    EXPECT_FALSE(SyphonClientHasNewFrame(client));
    int w2 = 0, h2 = 0;
    EXPECT_EQ(SyphonClientGetFrameTexture(client, w2, h2), received); // no new frame: the same texture
    EXPECT_EQ(std::make_pair(w2, h2), std::make_pair(kW, kH));

    GLint v = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &v);
    EXPECT_EQ(GLuint(v), appTexture);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &v);
    EXPECT_EQ(GLuint(v), appFramebuffer);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &v);
    EXPECT_EQ(GLuint(v), appBuffer);
    // The test binds no pack buffer, so anything but 0 would be one the layer left behind.
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &v);
    EXPECT_EQ(v, 0);
    glGetIntegerv(GL_PACK_ALIGNMENT, &v);
    EXPECT_EQ(v, 1);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &v);
    EXPECT_EQ(v, 5);
    // glGetError reports errors recorded earlier, so this covers the publish and fetch as well as
    // the queries.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    // Back to the defaults before reading back, so that the application state set above cannot
    // influence the transfer.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    std::vector<uint8_t> back;
    ASSERT_TRUE(os::GlReadTexture(received, w, h, back));
    EXPECT_EQ(back, pixels);
    glDeleteBuffers(1, &appBuffer);
    glDeleteFramebuffers(1, &appFramebuffer);
    glDeleteTextures(1, &appTexture);
}

// ---- with a second process ----

class SharingPeers : public Sharing {
protected:
    bool StartPublisher(const std::string& name, int w, int h, bool flipped) {
        std::vector<std::string> argv = {MORVANTA_SHARING_PEER, "publish", name, std::to_string(w), std::to_string(h)};
        if (flipped) argv.push_back("flipped");
        std::string err;
        // The peer counts as started once its server shows up in this process's list, so UuidOf
        // finds it right after a successful return.
        const bool ok = peer_.Start(argv, [&] { return !UuidOf(name).empty(); }, err, std::chrono::seconds(20), false);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
    test::ServiceProcess peer_;
};

TEST_F(SharingPeers, FramesCrossProcessesByteExact) {
    constexpr int kW = 64, kH = 48;
    // The peer computes its picture with the same function, so both sides know the expected bytes
    // without exchanging them.
    const auto gradient = Gradient(kW, kH);
    for (bool flipped : {false, true}) {
        SCOPED_TRACE(flipped ? "flipped" : "plain");
        // A name per pass keeps UuidOf from picking up a publisher of the other pass.
        const std::string name = flipped ? "Peer flipped" : "Peer plain";
        ASSERT_TRUE(StartPublisher(name, kW, kH, flipped));
        auto* client = Client();
        ASSERT_TRUE(SyphonClientConnect(client, "", "", UuidOf(name)));
        ASSERT_TRUE(test::WaitFor([&] { return SyphonClientHasNewFrame(client); }));
        int w = 0, h = 0;
        const uint32_t texture = SyphonClientGetFrameTexture(client, w, h);
        ASSERT_NE(texture, 0u);
        ASSERT_EQ(std::make_pair(w, h), std::make_pair(kW, kH));
        std::vector<uint8_t> back;
        ASSERT_TRUE(os::GlReadTexture(texture, w, h, back));
        // A flipped texture holds its rows top-down; clients get the picture upright.
        EXPECT_EQ(back, flipped ? test::FlipRows(gradient, kW, kH) : gradient);
        peer_.Stop();
    }
}

TEST_F(SharingPeers, AKilledServerLeavesTheListAtOnce) {
    ASSERT_TRUE(StartPublisher("Doomed", 8, 8, false));
    auto* client = Client();
    // Kept because a dead server is no longer listed and its uuid could not be looked up later.
    const std::string uuid = UuidOf("Doomed");
    ASSERT_TRUE(SyphonClientConnect(client, "", "", uuid));
    ASSERT_TRUE(test::WaitFor([&] { return SyphonClientHasNewFrame(client); }));
    peer_.Kill();
    // No retry: the first listing after the kill must already omit the server. Listing also clears
    // a dead server's files, which the check at the end relies on.
    EXPECT_TRUE(ListedNames().empty());
    EXPECT_FALSE(SyphonClientIsConnected(client));
    int w = 1, h = 1;
    // A frame had arrived and was never fetched, yet it is not handed out once the server is dead.
    EXPECT_EQ(SyphonClientGetFrameTexture(client, w, h), 0u);
    // The files it left behind are gone too.
    for (const auto& e : std::filesystem::directory_iterator(os::SharingDirectoryPath()))
        EXPECT_EQ(e.path().filename().string().find(uuid), std::string::npos) << e.path();
}

TEST_F(SharingPeers, AWaitingClientWakesOnAPublishOrADeathInAnotherProcess) {
    struct Case {
        const char* name;
        const char* publishAfterMs; // the client is asleep by then
        bool killed;                // the publisher is killed instead of publishing
    } cases[] = {{"Later", "300", false}, {"Silent", "600000", true}};
    // For Silent, 600000 ms is as long as the 600 s wait, so no frame can arrive inside the 120 s
    // limit checked below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        ASSERT_TRUE(peer_.Start({MORVANTA_SHARING_PEER, "publish-later", c.name, c.publishAfterMs},
                                [&] { return !UuidOf(c.name).empty(); }, err, std::chrono::seconds(20), false))
            << err;
        auto* client = Client();
        ASSERT_TRUE(SyphonClientConnect(client, "", "", UuidOf(c.name)));
        // Declared outside the if because the destructor of a future from std::async waits for its
        // task; inside, the kill would be over before the client began to wait.
        std::future<void> killer;
        if (c.killed)
            killer = std::async(std::launch::async, [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                peer_.Kill();
            });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SyphonClientWaitForNewFrame(client, 600), !c.killed);
        // Waits until the kill has finished before peer_ is used again from this thread.
        if (killer.valid()) killer.get();
        // Far inside the bound: a dead server is noticed by the wait itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
        int w = 0, h = 0;
        EXPECT_EQ(SyphonClientGetFrameTexture(client, w, h) != 0, !c.killed);
        peer_.Stop();
    }
}

TEST_F(SharingPeers, HasClientsFollowsAClientProcess) {
    auto* server = Server("Watched");
    EXPECT_FALSE(SyphonServerHasClients(server));
    std::string err;
    // The server's own view of its clients is the start condition, so a successful start already
    // proves that the client was noticed.
    ASSERT_TRUE(peer_.Start({MORVANTA_SHARING_PEER, "client", UuidOf("Watched")},
                            [&] { return SyphonServerHasClients(server); }, err, std::chrono::seconds(20), false))
        << err;
    peer_.Kill();
    // The client was killed and could not sign off, yet it must stop counting at once.
    EXPECT_FALSE(SyphonServerHasClients(server));
}

TEST_F(SharingPeers, CommandLinePublishesListsAndGrabsAPicture) {
    const std::string tool = test::BinDir() + "/morvanta-platform";
    std::string err;
    ASSERT_TRUE(peer_.Start({tool, "share", "publish", "Pattern", "--size", "96x54", "--seconds", "30"},
                            [&] { return !UuidOf("Pattern").empty(); }, err, std::chrono::seconds(20)))
        << err;
    const auto list = test::RunProgram({tool, "share", "list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find("Pattern"), std::string::npos) << list.out;
    const std::string png = test::TempRoot() + "/grab.png";
    const auto grab = test::RunProgram({tool, "share", "grab", "Pattern", "-o", png});
    ASSERT_EQ(grab.code, 0) << grab.err;
    const std::string bytes = test::ReadFile(png);
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // In a PNG, width and height are big-endian 32-bit numbers after 16 bytes of signature and
    // chunk header: 0x60 is 96 and 0x36 is 54. The explicit length 8 is needed because the literal
    // contains zero bytes.
    EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\0\x60\0\0\0\x36", 8)); // 96 x 54
    // The tool's exit codes differ: 1 when the server is not found, 2 for arguments it does not
    // accept.
    EXPECT_EQ(test::RunProgram({tool, "share", "grab", "Nobody", "-o", png}).code, 1);
    EXPECT_EQ(test::RunProgram({tool, "share", "list", "--bogus"}).code, 2);
}

TEST_F(SharingPeers, CommandLineGrabWaitsForALateServer) {
    const std::string tool = test::BinDir() + "/morvanta-platform";
    const std::string png = test::TempRoot() + "/late.png";
    auto grab = std::async(std::launch::async, [&] {
        return test::RunProgram({tool, "share", "grab", "Late", "--wait", "60", "-o", png});
    });
    // The grab is looking before the server exists.
    ASSERT_EQ(grab.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_TRUE(StartPublisher("Late", 8, 6, false));
    const test::ProgramResult r = grab.get();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(test::ReadFile(png).substr(16, 8), std::string("\0\0\0\x08\0\0\0\x06", 8));
    // Without a server the wait ends with the usual failure.
    const test::ProgramResult none = test::RunProgram({tool, "share", "grab", "Nobody", "--wait", "0.2"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("no server named 'Nobody'"), std::string::npos) << none.err;
}

TEST(SharingCommand, RefusesWhatItCannotDo) {
    const std::string tool = test::BinDir() + "/morvanta-platform";
    // 9000x9000 at 4 bytes a pixel is 324,000,000 bytes, over the 268,435,456 of 256 MiB. 16385x16
    // needs about 1 MiB and is refused for its width instead.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err; // part of standard error
    } cases[] = {
        // Over 256 MiB a frame: refused before anything is published.
        {{"share", "publish", "--size", "9000x9000", "--seconds", "1"}, 2, "too large to share"},
        {{"share", "publish", "--size", "16385x16", "--seconds", "1"}, 2, "too large to share"},
        {{"share", "publish", "--size", "640x480x", "--seconds", "1"}, 2, "--size expects WxH"},
        {{"share", "grab", "x", "--wait", "inf"}, 2, "--wait takes"},
        {{"share", "grab", "x", "--wait", "-1"}, 2, "--wait takes"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const test::ProgramResult r = test::RunProgram(argv);
        // Labels the failure with the fourth argument, so a row needs at least four.
        EXPECT_EQ(r.code, c.code) << c.args[3];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("published"), std::string::npos) << r.out;
    }
    // --help gives the whole usage, options included.
    const test::ProgramResult help = test::RunProgram({tool, "share", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--wait"), std::string::npos) << help.out;
}

} // namespace
} // namespace Platform
