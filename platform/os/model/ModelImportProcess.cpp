// The layer's side of model import: the helper program in a child process
// with a deadline, and its answer read from shared memory without trusting a
// single count in it.
#include "platform/os/model/ModelImporter.h"

#include "platform/os/files/Files.h"
#include "platform/os/model/ModelWireFormat.h"
#include "platform/os/process/ChildProcess.h"
#include "platform/os/process/HelperProgram.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::os {

namespace {

constexpr const char* kImporterName = "morvanta-model-importer";
constexpr const char* kStoppedResponding = "the model file could not be read (the importer stopped responding)";
constexpr const char* kCrashed = "the model file could not be read (the importer crashed)";
constexpr const char* kMalformed = "the model file could not be read (the importer's answer was malformed)";
constexpr size_t kMaxAnswer = 4096;

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// Reads the child's status line until it is complete, the child closes its
// output or the deadline passes. True when the deadline passed first.
bool ReadAnswer(int fd, std::string& answer, Clock::time_point deadline) {
    char buffer[1024];
    for (;;) {
        if (Clock::now() >= deadline) return true;
        size_t n = 0;
        switch (ReadChildOutput(fd, buffer, sizeof buffer, MillisecondsUntil(deadline), n)) {
        case ReadResult::Data:
            if (answer.size() < kMaxAnswer) answer.append(buffer, std::min(n, kMaxAnswer - answer.size()));
            if (answer.find('\n') != std::string::npos) return false;
            break;
        case ReadResult::EndOfData:
            return false;
        case ReadResult::TimedOut:
            break;
        }
    }
}

// Walks the wire layout, checking every count against what is left.
class Reader {
public:
    Reader(const char* data, size_t size) : data_(data), size_(size) {}
    template <typename T>
    bool Record(T& out) {
        if (size_ - offset_ < sizeof(T)) return false;
        std::memcpy(&out, data_ + offset_, sizeof(T));
        offset_ += sizeof(T);
        return true;
    }
    template <typename T>
    bool Array(uint64_t count, size_t perItem, const T*& out) {
        const uint64_t itemBytes = uint64_t(perItem) * sizeof(T);
        if (count > (size_ - offset_) / itemBytes) return false;
        out = reinterpret_cast<const T*>(data_ + offset_);
        offset_ += size_t(count * itemBytes);
        return true;
    }

private:
    const char* data_;
    size_t size_;
    size_t offset_ = 0;
};

bool ParseAnswer(const char* data, size_t size, std::vector<ImportedMeshView>& meshes) {
    Reader reader(data, size);
    wire::Header header;
    if (!reader.Record(header) || std::memcmp(header.magic, wire::kMagic, sizeof header.magic) != 0) return false;
    if (header.meshCount > (size - sizeof header) / sizeof(wire::MeshRecord)) return false;
    meshes.resize(size_t(header.meshCount));
    for (ImportedMeshView& mesh : meshes) {
        wire::MeshRecord record;
        if (!reader.Record(record) || (record.flags & ~uint32_t(wire::kHasNormals | wire::kHasUvs)) != 0) return false;
        mesh.vertexCount = size_t(record.vertexCount);
        mesh.triangleCount = size_t(record.triangleCount);
        if (!reader.Array(record.vertexCount, 3, mesh.positions)) return false;
        if ((record.flags & wire::kHasNormals) && !reader.Array(record.vertexCount, 3, mesh.normals)) return false;
        if ((record.flags & wire::kHasUvs) && !reader.Array(record.vertexCount, 2, mesh.uvs)) return false;
        if (!reader.Array(record.triangleCount, 3, mesh.triangles)) return false;
    }
    return true;
}

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

} // namespace

// Maps and checks a complete answer; closes `memory`.
bool TakeAnswer(int memory, const ModelImportLimits& limits, ImportedModel& model, std::string& err);

bool ModelImportBuiltIn() { return MORVANTA_WITH_ASSIMP; }

std::string ModelImporterPath() {
#ifdef MORVANTA_INSTALLED_MODEL_IMPORTER
    const char* installed = MORVANTA_INSTALLED_MODEL_IMPORTER;
#else
    const char* installed = nullptr;
#endif
    return FindHelperProgram(kImporterName, "MORVANTA_MODEL_IMPORTER", installed);
}

bool ModelFileSize(const std::string& path, uint64_t& size, std::string& err) {
    const int fd = OpenRegularFile(path, err, &size);
    if (fd < 0) return false;
    close(fd);
    return true;
}

ImportedModel::~ImportedModel() { Release(); }

void ImportedModel::Release() {
    meshes.clear();
    if (mapping_) munmap(mapping_, mappingSize_);
    mapping_ = nullptr;
    mappingSize_ = 0;
    if (child_ > 0) {
        ChildExit exit;
        if (!WaitForChildFor(child_, reapWithinMs_, exit)) {
            KillChild(child_);
            WaitForChild(child_);
        }
    }
    child_ = -1;
}

bool ImportModelInChild(const std::string& importer, const std::string& path, const ModelImportLimits& limits,
                        ImportedModel& model, std::string& err) {
    model.Release();
    const int memory = memfd_create("morvanta-model", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0) {
        err = "could not read model";
        return false;
    }
    const std::vector<std::string> argv = {kImporterName, path, Number(limits.seconds),
                                           std::to_string(limits.memoryBytes), Number(limits.creaseAngleDegrees)};
    ChildProcess child;
    // The importer builds a large scene in a fresh process, where faulting
    // in every new page of its heap is a good part of the work: transparent
    // huge pages for its allocations cut that down. Its growing arrays are
    // kept on the heap (not mapped and unmapped one by one), the heap grows
    // in large steps and freed memory is not handed back, so that a buffer
    // freed while the reader grows its arrays is reused without new faults.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const std::string hugePages = std::string("GLIBC_TUNABLES=") + (tunables && *tunables ? tunables + std::string(":") : "") +
                                  "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
                                  "glibc.malloc.trim_threshold=4294967296:glibc.malloc.top_pad=67108864";
    if (!SpawnWithStdoutPipe(importer, argv, {memory}, {hugePages}, child)) {
        close(memory);
        err = "the model importer could not be started";
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limits.seconds));
    std::string answer;
    const bool late = ReadAnswer(child.readFd, answer, deadline);
    CloseDescriptor(child.readFd);
    // Reaps the child within what is left of its time; one that hangs on is
    // killed at the limit. True when it had to be killed.
    auto reap = [&](ChildExit& exit, int atMostMs) {
        if (WaitForChildFor(child.pid, std::min(atMostMs, MillisecondsUntil(deadline)), exit)) return false;
        KillChild(child.pid);
        exit = WaitForChild(child.pid);
        return true;
    };
    auto fail = [&](const std::string& message) {
        close(memory);
        err = message;
        return false;
    };
    if (late) {
        KillChild(child.pid);
        WaitForChild(child.pid);
        return fail(kStoppedResponding);
    }
    if (answer == "ok\n") {
        // The answer is complete: it is read while the child ends, and it is
        // sealed first, so nothing the child does from here on can change
        // it. Handing back a large scene's memory takes the child a while:
        // it is reaped once the caller is done with the answer (a child that
        // does not end soon after answering is ended then).
        const bool ok = TakeAnswer(memory, limits, model, err);
        if (ok) {
            model.child_ = child.pid;
            model.reapWithinMs_ = std::min(2000, MillisecondsUntil(deadline));
            return true;
        }
        ChildExit exit;
        reap(exit, 2000);
        return false;
    }
    ChildExit exit;
    const bool killed = reap(exit, INT_MAX);
    if (killed || (exit.signaled && (exit.signal == SIGXCPU || exit.signal == SIGKILL))) return fail(kStoppedResponding);
    if (exit.signaled) return fail(kCrashed);
    if (answer.rfind("error ", 0) == 0) {
        std::string message = answer.substr(6);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        return fail(message.empty() ? "could not read model" : message);
    }
    // Ended without a word: something in it failed on the way (a fault that
    // a sanitizer caught and turned into an exit status, for one).
    if (exit.reaped && exit.exitCode != 0) return fail(kCrashed);
    return fail("could not read model");
}

bool TakeAnswer(int memory, const ModelImportLimits& limits, ImportedModel& model, std::string& err) {
    // Nothing may change the answer while it is read: sealed, it can neither
    // shrink under the mapping nor be written again (sealing fails while the
    // child still has it mapped for writing).
    struct stat st {};
    if (fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        fstat(memory, &st) != 0 || st.st_size < off_t(sizeof(wire::Header)) ||
        uint64_t(st.st_size) > limits.memoryBytes) {
        close(memory);
        err = kMalformed;
        return false;
    }
    const size_t size = size_t(st.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, memory, 0);
    close(memory);
    if (mapped == MAP_FAILED) {
        err = "out of memory";
        return false;
    }
    model.mapping_ = mapped;
    model.mappingSize_ = size;
    if (!ParseAnswer(static_cast<const char*>(mapped), size, model.meshes)) {
        model.Release();
        err = kMalformed;
        return false;
    }
    return true;
}

} // namespace Platform::os
