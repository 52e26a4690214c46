#pragma once
// Files, folders and well-known locations.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os {

// $HOME, or empty when unset.
std::string HomeDirectory();

// Where the layer keeps its files: "$XDG_DATA_HOME/Morvanta" when that
// variable is an absolute path, else "$HOME/.local/share/Morvanta". Empty
// when the home directory is empty. Missing folders are created (0755);
// creation failures are left for the file operations to notice.
std::string ApplicationSupportDirectory();

// Creates `path` and its missing parents with `mode`. True when it exists as a
// directory afterwards.
bool MakeDirectories(const std::string& path, unsigned mode = 0755);

bool PathExists(const std::string& path);   // any file type, links followed
bool IsDirectory(const std::string& path);  // links followed

// Reads at most `maxBytes` of a file. False when it cannot be opened or is
// not a regular file (a FIFO or device given as a path must not block us).
bool ReadFileBytes(const std::string& path, std::string& out, size_t maxBytes = SIZE_MAX);

// The one way the layer opens a path it was given for reading. Only regular
// files are accepted: the path is opened with O_NONBLOCK (a FIFO with no
// writer would otherwise block the open for good), O_CLOEXEC and O_NOCTTY,
// checked with fstat, then made blocking again. A directory, FIFO, device or
// socket is refused with a message that says which. When `maxBytes` is given,
// a larger file is refused too. Returns the descriptor (the caller closes
// it), or -1 with `error` set; `size` receives the file's size.
struct RegularFileLimits {
    uint64_t maxBytes = UINT64_MAX;
};
int OpenRegularFile(const std::string& path, std::string& error, uint64_t* size = nullptr,
                    RegularFileLimits limits = {});

// Reads a whole regular file (opened as above) into `out`. False with
// `error` set when it cannot be opened, is not a regular file, is larger
// than `maxBytes`, or a read fails.
bool ReadRegularFile(const std::string& path, std::string& out, std::string& error,
                     size_t maxBytes = SIZE_MAX);

// Reads from the descriptor into `buffer` until `capacity` bytes or the end
// of the file, retrying interrupted reads; -1 when a read fails, else the
// bytes read. For callers that size their own buffer from OpenRegularFile.
long long ReadUpTo(int fd, void* buffer, size_t capacity);
// Closes a descriptor this layer opened (nothing for -1).
void CloseFile(int fd);

// Opens `path` for appending as a regular file (created with `mode` when
// missing), with O_APPEND so that one write() of a whole line never
// interleaves with another process's. Same refusals as OpenRegularFile.
int OpenRegularFileForAppend(const std::string& path, std::string& error, unsigned mode = 0644);

// Writes `bytes` to `path`, fsyncs and closes; truncates an existing file.
bool WriteFileDurably(const std::string& path, const std::string& bytes);

// Writes `bytes` into a temporary file in the same folder, fsyncs it and
// renames it over `path`, so that readers see the old or the new content
// and never a partial file.
bool ReplaceFileAtomically(const std::string& path, const std::string& bytes);

bool RemoveFile(const std::string& path);

struct DirectoryEntry {
    enum class Type { Directory, Other, Unknown };
    std::string name;
    Type type = Type::Unknown; // decided on the entry's target: a link to a folder is a folder
};
// Lists a directory's entries in the order the file system returns them,
// without "." and "..". False when it cannot be opened.
bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries);
// Size and modification time (nanoseconds since the epoch) of a regular
// file, links followed; false when it is missing or not a regular file.
bool RegularFileStamp(const std::string& path, uint64_t& size, int64_t& modifiedNs);
// Device and inode of a directory (links followed); false when it cannot be read.
bool DirectoryIdentity(const std::string& path, unsigned long long& device, unsigned long long& inode);

// `dir` + "/" + `name` without doubling the separator when `dir` already
// ends with one, so that one file is spelled one way ("/" + "x" is "/x").
std::string JoinPath(const std::string& dir, const std::string& name);
// The folder part of `path` (before its last "/"); "/" for "/x", "." without one.
std::string ParentFolder(const std::string& path);

// True when standard output is a terminal (progress lines make sense).
bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();

// Absolute path of the running executable, empty on failure.
std::string ExecutablePath();

} // namespace Platform::os
