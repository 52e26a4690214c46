#pragma once
// Byte layout of a frame file, shared by the server and client code (and the
// tests that play a broken peer). Little-endian, fixed offsets:
//   0      FileHeader
//   256    SlotHeader for slots 0, 1, 2 (64 bytes apart)
//   4096   slot 0 pixels, then slot 1 and slot 2, kSlotBytes apart
// The file is sparse: only the pages a frame touches take memory.
#include <cstdint>

#include "platform/os/sharing/FrameSharing.h"

namespace Platform::os::frame_file {

inline constexpr uint32_t kMagic = 0x5346564d; // "MVFS"
inline constexpr uint32_t kVersion = 1;
inline constexpr int kSlotCount = 3;
inline constexpr uint64_t kSlotBytes = kMaxSharedFrameBytes;
inline constexpr uint64_t kSlotHeaderOffset = 256;
inline constexpr uint64_t kSlotHeaderStride = 64;
inline constexpr uint64_t kPixelsOffset = 4096;

struct FileHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t slotCount;
    uint32_t closed;     // 1 once the server has stopped
    uint64_t slotBytes;
    uint64_t latest;     // number of the newest complete frame (0: none); it sits in slot latest % 3
    // Moved on after every frame and when the server stops; clients sleep on
    // it (a futex: the file is shared memory) instead of polling. A file that
    // never moves it only makes clients sleep until their own bound.
    uint32_t changes;
    uint32_t reserved;
};

// A writer makes `seq` odd, writes the metadata and pixels, then makes it even
// again; a reader accepts a copy only when it saw the same even value before
// and after.
struct SlotHeader {
    uint64_t seq;
    uint64_t frame;
    uint32_t width;
    uint32_t height;
};

static_assert(sizeof(FileHeader) == 40 && sizeof(SlotHeader) == 24);

constexpr uint64_t SlotHeaderOffset(uint64_t slot) { return kSlotHeaderOffset + slot * kSlotHeaderStride; }
constexpr uint64_t SlotPixelsOffset(uint64_t slot) { return kPixelsOffset + slot * kSlotBytes; }

} // namespace Platform::os::frame_file
