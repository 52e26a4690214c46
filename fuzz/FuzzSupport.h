#pragma once
// Shared by the fuzz targets: a private folder per process, used as HOME and
// the settings folder so that a run never touches the user's files.
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Creates a fresh folder under $TMPDIR (or /tmp), points HOME, XDG_DATA_HOME
// and XDG_RUNTIME_DIR into it and returns its path. Aborts when it cannot:
// a target that ran against the real home folder could damage it.
const std::string& PrivateRoot();

// Writes `size` bytes to `path`, replacing it; aborts on failure (the target
// would otherwise test nothing).
void WriteBytes(const std::string& path, const uint8_t* data, size_t size);

// Names in a folder (not recursive), sorted, joined by '\n'.
std::string ListFolder(const std::string& folder);

// Moves the process into a network namespace of its own with only loopback
// up, so that fuzzed redirects and host names can reach nothing but this
// machine's loopback. Aborts when that is impossible.
void IsolateNetwork();

// Reads an HTTP request's head from a loopback server's connection, bounded
// in size (64 KiB) and time (2 s per read), so that closing the socket
// afterwards is an orderly end, not a reset. Returns what arrived.
std::string ReadRequestHead(int fd);

} // namespace fuzz
