// The audio-thread entry points allocate nothing and take no lock. This
// program replaces the global allocation functions (and, outside
// ThreadSanitizer builds, pthread_mutex_lock) with counting versions.
#include "tests/support/TestSupport.h"
#include "tests/vst3/InstanceSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
thread_local bool tCounting = false;
std::atomic<long> gAllocations{0};
std::atomic<long> gLocks{0};

void* Allocate(std::size_t size) {
    if (tCounting) ++gAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* AllocateAligned(std::size_t size, std::align_val_t align) {
    if (tCounting) ++gAllocations;
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<std::size_t>(align), size ? size : 1) != 0) throw std::bad_alloc();
    return p;
}
} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if !defined(__SANITIZE_THREAD__)
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using LockFn = int (*)(pthread_mutex_t*);
    static LockFn sReal = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (tCounting) ++gLocks;
    return sReal(mutex);
}
#endif

using namespace Platform;
using namespace vst3test;
using Platform::test::FixtureBundle;

namespace {

struct Counted {
    Counted() {
        gAllocations = 0;
        gLocks = 0;
        tCounting = true;
    }
    ~Counted() { tCounting = false; }
};

} // namespace

TEST(VST3Realtime, RenderAndNoteSchedulingAllocateNothingAndLockNothing) {
    // The counters themselves work.
    {
        Counted c;
        delete new int(1);
        std::mutex m;
        m.lock();
        m.unlock();
    }
    ASSERT_EQ(1, gAllocations.load());
#if !defined(__SANITIZE_THREAD__)
    ASSERT_EQ(1, gLocks.load());
#endif

    struct Case {
        PluginDesc desc;
        int outputs; // 2: direct into the caller for stereo plug-ins; 3: staged
    } cases[] = {{FixtureDesc("effect"), 2},
                 {FixtureDesc("effect"), 3},
                 {FixtureDesc("mono-only"), 2},
                 {DescribeFirst(FixtureBundle("MorvantaSynth")), 2},
                 {DescribeFirst(FixtureBundle("MorvantaGain")), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc.name);
        PluginHandle* h = CreateReady(c.desc, 48000.0, 256);
        std::vector<float> in(256, 0.25f), a(256), b(256), d(256);
        const float* ins[] = {in.data(), in.data()};
        float* outs[] = {a.data(), b.data(), d.data()};
        for (int block = 0; block < 200; ++block) {
            // Parameter values come from the main thread, outside the counted
            // region; render drains them inside it.
            if (block % 3 == 0) {
                PluginVST3SetParameter(h, 0, static_cast<float>(block % 10) / 10.0f);
                PluginVST3SetParameter(h, 7, 0.5f);
            }
            Counted counted;
            const uint8_t on[3] = {0x90, static_cast<uint8_t>(48 + block % 24), 90};
            const uint8_t off[3] = {0x80, static_cast<uint8_t>(48 + (block + 20) % 24), 0};
            PluginVST3ScheduleMIDIEvent(h, block % 256, on, 3);
            PluginVST3ScheduleMIDIEvent(h, 0, off, 3);
            PluginVST3Render(h, ins, 2, outs, c.outputs, 256);
            ASSERT_EQ(0, gAllocations.load()) << "block " << block;
            ASSERT_EQ(0, gLocks.load()) << "block " << block;
        }
        PluginVST3Destroy(h);
    }
}
