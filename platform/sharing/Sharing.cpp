// Frame-sharing servers and clients over the layer's own transport: a server
// reads the application's texture back and writes it into its frame file, a
// client copies the newest frame out and uploads it into a texture it owns.
#include "platform/sharing/Sharing.h"

#include "platform/os/gl/Gl.h"
#include "platform/os/sharing/FrameSharing.h"

#include <memory>
#include <new>
#include <vector>

namespace Platform {
namespace {

// Members are destroyed in reverse order, so the reader goes before the frame server whose raw
// pointer it was given as the sink's context.
struct GlServer {
    std::unique_ptr<os::FrameServer> frames;
    std::unique_ptr<os::GlTextureReader> reader;

    // The context must be the FrameServer itself, since the cast is unchecked; both Read and
    // Finish are given `frames.get()`.
    static void Sink(void* context, const os::GlTextureReader::Rows& rows) {
        static_cast<os::FrameServer*>(context)->Publish(rows.firstRow, rows.rowStride, rows.width, rows.height);
    }
};

struct GlClient {
    std::unique_ptr<os::FrameClient> frames;
    std::unique_ptr<os::GlTextureUploader> uploader;
    std::vector<uint8_t> pixels; // reused between frames
};

// The frame last received: the client's texture as it was at that fetch.
struct FrameImage {
    uint32_t texture = 0;
    int width = 0;
    int height = 0;
};

// Returns a reference to the argument or to the static default, so the result must not outlive the
// string passed in. Both callers use it within the same expression.
const std::string& PublishedName(const std::string& requested) {
    static const std::string sDefault = kSyphonDefaultServerName;
    return requested.empty() ? sDefault : requested;
}

} // namespace

struct SyphonServerHandle {
    std::unique_ptr<GlServer> server;
    // The name as requested, which may be empty, not the default published in its place.
    std::string name;
};

struct SyphonClientHandle {
    std::unique_ptr<GlClient> client;
    // Null from each connect until the first successful upload.
    std::unique_ptr<FrameImage> frame;
    // What the caller asked for at the last successful connect, not the matched server's own
    // details.
    std::string appName, name, uuid;
};

SyphonServerHandle* SyphonServerCreate(const std::string& name) {
    if (!os::CurrentGlContext()) return nullptr;
    auto server = std::make_unique<GlServer>();
    server->reader = os::GlTextureReader::Create();
    std::string err;
    server->frames = os::FrameServer::Create(PublishedName(name), os::SharingApplicationName(), err);
    // Either half may have failed; the unique_ptr then releases the other.
    if (!server->reader || !server->frames) return nullptr;
    return new SyphonServerHandle{std::move(server), name};
}

void SyphonServerUpdateName(SyphonServerHandle* handle, const std::string& name) {
    // Compares requested names, so repeating the same one does not reach the transport.
    if (!handle || !handle->server || name == handle->name) return;
    handle->server->frames->SetName(PublishedName(name));
    handle->name = name;
}

void SyphonServerPublish(SyphonServerHandle* handle, uint32_t textureId, int width, int height, bool flipped) {
    if (!handle || !handle->server || width <= 0 || height <= 0 || textureId == 0) return;
    // Frames the transport cannot carry are not read back at all.
    if (!os::SharedFrameFits(width, height)) return;
    GlServer& s = *handle->server;
    // Rows may reach the sink after this call returns, in which case they arrive through a later
    // call such as Finish. The context therefore has to live as long as the reader.
    s.reader->Read(textureId, width, height, flipped, &GlServer::Sink, s.frames.get());
}

bool SyphonServerHasClients(SyphonServerHandle* handle) {
    return handle && handle->server && handle->server->frames->HasClients();
}

bool SyphonServerCanReportClients() { return true; }

void SyphonServerDestroy(SyphonServerHandle* handle) {
    if (!handle) return;
    if (handle->server) {
        // A read still in flight is handed over before the server goes.
        handle->server->reader->Finish(&GlServer::Sink, handle->server->frames.get());
    }
    delete handle;
}

std::vector<SyphonServerInfo> SyphonGetAvailableServers() {
    std::vector<SyphonServerInfo> out;
    for (auto& s : os::ListSharedServers()) out.push_back({std::move(s.appName), std::move(s.name), std::move(s.uuid)});
    return out;
}

SyphonClientHandle* SyphonClientCreate() { return new SyphonClientHandle; }

// Any earlier connection is dropped first, so a failed connect leaves the handle disconnected
// rather than on its old server.
bool SyphonClientConnect(SyphonClientHandle* handle, const std::string& appName, const std::string& serverName,
                         const std::string& uuid) {
    if (!handle) return false;
    // The frame names a texture owned by the client's uploader, so it must not outlast the client.
    handle->frame.reset();
    handle->client.reset();
    if (!os::CurrentGlContext()) return false;

    const auto servers = os::ListSharedServers();
    const os::SharedServerInfo* match = nullptr;
    for (const auto& s : servers) {
        // An empty uuid on either side is no match; otherwise two blanks would count as equal.
        const bool byUuid = !uuid.empty() && !s.uuid.empty() && s.uuid == uuid;
        // Both names are required: an application name with an empty server name matches nothing
        // here, and the fallback below does not apply either.
        const bool byName = !appName.empty() && s.appName == appName && !serverName.empty() && s.name == serverName;
        if (byUuid || byName) {
            match = &s;
            break;
        }
    }
    // Only a request with no criteria at all takes the first server listed.
    if (!match && appName.empty() && serverName.empty() && uuid.empty() && !servers.empty()) match = &servers.front();
    if (!match) return false;

    auto client = std::make_unique<GlClient>();
    std::string err;
    // The uuid comes from the list entry, so a match by name also connects by uuid.
    client->frames = os::FrameClient::Connect(match->uuid, err);
    client->uploader = os::GlTextureUploader::Create();
    if (!client->frames || !client->uploader || !client->frames->IsValid()) return false;
    // Stored only once every part works, so a non-null client always has both its frames and its
    // uploader.
    handle->client = std::move(client);
    handle->appName = appName;
    handle->name = serverName;
    handle->uuid = uuid;
    return true;
}

bool SyphonClientIsConnected(SyphonClientHandle* handle) {
    return handle && handle->client && handle->client->frames->IsValid();
}

bool SyphonClientHasNewFrame(SyphonClientHandle* handle) {
    return handle && handle->client && handle->client->frames->HasNewFrame();
}

bool SyphonClientWaitForNewFrame(SyphonClientHandle* handle, double seconds) {
    return handle && handle->client && handle->client->frames->WaitForNewFrame(seconds);
}

// Returns the last texture again when nothing new has arrived, and 0 with a zero size when
// disconnected or before the first frame.
uint32_t SyphonClientGetFrameTexture(SyphonClientHandle* handle, int& width, int& height) {
    width = 0;
    height = 0;
    if (!handle || !handle->client || !handle->client->frames->IsValid()) return 0;
    GlClient& c = *handle->client;
    int w = 0, h = 0;
    // The frame's size comes from the other application: a frame this
    // process has no memory for is skipped, and the last one stays.
    try {
        if (c.frames->ReadNewest(c.pixels, w, h) == os::FrameClient::Read::NewFrame) {
            // A failed upload returns 0 and keeps the previous image. Texture and size are
            // replaced together: if a 3840x2160 frame fails after a 1920x1080 one, the caller
            // still gets 1920x1080.
            if (const uint32_t texture = c.uploader->Upload(c.pixels.data(), w, h))
                handle->frame = std::make_unique<FrameImage>(FrameImage{texture, w, h});
        }
    } catch (const std::bad_alloc&) {
        // Assigning a new vector gives the memory back, which clear() would not do.
        c.pixels = std::vector<uint8_t>();
    }
    if (!handle->frame) return 0;
    width = handle->frame->width;
    height = handle->frame->height;
    return handle->frame->texture;
}

void SyphonClientDestroy(SyphonClientHandle* handle) {
    if (!handle) return;
    handle->frame.reset();
    handle->client.reset();
    delete handle;
}

} // namespace Platform
