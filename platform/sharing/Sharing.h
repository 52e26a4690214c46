#pragma once
// Frame sharing: publishing OpenGL textures to other applications under a
// server name, and receiving theirs.
//
// Call every function on the thread whose OpenGL context is current (the
// render thread); a server or client lives in the context that was current
// when it was created. Servers are visible to the applications of the same
// user on this machine.
//
// A published frame reaches clients when its read-back has finished: at once
// with a software renderer, at the latest with the next publish (the read of
// one frame overlaps the rendering of the next) or when the server is
// destroyed with its context current.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

struct SyphonServerHandle;
struct SyphonClientHandle;

struct SyphonServerInfo {
    std::string appName;
    std::string name;
    std::string uuid;
};

// Name a server is published under when the requested name is empty.
inline constexpr const char* kSyphonDefaultServerName = "Morvanta Output";

// Null without a current OpenGL context or when the server cannot be set up.
SyphonServerHandle* SyphonServerCreate(const std::string& name);
// Renames the server; an empty name publishes under the default name again.
void SyphonServerUpdateName(SyphonServerHandle* handle, const std::string& name);
// Publishes level 0 of the 2D texture `textureId` (width x height). `flipped`:
// the texture's rows are stored top-down; clients receive the picture upright
// either way. Nothing happens for a zero texture id or size, nor for frames
// over 16384 pixels a side or 256 MiB (for example 8192 x 8192 is the largest square).
void SyphonServerPublish(SyphonServerHandle* handle, uint32_t textureId, int width, int height, bool flipped);
bool SyphonServerHasClients(SyphonServerHandle* handle);
bool SyphonServerCanReportClients();
void SyphonServerDestroy(SyphonServerHandle* handle);

// Live servers of this user, oldest first.
std::vector<SyphonServerInfo> SyphonGetAvailableServers();

SyphonClientHandle* SyphonClientCreate();
// Drops any earlier connection, then connects to the first listed server whose
// UUID equals `uuid`, or else whose application name and server name both
// equal the given (non-empty) ones; with all three empty, to the first listed
// server. False without a current OpenGL context or a matching live server.
bool SyphonClientConnect(SyphonClientHandle* handle, const std::string& appName, const std::string& serverName,
                         const std::string& uuid);
bool SyphonClientIsConnected(SyphonClientHandle* handle);
bool SyphonClientHasNewFrame(SyphonClientHandle* handle);
// Blocks the calling thread until the server publishes a frame newer than the
// one last received, for at most `seconds` (0 to 86400; other values return
// false at once); the server wakes it, nothing polls. True when a new frame is
// waiting; false when none came in time or the connection is lost (a server
// that dies is noticed within 0.1 s). Needs no OpenGL context.
bool SyphonClientWaitForNewFrame(SyphonClientHandle* handle, double seconds);
// The texture (GL_TEXTURE_2D, RGBA8, owned by the client handle, upright)
// holding the newest frame, with its size; the same texture and size again
// when no new frame arrived; 0 with size 0 x 0 when there is no frame or no
// valid connection. The texture stays valid until the next call or Destroy.
uint32_t SyphonClientGetFrameTexture(SyphonClientHandle* handle, int& width, int& height);
void SyphonClientDestroy(SyphonClientHandle* handle);

} // namespace Platform
