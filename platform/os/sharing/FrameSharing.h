#pragma once
// Frames shared between processes of one user.
//
// A per-user directory ("$XDG_RUNTIME_DIR/morvanta-sharing", else
// "/dev/shm/morvanta-sharing-<uid>", else "/tmp/morvanta-sharing-<uid>")
// holds three files per server, named after its UUID: "<uuid>.lock", locked
// exclusively for the server's whole life (a server that dies, however it
// dies, releases it, so listers drop it at once);
// "<uuid>.frames", three slots of RGBA pixels guarded by sequence counters
// (clients hold a shared lock on it while connected); and "<uuid>.server", the
// announcement (name, application, UUID, frame size), replaced atomically.
// Everything read from a peer is checked before use: a broken or hostile
// server cannot make a client read or write out of bounds, allocate more than
// one frame of at most kMaxSharedFrameBytes, or wait.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform::os {

inline constexpr int kMaxSharedFrameDimension = 16384;
inline constexpr uint64_t kMaxSharedFrameBytes = uint64_t(256) << 20;
// A client waiting for a frame looks at the server's lock this often: a
// server killed outright wakes nobody.
inline constexpr double kFrameWaitLivenessSeconds = 0.1;
// The longest wait a client accepts.
inline constexpr double kMaxFrameWaitSeconds = 86400;

// True when a width x height RGBA frame fits the transport: at most
// kMaxSharedFrameDimension a side and kMaxSharedFrameBytes in all (8192 x 8192
// is the largest square).
constexpr bool SharedFrameFits(int width, int height) {
    return width > 0 && height > 0 && width <= kMaxSharedFrameDimension && height <= kMaxSharedFrameDimension &&
           uint64_t(width) * uint64_t(height) * 4 <= kMaxSharedFrameBytes;
}

struct SharedServerInfo {
    std::string appName;
    std::string name;
    std::string uuid;
    int width = 0;  // size of the last published frame, 0 before the first
    int height = 0;
};

// Path of the sharing directory for this process's environment.
std::string SharingDirectoryPath();

// Opens the sharing directory (creating it 0700 when `create`), refusing a
// symbolic link, a directory of another user and one open to other users.
// A descriptor, or -1 with err set.
int OpenSharingDirectory(bool create, std::string& err);

// Live servers, oldest first. The directory is watched with inotify, so a
// call usually costs one read; without inotify every call rescans.
std::vector<SharedServerInfo> ListSharedServers();

// This process's name as other applications see it.
std::string SharingApplicationName();

class FrameServer {
public:
    static std::unique_ptr<FrameServer> Create(const std::string& name, const std::string& appName, std::string& err);
    ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    // Re-announces the server under `name`.
    bool SetName(const std::string& name);
    // Publishes a width x height RGBA frame. Row y of the picture (y = 0 at
    // the bottom) is read from firstRow + y * rowStride; a negative stride
    // publishes a picture stored top-down. False for sizes out of range.
    bool Publish(const uint8_t* firstRow, std::ptrdiff_t rowStride, int width, int height);
    // True while at least one client is connected.
    bool HasClients();
    const std::string& Uuid() const { return uuid_; }

private:
    FrameServer() = default;
    bool Announce();

    int dirFd_ = -1, lockFd_ = -1, frameFd_ = -1, presenceFd_ = -1;
    std::string uuid_, name_, appName_;
    int width_ = 0, height_ = 0;
    uint64_t created_ = 0;
    uint64_t latest_ = 0;
    uint64_t seq_[3] = {0, 0, 0};
    uint32_t changes_ = 0;
    uint8_t* map_ = nullptr;
};

class FrameClient {
public:
    // Connects to the live server with this UUID; null with err set.
    static std::unique_ptr<FrameClient> Connect(const std::string& uuid, std::string& err);
    ~FrameClient();
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    // The server is alive and its frame file is sound.
    bool IsValid();
    // A frame newer than the last one read is waiting.
    bool HasNewFrame();

    // Sleeps until the server publishes a frame newer than the last one read,
    // for at most `seconds` (0 to 86400; other values return false at once).
    // True when a new frame is waiting; false when none came in time, or the
    // server stopped, died or its file is unsound (a server that dies without
    // stopping is noticed within kFrameWaitLivenessSeconds).
    bool WaitForNewFrame(double seconds);

    enum class Read { NewFrame, NoNewFrame, Failed };
    // Copies the newest frame, rows bottom-up and tightly packed, into
    // `pixels` (resized to width * height * 4) when it is newer than the last
    // one read. Failed when the server is gone or its file is unsound.
    Read ReadNewest(std::vector<uint8_t>& pixels, int& width, int& height);

private:
    FrameClient() = default;
    bool Alive();
    void TakePresence();
    bool ReadHeader(uint64_t& latest);
    bool LoadChanges(uint32_t& changes);

    int lockFd_ = -1, frameFd_ = -1;
    const uint8_t* map_ = nullptr;
    uint64_t mapBytes_ = 0;
    bool present_ = false;
    uint64_t lastRead_ = 0;
};

} // namespace Platform::os
