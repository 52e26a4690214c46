// LV2 through lilv: a world over LV2_PATH, the host features, instances.
#include "platform/os/lv2/LV2Host.h"
#include "platform/os/queue/Thread.h"
#include "platform/os/lv2/LV2HostInternal.h"

#include "platform/os/files/Files.h"
#include "platform/os/guard/CrashGuard.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <serd/serd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <dirent.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace Platform::os::lv2 {
namespace {

// Turtle we read is bounded: a data file or a state string larger than this,
// or nested deeper, is refused before the parser (which recurses) sees it.
constexpr size_t kMaxTurtleBytes = 8u << 20;
constexpr int kMaxTurtleDepth = 64;
// A statement can take only a few bytes of Turtle, so text within the byte limit can still hold a
// great many. CheckStatement stops the parse at number 200001.
constexpr size_t kMaxTurtleStatements = 200000;

// ---- URIDs ----------------------------------------------------------------

// One map for the process: instances and state strings agree on numbers.
struct UridMap {
    // Held for every lookup as well as every insertion, since instances and their threads share
    // the one map.
    std::mutex mutex;
    std::unordered_map<std::string, LV2_URID> ids;
    std::deque<std::string> uris; // index id-1; deque keeps c_str() stable

    // A known URI gets its old number back and a new one takes the next. Entries are not removed,
    // so a number keeps its meaning for the life of the process.
    LV2_URID Map(const char* uri) {
        if (!uri) return 0;
        std::lock_guard<std::mutex> lock(mutex);
        auto it = ids.find(uri);
        if (it != ids.end()) return it->second;
        uris.emplace_back(uri);
        // Taken after the append, so the first URI gets 1. Zero stays free for "no URID", which is
        // also the answer for a null URI.
        const auto id = static_cast<LV2_URID>(uris.size());
        ids.emplace(uris.back(), id);
        return id;
    }
    const char* Unmap(LV2_URID id) {
        std::lock_guard<std::mutex> lock(mutex);
        // The pointer is used after the lock is gone; that works because stored strings are
        // neither moved nor erased.
        return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
    }
};

UridMap& TheUridMap() {
    static UridMap* sMap = new UridMap; // outlives instances destroyed at exit
    return *sMap;
}

LV2_URID MapUri(LV2_URID_Map_Handle, const char* uri) { return TheUridMap().Map(uri); }
const char* UnmapUri(LV2_URID_Unmap_Handle, LV2_URID id) { return TheUridMap().Unmap(id); }

// The handles are null because the callbacks reach the map through TheUridMap.
LV2_URID_Map gMap = {nullptr, MapUri};
LV2_URID_Unmap gUnmap = {nullptr, UnmapUri};

// ---- Log --------------------------------------------------------------------

int LogVPrintf(LV2_Log_Handle, LV2_URID type, const char* fmt, va_list ap) {
    const char* kind = UnmapUri(nullptr, type);
    // Only the part after the '#' is printed: a type URI ending in "log#Error" gives "[LV2] Error:
    // ". An unknown number, or a URI without '#', gives "[LV2] log: ".
    const char* tail = kind ? std::strrchr(kind, '#') : nullptr;
    std::fprintf(stderr, "[LV2] %s: ", tail ? tail + 1 : "log");
    // The count covers the message alone, not the prefix printed before it.
    return std::vfprintf(stderr, fmt, ap);
}

int LogPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = LogVPrintf(handle, type, fmt, ap);
    va_end(ap);
    return n;
}

LV2_Log_Log gLog = {nullptr, LogPrintf, LogVPrintf};

// ---- Paths for state ----------------------------------------------------------

char* AbstractPath(LV2_State_Map_Path_Handle, const char* path) { return strdup(path ? path : ""); }
char* AbsolutePath(LV2_State_Map_Path_Handle, const char* path) { return strdup(path ? path : ""); }
// Both directions hand back a plain copy, so a path goes into the state as the plug-in gave it.
// The copy comes from strdup and belongs to whoever asked for it.
LV2_State_Map_Path gMapPath = {nullptr, AbstractPath, AbsolutePath};

// New files a plug-in makes go under one private folder of this process.
char* MakePath(LV2_State_Make_Path_Handle, const char* path) {
    // TMPDIR counts only when it is an absolute path; otherwise the folder goes under /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/morvanta-lv2-" + std::to_string(getpid());
    // The result is ignored because the folder normally exists from the second call on.
    mkdir(dir.c_str(), 0700);
    std::string rel = path ? path : "file";
    // A request for "takes/a.wav" becomes "takes_a.wav", so no subfolders have to be made. A null
    // path becomes "file".
    std::replace(rel.begin(), rel.end(), '/', '_');
    return strdup((dir + "/" + rel).c_str());
}
LV2_State_Make_Path gMakePath = {nullptr, MakePath};

// ---- Turtle checks ------------------------------------------------------------

// Nesting of blank nodes and collections, counted without recursion; strings,
// IRIs and comments are skipped. False past kMaxTurtleDepth.
bool TurtleDepthWithin(const std::string& text) {
    int depth = 0;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '<') {
            while (i < n && text[i] != '>') ++i;
            // Steps over the closing '>'. For an IRI that is not closed this lands past the end,
            // which simply ends the outer loop.
            ++i;
        } else if (c == '"' || c == '\'') {
            // Three equal quotes open a long string, which may hold line breaks and lone quotes.
            // An empty short string has just two and takes the other branch.
            const bool longString = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
            if (longString) {
                i += 3;
                while (i + 2 < n && !(text[i] == c && text[i + 1] == c && text[i + 2] == c)) i += text[i] == '\\' ? 2 : 1;
                i += 3;
            } else {
                // A short string also ends at a line break, so an unclosed quote does not hide the
                // brackets on later lines. A backslash skips two characters, so an escaped quote
                // does not end the string.
                ++i;
                while (i < n && text[i] != c && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
                ++i;
            }
        } else {
            if (c == '[' || c == '(') {
                // 64 open brackets pass and the 65th is refused.
                if (++depth > kMaxTurtleDepth) return false;
            } else if ((c == ']' || c == ')') && depth > 0) {
                // A closing bracket without an opening one is left for the parser to report;
                // counting it would push the depth below zero and let later nesting go too deep.
                --depth;
            }
            ++i;
        }
    }
    return true;
}

// The state of one parse. CheckTurtle creates and frees `env`, the callbacks below fill in the
// rest, and callers read `error` and `sawPreset` afterwards.
struct TurtleCheck {
    SerdEnv* env = nullptr;
    std::string error;
    size_t statements = 0;
    bool sawPreset = false;
};

SerdStatus CheckPrefix(void* handle, const SerdNode* name, const SerdNode* uri) {
    // Prefixes the text declares are recorded as they are read, so that CheckStatement can expand
    // short names that use them.
    return serd_env_set_prefix(static_cast<TurtleCheck*>(handle)->env, name, uri);
}

SerdStatus CheckBase(void* handle, const SerdNode* uri) {
    // Kept with the prefixes, since expanding a relative name needs the base.
    return serd_env_set_base_uri(static_cast<TurtleCheck*>(handle)->env, uri);
}

bool ExpandsTo(const SerdEnv* env, const SerdNode* node, const char* uri) {
    // A full URI is compared as it stands; other nodes, such as the short name pset:Preset, are
    // expanded first.
    if (node->type == SERD_URI) return std::strcmp(reinterpret_cast<const char*>(node->buf), uri) == 0;
    // The expansion is a new node owned here. Its buffer is null when it cannot be expanded, for
    // example with an unknown prefix, and that counts as no match.
    SerdNode full = serd_env_expand_node(env, node);
    const bool same = full.buf && std::strcmp(reinterpret_cast<const char*>(full.buf), uri) == 0;
    serd_node_free(&full);
    return same;
}

SerdStatus CheckStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode* subject,
                          const SerdNode* predicate, const SerdNode* object, const SerdNode*, const SerdNode*) {
    auto* check = static_cast<TurtleCheck*>(handle);
    if (++check->statements > kMaxTurtleStatements) {
        check->error = "too many statements";
        // An error status makes the reader stop, so the rest of an oversized text is not parsed.
        return SERD_ERR_BAD_SYNTAX;
    }
    // Only a subject with a name counts. A blank node typed as a preset does not set the flag that
    // RestoreState requires.
    if (subject->type == SERD_URI || subject->type == SERD_CURIE)
        if (ExpandsTo(check->env, predicate, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type") &&
            ExpandsTo(check->env, object, LV2_PRESETS__Preset))
            check->sawPreset = true;
    return SERD_SUCCESS;
}

SerdStatus CheckError(void* handle, const SerdError* e) {
    auto* check = static_cast<TurtleCheck*>(handle);
    // The first message is kept, as later ones are often only its consequences. This also
    // preserves "too many statements" from CheckStatement.
    if (!check->error.empty()) return SERD_SUCCESS;
    char message[512];
    va_list args;
    // vsnprintf uses up the argument list it is given, so it works on a copy and leaves the
    // reader's own list intact.
    va_copy(args, *e->args);
    std::vsnprintf(message, sizeof message, e->fmt, args);
    va_end(args);
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    check->error = "line " + std::to_string(e->line) + ":" + std::to_string(e->col) + ": " + text;
    return SERD_SUCCESS;
}

// Parses the whole text; false with the parser's reason on any error.
bool CheckTurtle(const std::string& text, TurtleCheck& check) {
    if (text.size() > kMaxTurtleBytes) {
        check.error = "data too large";
        return false;
    }
    // Runs before the reader is created, because this scan uses a loop while the reader recurses
    // at each level.
    if (!TurtleDepthWithin(text)) {
        check.error = "nested too deeply";
        return false;
    }
    check.env = serd_env_new(nullptr);
    // State strings use these prefixes without declaring them.
    static const char* const kPrefixes[][2] = {
        {"atom", LV2_ATOM_PREFIX},  {"lv2", LV2_CORE_PREFIX}, {"pset", LV2_PRESETS_PREFIX},
        {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"}, {"rdfs", "http://www.w3.org/2000/01/rdf-schema#"},
        {"state", LV2_STATE_PREFIX}, {"xsd", "http://www.w3.org/2001/XMLSchema#"}};
    // Set before reading starts. A text that declares one of these prefixes itself replaces the
    // entry through CheckPrefix.
    for (const auto& p : kPrefixes)
        serd_env_set_prefix_from_strings(check.env, reinterpret_cast<const uint8_t*>(p[0]),
                                         reinterpret_cast<const uint8_t*>(p[1]));
    SerdReader* reader = serd_reader_new(SERD_TURTLE, &check, nullptr, CheckBase, CheckPrefix, CheckStatement, nullptr);
    serd_reader_set_error_sink(reader, CheckError, &check);
    // Strict mode refuses malformed input that the reader would otherwise let pass.
    serd_reader_set_strict(reader, true);
    const SerdStatus status = serd_reader_read_string(reader, reinterpret_cast<const uint8_t*>(text.c_str()));
    serd_reader_free(reader);
    serd_env_free(check.env);
    check.env = nullptr;
    // A failure that produced no message still gets a reason, since callers put this text into
    // their own.
    if (status != SERD_SUCCESS && check.error.empty()) check.error = "cannot be parsed";
    // Both are needed: CheckError returns success after storing a message, so the status alone
    // does not rule out a reported error.
    return status == SERD_SUCCESS && check.error.empty();
}

// ---- The world -----------------------------------------------------------------

struct World {
    LilvWorld* world = nullptr;
    std::mutex mutex; // lilv's world is not thread-safe
    ~World() {
        if (world) lilv_world_free(world);
    }
};

// Guards only the gWorld pointer. Work inside a world takes that world's own mutex, and the two
// are not held together.
std::mutex gWorldMutex;
std::shared_ptr<World> gWorld; // the last scan's; instances keep theirs alive

std::vector<std::string> SearchFolders() {
    std::string path;
    // An LV2_PATH that is set but empty counts as unset.
    if (const char* env = std::getenv("LV2_PATH"); env && *env) {
        path = env;
    } else {
        path = "~/.lv2:/usr/local/lib/lv2:/usr/lib/lv2";
    }
    const char* home = std::getenv("HOME");
    std::vector<std::string> folders;
    size_t start = 0;
    // The last folder has no colon after it: `end` becomes the length, `start` one more, and the
    // loop stops. Two colons in a row give an empty entry, which is dropped below.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        // substr(1) keeps the slash: with HOME as /home/me, "~/.lv2" becomes "/home/me/.lv2".
        // Without HOME the entry becomes empty and is dropped.
        if (folder.rfind("~/", 0) == 0) folder = home && *home ? std::string(home) + folder.substr(1) : std::string();
        // Relative entries are skipped, so the result does not depend on the current directory.
        if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
        start = end + 1;
    }
    return folders;
}

bool IsDir(const std::string& path) {
    struct stat st{};
    // stat follows symbolic links, so a link to a bundle folder counts as a folder.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The Turtle files of one bundle, checked; false with the first file's reason.
bool CheckBundle(const std::string& bundle, std::string& reason) {
    DIR* dir = opendir(bundle.c_str());
    if (!dir) {
        reason = std::strerror(errno);
        return false;
    }
    std::vector<std::string> files;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // The length test leaves out a file named just ".ttl".
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ttl") == 0) files.push_back(name);
    }
    closedir(dir);
    // readdir has no fixed order; sorting makes a bundle with several bad files report the same
    // one each time.
    std::sort(files.begin(), files.end());
    // The manifest is where a reader of the bundle starts, so without it the other files would not
    // be reached.
    if (std::find(files.begin(), files.end(), "manifest.ttl") == files.end()) {
        reason = "no manifest.ttl";
        return false;
    }
    for (const std::string& name : files) {
        std::string text, error;
        if (!ReadRegularFile(bundle + "/" + name, text, error, kMaxTurtleBytes)) {
            reason = name + ": " + error;
            return false;
        }
        // A fresh check for each file, so prefixes, statement counts and errors do not carry over
        // from one to the next.
        TurtleCheck check;
        if (!CheckTurtle(text, check)) {
            reason = name + ": " + check.error;
            return false;
        }
    }
    return true;
}

// A fresh world over the valid bundles of LV2_PATH; the first bundle of a
// name wins, as the path's order asks.
std::shared_ptr<World> LoadWorld(std::vector<std::string>* failures) {
    auto w = std::make_shared<World>();
    w->world = lilv_world_new();
    std::set<std::string> seen;
    for (const std::string& folder : SearchFolders()) {
        DIR* dir = opendir(folder.c_str());
        // A folder that is missing or cannot be opened is not a failure; the default path names
        // places that need not exist.
        if (!dir) continue;
        std::vector<std::string> names;
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        // Gives the same loading order on every run, whatever order the file system lists.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string bundle = folder + "/" + name;
            // The name is claimed before the bundle is checked, so a refused bundle still hides
            // one of the same name in a later folder. Plain files do not claim a name.
            if (!IsDir(bundle) || !seen.insert(name).second) continue;
            std::string reason;
            if (!CheckBundle(bundle, reason)) {
                if (failures) failures->push_back(bundle + ": " + reason);
                continue;
            }
            // The trailing slash is required: LV2 bundle URIs end in one, and relative names in
            // the manifest resolve against it.
            LilvNode* uri = lilv_new_file_uri(w->world, nullptr, (bundle + "/").c_str());
            if (uri) {
                lilv_world_load_bundle(w->world, uri);
                lilv_node_free(uri);
            }
        }
    }
    // The specifications' own data (unit symbols, plug-in classes).
    lilv_world_load_specifications(w->world);
    // Plug-in classes are described by the specifications, so those must be loaded first.
    lilv_world_load_plugin_classes(w->world);
    return w;
}

std::shared_ptr<World> CurrentWorld() {
    std::lock_guard<std::mutex> lock(gWorldMutex);
    // Reached when a plug-in is wanted before any scan; the reasons for refused bundles are
    // dropped. Loading under the lock keeps two threads from each building a world.
    if (!gWorld) gWorld = LoadWorld(nullptr);
    return gWorld;
}

std::string NodeText(const LilvNode* node) {
    if (!node) return {};
    // Copies out of a node that stays with its owner. Use TakeText for nodes lilv hands over to
    // the caller, or they leak.
    const char* s = lilv_node_as_string(node);
    return s ? s : "";
}

std::string TakeText(LilvNode* node) {
    std::string s = NodeText(node);
    // The copy is made first, because the string belongs to the node. A null node gives empty
    // text.
    lilv_node_free(node);
    return s;
}

// ---- Worker ---------------------------------------------------------------------

// Single-producer, single-consumer byte ring of [size][bytes] messages.
class MessageRing {
public:
    // head_ and tail_ count bytes since the start and are reduced to a position only in Copy and
    // Fetch. Their difference is therefore the fill level, and equal means empty. With 65536 bytes
    // and both at 65530, a size field takes positions 65530 to 65533, and the body wraps to 0
    // after two more bytes.
    explicit MessageRing(size_t capacity) : buffer_(capacity), capacity_(capacity) {}
    bool Write(uint32_t size, const void* data) {
        const size_t need = sizeof(uint32_t) + size;
        const size_t head = head_.load(std::memory_order_acquire), tail = tail_.load(std::memory_order_relaxed);
        // A message goes in whole or not at all, so the reader does not meet a size without its
        // body.
        if (capacity_ - (tail - head) < need) return false;
        Copy(tail, &size, sizeof size);
        Copy(tail + sizeof size, data, size);
        // Stored last with release: a reader that sees the new tail also sees the bytes before it.
        tail_.store(tail + need, std::memory_order_release);
        return true;
    }
    // Reads one message into `out` (capacity `room`); false when empty.
    bool Read(void* out, size_t room, uint32_t& size) {
        const size_t tail = tail_.load(std::memory_order_acquire), head = head_.load(std::memory_order_relaxed);
        if (tail == head) return false;
        Fetch(head, &size, sizeof size);
        // A message longer than `room` is cut, but head_ moves on by its full size below, so the
        // next read still starts at a size field.
        const size_t body = std::min<size_t>(size, room);
        Fetch(head + sizeof size, out, body);
        // Released only after the copy, since from here on the writer may overwrite those bytes.
        head_.store(head + sizeof size + size, std::memory_order_release);
        size = static_cast<uint32_t>(body);
        return true;
    }

private:
    void Copy(size_t at, const void* data, size_t n) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) buffer_[(at + i) % capacity_] = bytes[i];
    }
    void Fetch(size_t at, void* out, size_t n) {
        auto* bytes = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i) bytes[i] = buffer_[(at + i) % capacity_];
    }
    std::vector<uint8_t> buffer_;
    size_t capacity_;
    std::atomic<size_t> head_{0}, tail_{0};
};

// What a crashed plug-in may still point into is kept for the life of the
// process rather than freed under it (and stays reachable for leak checkers).
void Abandon(void* memory) {
    static std::mutex sMutex;
    // Never deleted, so the list is still there for a call made while the process exits.
    static auto* sKept = new std::vector<void*>;
    std::lock_guard<std::mutex> lock(sMutex);
    sKept->push_back(memory);
}

constexpr size_t kWorkerRing = 1 << 16;
// Both ends of the rings refuse larger messages, and the reading buffers have this size, so Read
// does not have to cut one.
constexpr size_t kWorkerMessage = 1 << 14;

} // namespace

struct Instance {
    // `plugin` points into this world, so the reference has to last as long as the instance does,
    // even after a new scan has replaced gWorld.
    std::shared_ptr<World> world;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    std::vector<PortInfo> ports;
    bool active = false;
    // Set when a guarded call such as Run does not survive, and not cleared again. Atomic because
    // the worker thread reads it as well.
    std::atomic<bool> crashed{false};

    // The option table holds the addresses of this field and the block sizes below, not their
    // values, so an Instance must stay where it was built.
    float sampleRate = 48000.0f;
    int32_t minBlock = 1, maxBlock = 512, nominalBlock = 512;
    LV2_Options_Option options[5] = {};

    LV2_Worker_Schedule schedule = {};
    const LV2_Worker_Interface* worker = nullptr;
    // Requests go from the plug-in to the worker thread and responses come back to Run. Two rings
    // keep one writer and one reader on each.
    MessageRing requests{kWorkerRing}, responses{kWorkerRing};
    sem_t wake{};
    bool semReady = false;
    os::Thread workerThread;
    std::atomic<bool> stopWorker{false};
    // Allocated with the instance so that Run needs no memory for delivering responses.
    std::vector<uint8_t> responseScratch = std::vector<uint8_t>(kWorkerMessage);

    LV2_Feature featureStore[9] = {};
    // One longer than the store: the last entry is the null that ends the list.
    const LV2_Feature* features[10] = {};
};

namespace {

LV2_Worker_Status ScheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
    auto* inst = static_cast<Instance*>(handle);
    // The oversize test comes first, so nothing enters the ring that WorkerLoop's buffer could not
    // hold.
    if (size > kWorkerMessage || !inst->requests.Write(size, data)) return LV2_WORKER_ERR_NO_SPACE;
    // Posted after the write, so the woken worker finds the message. Posting does not block, which
    // matters when the plug-in calls this from its run.
    sem_post(&inst->wake);
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto* inst = static_cast<Instance*>(handle);
    if (size > kWorkerMessage || !inst->responses.Write(size, data)) return LV2_WORKER_ERR_NO_SPACE;
    // No wake is needed: Run empties this ring after each block.
    return LV2_WORKER_SUCCESS;
}

void WorkerLoop(Instance* inst) {
    std::vector<uint8_t> message(kWorkerMessage);
    while (!inst->stopWorker.load(std::memory_order_acquire)) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        // sem_timedwait takes an absolute time, here 100 ms ahead. From 950000000 ns the sum is
        // 1050000000, which carries to one more second and 50000000 ns, as the field must stay
        // below a full second.
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        // The result does not matter. A post, a timeout and an interruption all lead to the same
        // check of the ring and the stop flag.
        sem_timedwait(&inst->wake, &until);
        uint32_t size = 0;
        // One wake may serve several messages; the posts left over then find the ring empty. The
        // stop flag is read between messages, so shutting down waits for one job at most.
        while (!inst->stopWorker.load(std::memory_order_acquire) &&
               inst->requests.Read(message.data(), message.size(), size)) {
            if (inst->worker && inst->worker->work && !inst->crashed.load())
                inst->worker->work(lilv_instance_get_handle(inst->instance), Respond, inst, size, message.data());
        }
    }
}

// RunWithCrashGuard passes a single pointer to a function without captures, so the arguments and
// the result travel in one struct.
struct InstantiateCall {
    const LilvPlugin* plugin;
    double rate;
    const LV2_Feature* const* features;
    LilvInstance* result;
};

// What a plug-in may require without being turned away. The last two have no entry in the feature
// list built by Instantiate, because they only state how the host behaves and carry no data.
const char* const kOfferedFeatures[] = {
    LV2_URID__map,
    LV2_URID__unmap,
    LV2_OPTIONS__options,
    LV2_BUF_SIZE__boundedBlockLength,
    LV2_WORKER__schedule,
    LV2_LOG__log,
    LV2_STATE__loadDefaultState,
    LV2_STATE__mapPath,
    LV2_STATE__makePath,
    LV2_CORE__hardRTCapable,
    LV2_CORE__isLive,
};

bool Offered(const char* uri) {
    for (const char* f : kOfferedFeatures)
        if (std::strcmp(f, uri) == 0) return true;
    return false;
}

float NodeFloat(const LilvNode* node, float fallback) {
    // A missing node, text or another type gives the fallback, and so does a number that is
    // infinite or NaN.
    if (!node || !(lilv_node_is_float(node) || lilv_node_is_int(node))) return fallback;
    const float v = lilv_node_as_float(node);
    return std::isfinite(v) ? v : fallback;
}

// The caller must hold the world's mutex. The lookup nodes are made once for all ports and freed
// together at the end.
void ReadPorts(World& w, const LilvPlugin* plugin, std::vector<PortInfo>& out) {
    LilvWorld* world = w.world;
    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* cv = lilv_new_uri(world, LV2_CORE__CVPort);
    LilvNode* atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* optional = lilv_new_uri(world, LV2_CORE__connectionOptional);
    LilvNode* midiEvent = lilv_new_uri(world, LV2_MIDI__MidiEvent);
    LilvNode* integer = lilv_new_uri(world, LV2_CORE__integer);
    LilvNode* toggled = lilv_new_uri(world, LV2_CORE__toggled);
    LilvNode* enumeration = lilv_new_uri(world, LV2_CORE__enumeration);
    LilvNode* unitPred = lilv_new_uri(world, LV2_UNITS__unit);
    LilvNode* unitSymbol = lilv_new_uri(world, LV2_UNITS__symbol);
    LilvNode* reportsLatency = lilv_new_uri(world, LV2_CORE__reportsLatency);
    LilvNode* designation = lilv_new_uri(world, LV2_CORE__designation);
    LilvNode* latency = lilv_new_uri(world, LV2_CORE__latency);

    const uint32_t count = lilv_plugin_get_num_ports(plugin);
    std::vector<float> mins(count), maxs(count), defs(count);
    // lilv writes NaN where a port states no value, which the isfinite tests below turn into
    // defaults.
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
    for (uint32_t i = 0; i < count; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        PortInfo p;
        p.index = i;
        p.input = lilv_port_is_a(plugin, port, input);
        p.optional = lilv_port_has_property(plugin, port, optional);
        // The first class that matches decides. A port of none of these classes keeps the kind
        // PortInfo starts with.
        if (lilv_port_is_a(plugin, port, audio)) p.kind = PortKind::Audio;
        else if (lilv_port_is_a(plugin, port, control)) p.kind = PortKind::Control;
        else if (lilv_port_is_a(plugin, port, cv)) p.kind = PortKind::CV;
        else if (lilv_port_is_a(plugin, port, atom)) p.kind = PortKind::Atom;
        p.midi = p.kind == PortKind::Atom && lilv_port_supports_event(plugin, port, midiEvent);
        // The symbol is borrowed from the port, while the name on the next line is a new node that
        // must be freed; hence NodeText here and TakeText there.
        p.symbol = NodeText(lilv_port_get_symbol(plugin, port));
        p.name = TakeText(lilv_port_get_name(plugin, port));
        if (p.name.empty()) p.name = p.symbol;
        p.minValue = std::isfinite(mins[i]) ? mins[i] : 0.0f;
        p.maxValue = std::isfinite(maxs[i]) ? maxs[i] : 1.0f;
        // Keeps the range from being empty or reversed: a minimum of 5 with no maximum gives 1 at
        // first, then 6.
        if (!(p.maxValue > p.minValue)) p.maxValue = p.minValue + 1.0f;
        // Has to follow the range correction, because clamp needs its lower bound not above the
        // upper.
        p.defaultValue = std::isfinite(defs[i]) ? std::clamp(defs[i], p.minValue, p.maxValue) : p.minValue;
        p.integer = lilv_port_has_property(plugin, port, integer);
        p.toggle = lilv_port_has_property(plugin, port, toggled);
        p.enumeration = lilv_port_has_property(plugin, port, enumeration);
        if (p.kind == PortKind::Control && !p.input) {
            // Plug-ins mark a latency output either with this property or with a designation;
            // either one is enough.
            p.reportsLatency = lilv_port_has_property(plugin, port, reportsLatency);
            if (LilvNodes* designations = lilv_port_get_value(plugin, port, designation)) {
                p.reportsLatency = p.reportsLatency || lilv_nodes_contains(designations, latency);
                lilv_nodes_free(designations);
            }
        }
        if (LilvScalePoints* points = lilv_port_get_scale_points(plugin, port)) {
            LILV_FOREACH (scale_points, it, points) {
                const LilvScalePoint* sp = lilv_scale_points_get(points, it);
                p.scalePoints.emplace_back(NodeFloat(lilv_scale_point_get_value(sp), 0.0f),
                                           NodeText(lilv_scale_point_get_label(sp)));
            }
            lilv_scale_points_free(points);
            // lilv returns scale points in no set order, so they are put in order of value.
            std::sort(p.scalePoints.begin(), p.scalePoints.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        if (LilvNodes* units = lilv_port_get_value(plugin, port, unitPred)) {
            const LilvNode* unit = lilv_nodes_get_first(units);
            // Only a unit named by a URI is looked up; one described in place leaves the text as
            // it was.
            if (unit && lilv_node_is_uri(unit)) {
                LilvNode* sym = lilv_world_get(world, unit, unitSymbol, nullptr);
                p.unit = sym ? NodeText(sym) : "";
                lilv_node_free(sym);
                // Without a symbol in the loaded data the end of the URI serves, so "units#db"
                // gives "db". A URI without '#' is used whole.
                if (p.unit.empty()) {
                    const std::string uri = NodeText(unit);
                    const size_t hash = uri.rfind('#');
                    p.unit = hash == std::string::npos ? uri : uri.substr(hash + 1);
                }
            }
            lilv_nodes_free(units);
        }
        out.push_back(std::move(p));
    }
    // Every node made at the top is in this list; a new one must be added here too.
    for (LilvNode* n : {audio, control, cv, atom, input, optional, midiEvent, integer, toggled, enumeration, unitPred,
                        unitSymbol, reportsLatency, designation, latency})
        lilv_node_free(n);
}

bool RequiresOrOffers(LilvNodes* nodes, const char* uri) {
    // lilv may return null for an empty set, which counts as not containing the URI.
    if (!nodes) return false;
    LILV_FOREACH (nodes, it, nodes)
        if (NodeText(lilv_nodes_get(nodes, it)) == uri) return true;
    return false;
}

} // namespace

void EnumeratePlugins(std::vector<PluginInfo>& out, std::vector<std::string>& failures) {
    // Builds a new world rather than updating the old one, so running instances keep theirs
    // undisturbed.
    std::shared_ptr<World> w = LoadWorld(&failures);
    {
        std::lock_guard<std::mutex> lock(gWorldMutex);
        // Published before the listing, so a later Instantiate looks in the same world these
        // results come from. The old world goes away with its last user.
        gWorld = w;
    }
    std::lock_guard<std::mutex> lock(w->mutex);
    LilvWorld* world = w->world;
    LilvNode* instrumentClass = lilv_new_uri(world, LV2_CORE__InstrumentPlugin);
    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
    LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* output = lilv_new_uri(world, LV2_CORE__OutputPort);
    LilvNode* midiEvent = lilv_new_uri(world, LV2_MIDI__MidiEvent);
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
    LILV_FOREACH (plugins, it, plugins) {
        const LilvPlugin* plugin = lilv_plugins_get(plugins, it);
        PluginInfo info;
        info.uri = NodeText(lilv_plugin_get_uri(plugin));
        info.name = TakeText(lilv_plugin_get_name(plugin));
        if (info.name.empty()) info.name = info.uri;
        info.vendor = TakeText(lilv_plugin_get_author_name(plugin));
        // Without an author the name of the project stands in. It stays empty when neither is
        // given.
        if (info.vendor.empty()) {
            if (LilvNode* project = lilv_plugin_get_project(plugin)) {
                LilvNode* doapName = lilv_new_uri(world, "http://usefulinc.com/ns/doap#name");
                LilvNode* name = lilv_world_get(world, project, doapName, nullptr);
                info.vendor = name ? NodeText(name) : "";
                lilv_node_free(name);
                lilv_node_free(doapName);
                lilv_node_free(project);
            }
        }
        // Turns the file URI into a path. The result is allocated and may be null, and it is
        // copied before it is freed.
        char* path = lilv_file_uri_parse(NodeText(lilv_plugin_get_bundle_uri(plugin)).c_str(), nullptr);
        info.bundlePath = path ? path : "";
        lilv_free(path);
        while (info.bundlePath.size() > 1 && info.bundlePath.back() == '/') info.bundlePath.pop_back();
        info.audioInputs = static_cast<int>(lilv_plugin_get_num_ports_of_class(plugin, audio, input, nullptr));
        info.audioOutputs = static_cast<int>(lilv_plugin_get_num_ports_of_class(plugin, audio, output, nullptr));
        bool midiIn = false;
        const uint32_t ports = lilv_plugin_get_num_ports(plugin);
        for (uint32_t i = 0; i < ports && !midiIn; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            // All three must hold for the same port: an atom port, an input, and one that accepts
            // MIDI. The loop ends at the first such port.
            midiIn = lilv_port_is_a(plugin, port, atom) && lilv_port_is_a(plugin, port, input) &&
                     lilv_port_supports_event(plugin, port, midiEvent);
        }
        const LilvPluginClass* cls = lilv_plugin_get_class(plugin);
        const bool instrumentKind = cls && lilv_node_equals(lilv_plugin_class_get_uri(cls), instrumentClass);
        // A plug-in of another class still counts when it takes MIDI and no audio. An effect with
        // two audio inputs and MIDI control does not, unless its class says so.
        info.instrument = instrumentKind || (midiIn && info.audioInputs == 0);
        out.push_back(std::move(info));
    }
    for (LilvNode* n : {instrumentClass, audio, atom, input, output, midiEvent}) lilv_node_free(n);
}

Instance* Instantiate(const std::string& uri, double sampleRate, int maxBlock, std::string& error) {
    std::shared_ptr<World> w = CurrentWorld();
    // Held until the function returns, so the plug-in's own instantiation and the loading of its
    // default state also run under it. Other users of this world wait meanwhile.
    std::unique_lock<std::mutex> lock(w->mutex);
    LilvNode* uriNode = lilv_new_uri(w->world, uri.c_str());
    const LilvPlugin* plugin = uriNode ? lilv_plugins_get_by_uri(lilv_world_get_all_plugins(w->world), uriNode) : nullptr;
    lilv_node_free(uriNode);
    if (!plugin) {
        error = "LV2 plugin not found: " + uri;
        return nullptr;
    }
    if (LilvNodes* required = lilv_plugin_get_required_features(plugin)) {
        std::string missing;
        LILV_FOREACH (nodes, it, required) {
            const std::string feature = NodeText(lilv_nodes_get(required, it));
            // The whole list is walked so that it can be freed afterwards, but only the first
            // unsupported feature is reported.
            if (missing.empty() && !Offered(feature.c_str())) missing = feature;
        }
        lilv_nodes_free(required);
        if (!missing.empty()) {
            error = "plugin requires " + missing;
            return nullptr;
        }
    }

    // Declared after the lock, so an early return destroys the instance, and its hold on the
    // world, while the world is still locked.
    auto inst = std::make_unique<Instance>();
    inst->world = w;
    inst->plugin = plugin;
    ReadPorts(*w, plugin, inst->ports);
    inst->sampleRate = static_cast<float>(sampleRate);
    inst->maxBlock = maxBlock;
    // The host promises no usual length of its own, so the largest block is also given as the
    // nominal one.
    inst->nominalBlock = maxBlock;
    const LV2_URID floatType = gMap.map(nullptr, LV2_ATOM__Float), intType = gMap.map(nullptr, LV2_ATOM__Int);
    auto option = [&](const char* key, uint32_t size, LV2_URID type, const void* value) {
        // The table keeps `value` as a pointer, so each one passed below must live in the instance
        // and not on this stack.
        return LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, gMap.map(nullptr, key), size, type, value};
    };
    inst->options[0] = option(LV2_PARAMETERS__sampleRate, sizeof(float), floatType, &inst->sampleRate);
    inst->options[1] = option(LV2_BUF_SIZE__minBlockLength, sizeof(int32_t), intType, &inst->minBlock);
    inst->options[2] = option(LV2_BUF_SIZE__maxBlockLength, sizeof(int32_t), intType, &inst->maxBlock);
    inst->options[3] = option(LV2_BUF_SIZE__nominalBlockLength, sizeof(int32_t), intType, &inst->nominalBlock);
    // An entry with key 0 marks the end of the table, which has no length field.
    inst->options[4] = LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    // The instance is the handle, which is how ScheduleWork finds the right ring. It must be set
    // before instantiation, when the plug-in first receives it.
    inst->schedule = {inst.get(), ScheduleWork};
    // Private to this process and starting at zero, so the worker sleeps until something is
    // posted. Without it no worker thread is started.
    inst->semReady = sem_init(&inst->wake, 0, 0) == 0;

    LV2_Feature* f = inst->featureStore;
    f[0] = {LV2_URID__map, &gMap};
    f[1] = {LV2_URID__unmap, &gUnmap};
    f[2] = {LV2_OPTIONS__options, inst->options};
    // Null data is right for this feature and the default-state one: being in the list is the
    // whole message.
    f[3] = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    f[4] = {LV2_WORKER__schedule, &inst->schedule};
    f[5] = {LV2_LOG__log, &gLog};
    f[6] = {LV2_STATE__mapPath, &gMapPath};
    f[7] = {LV2_STATE__makePath, &gMakePath};
    f[8] = {LV2_STATE__loadDefaultState, nullptr};
    // LV2 takes an array of pointers to features, so the store and the pointer list are separate.
    // Both are members because a plug-in may keep these addresses.
    for (int i = 0; i < 9; ++i) inst->features[i] = &f[i];
    inst->features[9] = nullptr;

    InstantiateCall call{plugin, sampleRate, inst->features, nullptr};
#if defined(__SANITIZE_ADDRESS__)
    // A plug-in that crashes here abandons what lilv allocated for it; that
    // is the price of surviving the crash, not a leak to report.
    __lsan_disable();
#endif
    const bool survived = RunWithCrashGuard(
        [](void* c) {
            auto* call = static_cast<InstantiateCall*>(c);
            call->result = lilv_plugin_instantiate(call->plugin, call->rate, call->features);
        },
        &call);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    if (!survived) {
        if (inst->semReady) sem_destroy(&inst->wake);
        // Releasing first keeps the unique_ptr from freeing an instance whose feature tables the
        // crashed plug-in may still use. Its world is kept with it.
        Abandon(inst.release());
        error = "plugin crashed in instantiate";
        return nullptr;
    }
    // A refusal by the plug-in, not a crash: nothing of it remains, so the instance is freed in
    // the ordinary way.
    if (!call.result) {
        if (inst->semReady) sem_destroy(&inst->wake);
        error = "plugin failed to instantiate";
        return nullptr;
    }
    inst->instance = call.result;
    inst->worker = static_cast<const LV2_Worker_Interface*>(
        lilv_instance_get_extension_data(inst->instance, LV2_WORKER__interface));
    // Started only after `instance` and `worker` are set, as WorkerLoop reads both without a lock.
    // Work scheduled during instantiation waits in the ring until then. A plug-in without the
    // worker interface gets no thread.
    if (inst->worker && inst->semReady) inst->workerThread = os::Thread("mv-lv2-worker", [raw = inst.get()] { WorkerLoop(raw); });

    // A plug-in that asks for it starts from the default state in its data.
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    LilvNodes* optionalFeatures = lilv_plugin_get_optional_features(plugin);
    // The wish may be stated as a requirement or as an option, so both lists are asked.
    const bool wantsDefault = RequiresOrOffers(required, LV2_STATE__loadDefaultState) ||
                              RequiresOrOffers(optionalFeatures, LV2_STATE__loadDefaultState);
    lilv_nodes_free(required);
    lilv_nodes_free(optionalFeatures);
    if (wantsDefault) {
        if (LilvState* state = lilv_state_new_from_world(w->world, &gMap, lilv_plugin_get_uri(plugin))) {
            // No setter is passed, so this restores the plug-in's inner state and leaves port
            // values to the caller.
            lilv_state_restore(state, inst->instance, nullptr, nullptr, 0, inst->features);
            lilv_state_free(state);
        }
    }
    // From here the caller owns the instance and gives it back through Destroy.
    return inst.release();
}

void Destroy(Instance* inst) {
    if (!inst) return;
    if (inst->workerThread.Joinable()) {
        // The flag is set before the post, so the worker sees it as soon as it wakes rather than
        // after its 100 ms wait. The join comes before the plug-in is touched, since the worker
        // may still be inside it.
        inst->stopWorker.store(true, std::memory_order_release);
        sem_post(&inst->wake);
        inst->workerThread.Join();
    }
    if (inst->instance) {
        // LV2 expects a deactivate for every activate before cleanup, hence the order here.
        if (inst->active && !inst->crashed.load()) lilv_instance_deactivate(inst->instance);
        // A plug-in that crashed is left loaded: its cleanup is as unsafe as its run.
        if (!inst->crashed.load()) lilv_instance_free(inst->instance);
        else Abandon(inst->instance);
    }
    if (inst->semReady) sem_destroy(&inst->wake);
    // Moved to a local so that the mutex outlives the delete. If this was the world's last user,
    // deleting the instance would otherwise destroy the mutex while it is locked. The local lets
    // go of the world after the unlock.
    std::shared_ptr<World> w = std::move(inst->world);
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        delete inst;
    }
}

const std::vector<PortInfo>& Ports(const Instance* instance) { return instance->ports; }

void ConnectPort(Instance* instance, uint32_t index, void* data) {
    // Only the address is passed on. The plug-in uses it in later runs, so the buffer must stay
    // valid until the port is connected elsewhere.
    lilv_instance_connect_port(instance->instance, index, data);
}

void Activate(Instance* instance) {
    // A second call does nothing, which keeps activations and deactivations paired.
    if (instance->active || instance->crashed.load()) return;
    lilv_instance_activate(instance->instance);
    instance->active = true;
}

void Deactivate(Instance* instance) {
    // After a crash `active` stays true, and Destroy checks `crashed` before it acts on it.
    if (!instance->active || instance->crashed.load()) return;
    lilv_instance_deactivate(instance->instance);
    instance->active = false;
}

namespace {
struct RunCall {
    Instance* inst;
    uint32_t frames;
};
} // namespace

bool Run(Instance* inst, uint32_t frames) {
    // False covers both a crash in this block and one in an earlier call.
    if (inst->crashed.load(std::memory_order_relaxed)) return false;
    RunCall call{inst, frames};
    const bool survived = RunWithCrashGuard(
        [](void* c) {
            auto* call = static_cast<RunCall*>(c);
            Instance* in = call->inst;
            lilv_instance_run(in->instance, call->frames);
            // Worker responses are delivered after the run, on the same thread and inside the same
            // guard. A response to work requested in this block often arrives with a later one.
            if (!in->worker) return;
            LV2_Handle h = lilv_instance_get_handle(in->instance);
            uint32_t size = 0;
            while (in->responses.Read(in->responseScratch.data(), in->responseScratch.size(), size))
                if (in->worker->work_response) in->worker->work_response(h, size, in->responseScratch.data());
            // Called after each run, with or without responses, since LV2 uses it to mark the end
            // of the cycle.
            if (in->worker->end_run) in->worker->end_run(h);
        },
        &call);
    // Stored outside the guarded function, because a crash leaves that function before it could
    // record anything.
    if (!survived) inst->crashed.store(true);
    return survived;
}

size_t AtomSequenceBytes(uint32_t events) {
    // Each event gets its header and 8 bytes of data, enough for a short MIDI message with
    // padding. Ten events need 16 + 10 * (16 + 8) = 256 bytes.
    return sizeof(LV2_Atom_Sequence) + events * (sizeof(LV2_Atom_Event) + 8);
}

void WriteMidiSequence(void* buffer, size_t capacity, const MidiEvent* events, int count) {
    auto* seq = static_cast<LV2_Atom_Sequence*>(buffer);
    // Looked up on the first call only; later blocks do not take the map's lock.
    static const LV2_URID sequenceType = gMap.map(nullptr, LV2_ATOM__Sequence);
    static const LV2_URID midiType = gMap.map(nullptr, LV2_MIDI__MidiEvent);
    seq->atom.type = sequenceType;
    // The size leaves out the atom's own header, so an empty sequence counts the 8 bytes of its
    // body header.
    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
    // Unit 0 means that event times are in frames.
    seq->body.unit = 0;
    seq->body.pad = 0;
    for (int i = 0; i < count; ++i) {
        // Events start on 8-byte boundaries: a 3-byte message takes 16 + 3 = 19, padded to 24.
        const uint32_t eventBytes = lv2_atom_pad_size(sizeof(LV2_Atom_Event) + events[i].size);
        // The first such event needs 8 + 8 + 24 = 40 bytes. One that does not fit ends the list,
        // so those after it are dropped too, even shorter ones.
        if (sizeof(LV2_Atom) + seq->atom.size + eventBytes > capacity) break;
        // The running size is counted from the start of the body, so it is also the offset of the
        // next event.
        auto* ev = reinterpret_cast<LV2_Atom_Event*>(reinterpret_cast<uint8_t*>(&seq->body) + seq->atom.size);
        ev->time.frames = events[i].frame;
        ev->body.type = midiType;
        // The true length without padding; only the running size below includes it.
        ev->body.size = events[i].size;
        std::memcpy(LV2_ATOM_BODY(&ev->body), events[i].bytes, events[i].size);
        seq->atom.size += eventBytes;
    }
}

void ResetOutputSequence(void* buffer, size_t capacity) {
    auto* seq = static_cast<LV2_Atom_Sequence*>(buffer);
    static const LV2_URID chunkType = gMap.map(nullptr, LV2_ATOM__Chunk);
    // An output buffer starts as a chunk that tells the plug-in how much room it has, and the
    // plug-in overwrites this with its sequence. It must therefore be reset before each run.
    seq->atom.type = chunkType;
    // The room excludes the atom header: a 256-byte buffer offers 248.
    seq->atom.size = static_cast<uint32_t>(capacity - sizeof(LV2_Atom));
}

namespace {

// Carries the caller's callbacks through lilv's single user pointer. SaveState sets only the
// getter and RestoreState only the setter.
struct StateContext {
    Instance* inst = nullptr;
    PortValueGetter getter = nullptr;
    PortValueSetter setter = nullptr;
    void* context = nullptr;
    // GetPortValue returns the address of this field, so a value lasts until the next port is
    // asked for.
    float scratch = 0.0f;
    LV2_URID floatType = 0, doubleType = 0, intType = 0, longType = 0, boolType = 0;
};

const void* GetPortValue(const char* symbol, void* user, uint32_t* size, uint32_t* type) {
    auto* ctx = static_cast<StateContext*>(user);
    // Null tells lilv that there is no value, so the port is left out of the saved state.
    if (!ctx->getter(ctx->context, symbol ? symbol : "", ctx->scratch)) return nullptr;
    *size = sizeof(float);
    *type = ctx->floatType;
    return &ctx->scratch;
}

void SetPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
    auto* ctx = static_cast<StateContext*>(user);
    if (!value || !symbol) return;
    // Stands for "not understood". A type not listed below, or a size that does not fit its type,
    // leaves it in place; the final test then skips the port, which keeps its value.
    double v = NAN;
    if (type == ctx->floatType && size == sizeof(float)) v = *static_cast<const float*>(value);
    else if (type == ctx->doubleType && size == sizeof(double)) v = *static_cast<const double*>(value);
    else if ((type == ctx->intType || type == ctx->boolType) && size == sizeof(int32_t))
        v = *static_cast<const int32_t*>(value);
    else if (type == ctx->longType && size == sizeof(int64_t)) v = static_cast<double>(*static_cast<const int64_t*>(value));
    // Also stops infinite and NaN values that the state itself holds.
    if (std::isfinite(v)) ctx->setter(ctx->context, symbol, static_cast<float>(v));
}

StateContext MakeStateContext(Instance* inst) {
    StateContext ctx;
    ctx.inst = inst;
    // Mapped once here, so the port callbacks only compare numbers.
    ctx.floatType = gMap.map(nullptr, LV2_ATOM__Float);
    ctx.doubleType = gMap.map(nullptr, LV2_ATOM__Double);
    ctx.intType = gMap.map(nullptr, LV2_ATOM__Int);
    ctx.longType = gMap.map(nullptr, LV2_ATOM__Long);
    ctx.boolType = gMap.map(nullptr, LV2_ATOM__Bool);
    return ctx;
}

// Gives the saved state a named subject, the form CheckStatement looks for when the text comes
// back.
constexpr const char* kStateUri = "urn:morvanta:lv2:state";

} // namespace

bool SaveState(Instance* inst, PortValueGetter portValue, void* context, std::string& text) {
    // Cleared before any check, so a false return does not leave an older state in the caller's
    // string.
    text.clear();
    if (!inst || !inst->instance || inst->crashed.load()) return false;
    StateContext ctx = MakeStateContext(inst);
    ctx.getter = portValue;
    ctx.context = context;
    std::lock_guard<std::mutex> lock(inst->world->mutex);
    struct Call {
        Instance* inst;
        StateContext* ctx;
        LilvState* state;
    } call{inst, &ctx, nullptr};
    // Saving runs the plug-in's own code, so it is guarded like Run.
    const bool survived = RunWithCrashGuard(
        [](void* c) {
            auto* call = static_cast<Call*>(c);
            // The four null arguments are folders for files that belong to a state; none are used,
            // so the state holds values only.
            call->state = lilv_state_new_from_instance(call->inst->plugin, call->inst->instance, &gMap, nullptr,
                                                       nullptr, nullptr, nullptr, GetPortValue, call->ctx,
                                                       LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, call->inst->features);
        },
        &call);
    if (!survived) {
        // Marked before returning, so later calls refuse to enter the plug-in.
        inst->crashed.store(true);
        return false;
    }
    if (!call.state) return false;
    char* serialized = lilv_state_to_string(inst->world->world, &gMap, &gUnmap, call.state, kStateUri, nullptr);
    lilv_state_free(call.state);
    if (!serialized) return false;
    // Copied before the free, because the serialized text was allocated by lilv.
    text = serialized;
    lilv_free(serialized);
    return !text.empty();
}

bool RestoreState(Instance* inst, const std::string& text, PortValueSetter setPortValue, void* context) {
    if (!inst || !inst->instance || inst->crashed.load() || text.empty()) return false;
    // Both parsers take a C string and would stop at a NUL, leaving the rest of the text unread.
    if (text.find('\0') != std::string::npos) return false;
    TurtleCheck check;
    // Done before the lock, as the check has its own environment and does not touch the world. A
    // text that parses but describes no preset is refused.
    if (!CheckTurtle(text, check) || !check.sawPreset) return false;
    StateContext ctx = MakeStateContext(inst);
    ctx.setter = setPortValue;
    ctx.context = context;
    std::lock_guard<std::mutex> lock(inst->world->mutex);
    LilvState* state = lilv_state_new_from_string(inst->world->world, &gMap, text.c_str());
    if (!state) return false;
    struct Call {
        LilvState* state;
        Instance* inst;
        StateContext* ctx;
    } call{state, inst, &ctx};
    const bool survived = RunWithCrashGuard(
        [](void* c) {
            auto* call = static_cast<Call*>(c);
            // Port values come back through SetPortValue and the rest goes to the plug-in's own
            // restore function, which is why this call is guarded.
            lilv_state_restore(call->state, call->inst->instance, SetPortValue, call->ctx, 0, call->inst->features);
        },
        &call);
    // Freed after a crash as well: the state was built by lilv and does not belong to the plug-in.
    lilv_state_free(state);
    if (!survived) inst->crashed.store(true);
    return survived;
}


namespace detail {

// The same objects the instances receive, so a UI and its plug-in agree on the numbers.
LV2_URID_Map* UridMapFeature() { return &gMap; }
LV2_URID_Unmap* UridUnmapFeature() { return &gUnmap; }
LV2_Log_Log* LogFeature() { return &gLog; }

bool FindUi(const Instance* instance, const char* typeUri, const char* const* offered, UiBinary& out,
            std::string& reason) {
    if (!instance || !instance->world) {
        reason = "no plugin instance";
        return false;
    }
    World& w = *instance->world;
    // Held for the whole search, since the UI list and the nodes read from it belong to the world.
    std::lock_guard<std::mutex> lock(w.mutex);
    LilvUIs* uis = lilv_plugin_get_uis(instance->plugin);
    if (!uis) {
        reason = "plugin has no UI";
        return false;
    }
    LilvNode* type = lilv_new_uri(w.world, typeUri);
    LilvNode* requiredFeature = lilv_new_uri(w.world, LV2_CORE__requiredFeature);
    bool found = false;
    // Set in advance for the case that no UI matches the type. It is not cleared on success, so it
    // means something only when the result is false.
    reason = "plugin has no UI of a supported type";
    LILV_FOREACH (uis, it, uis) {
        const LilvUI* ui = lilv_uis_get(uis, it);
        if (!lilv_ui_is_a(ui, type)) continue;
        std::string missing;
        if (LilvNodes* required = lilv_world_find_nodes(w.world, lilv_ui_get_uri(ui), requiredFeature, nullptr)) {
            LILV_FOREACH (nodes, r, required) {
                const std::string feature = NodeText(lilv_nodes_get(required, r));
                bool ok = false;
                // `offered` ends with a null pointer, and each feature the UI requires must be in
                // it.
                for (const char* const* f = offered; *f && !ok; ++f) ok = feature == *f;
                if (!ok && missing.empty()) missing = feature;
            }
            lilv_nodes_free(required);
        }
        if (!missing.empty()) {
            // A later UI may still fit, so the search goes on. When several are refused, the last
            // reason remains.
            reason = "plugin UI requires " + missing;
            continue;
        }
        char* bundle = lilv_file_uri_parse(NodeText(lilv_ui_get_bundle_uri(ui)).c_str(), nullptr);
        char* binary = lilv_file_uri_parse(NodeText(lilv_ui_get_binary_uri(ui)).c_str(), nullptr);
        // The conversion gives null for a URI that is not a local file; such a UI is passed over.
        if (bundle && binary) {
            out.pluginUri = NodeText(lilv_plugin_get_uri(instance->plugin));
            out.uri = NodeText(lilv_ui_get_uri(ui));
            out.typeUri = typeUri;
            out.bundlePath = bundle;
            // LV2 passes bundle paths to a UI with a trailing slash, so that file names can be
            // appended directly.
            if (out.bundlePath.empty() || out.bundlePath.back() != '/') out.bundlePath += '/';
            out.binaryPath = binary;
            found = true;
        }
        lilv_free(bundle);
        lilv_free(binary);
        // Leaves the loop only after both paths are freed. The first UI that fits is taken, in
        // lilv's order.
        if (found) break;
    }
    lilv_node_free(type);
    lilv_node_free(requiredFeature);
    lilv_uis_free(uis);
    return found;
}

} // namespace detail

} // namespace Platform::os::lv2
