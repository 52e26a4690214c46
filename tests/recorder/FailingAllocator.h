#pragma once
// Allocation failure on request, for the recorder tests.
#include <atomic>
#include <cstddef>

namespace Platform::test {
// While non-zero, every operator new of at least this many bytes fails.
extern std::atomic<std::size_t> gFailAllocationsFrom;

struct FailAllocationsFrom {
    explicit FailAllocationsFrom(std::size_t bytes) { gFailAllocationsFrom.store(bytes); }
    ~FailAllocationsFrom() { gFailAllocationsFrom.store(0); }
};
} // namespace Platform::test
