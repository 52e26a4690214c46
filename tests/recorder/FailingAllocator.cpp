// A global operator new that fails on request: allocations from a chosen
// size up throw std::bad_alloc while armed, as they would on a machine out of
// memory, without making the machine run out of memory. Delete is replaced
// with it so that every block is allocated and freed by the same pair.
#include "tests/recorder/FailingAllocator.h"

#include <cstdlib>
#include <new>

namespace Platform::test {
std::atomic<std::size_t> gFailAllocationsFrom{0};
} // namespace Platform::test

namespace {
void* Allocate(std::size_t size) {
    const std::size_t limit = Platform::test::gFailAllocationsFrom.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit) return nullptr;
    return std::malloc(size ? size : 1);
}
} // namespace

void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
