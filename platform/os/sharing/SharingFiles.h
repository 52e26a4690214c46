#pragma once
// Helpers shared by the directory and the frame files (private to os/sharing).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/os/sharing/FrameSharing.h"

namespace Platform::os::sharing_files {

inline constexpr size_t kMaxAnnouncementBytes = 16384;
inline constexpr size_t kMaxFieldBytes = 1024;

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hex; only such names
// are ever turned into file names.
bool IsUuid(const std::string& text);
std::string NewUuid();

struct Announcement {
    SharedServerInfo info;
    uint64_t created = 0; // steady order of creation (nanoseconds since the epoch)
};

std::string FormatAnnouncement(const Announcement& a);
std::optional<Announcement> ParseAnnouncement(const std::string& text);

// Writes the announcement through a temporary file and a rename.
bool WriteAnnouncement(int dirFd, const Announcement& a);
std::optional<Announcement> ReadAnnouncement(int dirFd, const std::string& uuid);

// Opens `name` in the directory for reading without following links or
// blocking, and only when it is a regular file of this user. -1 otherwise.
int OpenPeerFile(int dirFd, const std::string& name);

// With the server's lock file open: true while its server holds the lock.
bool LockHeld(int lockFd);

// Removes the files of a server whose lock nobody holds any more.
void RemoveServerFiles(int dirFd, const std::string& uuid);

} // namespace Platform::os::sharing_files
