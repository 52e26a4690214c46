/*
 * Replaces the global operator new and delete with versions built on malloc, posix_memalign and
 * free, and puts a counting pthread_mutex_lock in front of the real one. Each form of new ends in
 * a helper that first counts the request if the calling thread has counting on, then applies the
 * size limits, and only then asks for memory. The counting switch and one limit belong to a
 * thread; the totals and the other limit are shared, so the totals of several counting threads add
 * up. A test sets the switch or a limit, runs the code under test, then reads the totals.
 */
#include "tests/support/CountingAllocator.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local bool tCounting = false;
thread_local std::size_t tFailAbove = ~std::size_t{0};
std::atomic<std::size_t> gFailAbove{~std::size_t{0}};

// The stricter of the two limits wins, and the comparison is strict: with a limit of 4096, a
// request for 4096 bytes passes and one for 4097 fails. The initial value ~0 is the largest
// size_t, which no size exceeds.
bool MustFail(std::size_t size) { return size > tFailAbove || size > gFailAbove.load(std::memory_order_relaxed); }
std::atomic<long> gAllocations{0};
std::atomic<long> gLocks{0};

void* Allocate(std::size_t size) {
    // Counted before the limit is applied, so a refused request still shows up in the total.
    if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (MustFail(size)) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhaustion here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* AllocateNoThrow(std::size_t size) noexcept {
    if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (MustFail(size)) return nullptr;
    return std::malloc(size ? size : 1);
}
void* AllocateAligned(std::size_t size, std::align_val_t align) {
    if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (MustFail(size)) throw std::bad_alloc();
    void* p = nullptr;
    // posix_memalign rejects alignments below the size of a pointer; with 8-byte pointers, a
    // requested alignment of 4 is raised to 8.
    const std::size_t a = static_cast<std::size_t>(align) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(align);
    if (posix_memalign(&p, a, size ? size : 1) != 0) throw std::bad_alloc();
    return p;
}
void* AllocateAlignedNoThrow(std::size_t size, std::align_val_t align) noexcept {
    try {
        return AllocateAligned(size, align);
    } catch (...) {
        return nullptr;
    }
}
} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return AllocateAlignedNoThrow(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return AllocateAlignedNoThrow(size, a);
}
// Memory from both malloc and posix_memalign is released with free, so every form of delete can
// ignore the size and alignment it is given.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#if !defined(__SANITIZE_THREAD__)
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using LockFn = int (*)(pthread_mutex_t*);
    // RTLD_NEXT finds the next definition after this one; a plain call by name would come back
    // here and recurse.
    static LockFn sReal = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (tCounting) gLocks.fetch_add(1, std::memory_order_relaxed);
    return sReal(mutex);
}
#endif

namespace Platform::test {

void SetCountingOnThisThread(bool on) { tCounting = on; }
void FailAllocationsAbove(unsigned long bytes, FailureOn where) {
    if (where == FailureOn::ThisThread)
        tFailAbove = bytes;
    else
        gFailAbove.store(bytes, std::memory_order_relaxed);
}
AllocationCounts CurrentCounts() { return {gAllocations.load(), gLocks.load()}; }
void ResetCounts() {
    gAllocations = 0;
    gLocks = 0;
}
bool LocksAreCounted() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

} // namespace Platform::test
