#pragma once
// Proves that a code path allocates nothing and takes no lock. A test program
// that links tests/support/CountingAllocator.cpp (morvanta_add_gtest(...
// COUNTING_ALLOCATOR)) replaces every form of operator new and delete and,
// outside ThreadSanitizer builds, pthread_mutex_lock, with versions that count
// on threads where counting is on.

namespace Platform::test {

struct AllocationCounts {
    long allocations = 0;
    long locks = 0;
};

// Turns counting on or off for the calling thread (a real-time callback turns
// it on around the code it checks).
void SetCountingOnThisThread(bool on);
AllocationCounts CurrentCounts();
void ResetCounts();
// False in builds where lock counting cannot be hooked (ThreadSanitizer).
bool LocksAreCounted();

// Makes every allocation of more than `bytes` fail (a throwing new throws
// std::bad_alloc, a nothrow new returns null), as a machine out of memory
// would, on the calling thread or on every thread; ~0 turns it off. Small
// allocations still succeed, so that the code under test can report the
// failure.
enum class FailureOn { ThisThread, AllThreads };
void FailAllocationsAbove(unsigned long bytes, FailureOn where = FailureOn::ThisThread);

// Allocation failure above `bytes` for the scope's lifetime.
class AllocationFailureScope {
public:
    explicit AllocationFailureScope(unsigned long bytes, FailureOn where = FailureOn::ThisThread) : where_(where) {
        FailAllocationsAbove(bytes, where);
    }
    ~AllocationFailureScope() { FailAllocationsAbove(~0ul, where_); }
    AllocationFailureScope(const AllocationFailureScope&) = delete;
    AllocationFailureScope& operator=(const AllocationFailureScope&) = delete;

private:
    FailureOn where_;
};

// Counts on this thread for its lifetime.
class CountingScope {
public:
    CountingScope() { SetCountingOnThisThread(true); }
    ~CountingScope() { SetCountingOnThisThread(false); }
    CountingScope(const CountingScope&) = delete;
    CountingScope& operator=(const CountingScope&) = delete;
};

} // namespace Platform::test
