// Property lists through libplist: Info.plist files, and keyed archives of
// property-list values written as binary property lists.
#include "platform/os/plist/PropertyList.h"
#include "platform/os/files/Files.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace Platform::os {

// ---- Values -------------------------------------------------------------------

PropertyValue PropertyValue::String(std::string text) {
    PropertyValue v;
    v.kind = Kind::String;
    v.bytes = std::move(text);
    return v;
}
PropertyValue PropertyValue::Integer(int64_t value) {
    PropertyValue v;
    v.kind = Kind::Integer;
    v.integer = value;
    return v;
}
PropertyValue PropertyValue::Real(double value) {
    PropertyValue v;
    v.kind = Kind::Real;
    v.real = value;
    return v;
}
PropertyValue PropertyValue::Boolean(bool value) {
    PropertyValue v;
    v.kind = Kind::Boolean;
    v.boolean = value;
    return v;
}
PropertyValue PropertyValue::Data(std::string bytes) {
    PropertyValue v;
    v.kind = Kind::Data;
    v.bytes = std::move(bytes);
    return v;
}
PropertyValue PropertyValue::Date(double secondsSinceReference) {
    PropertyValue v;
    v.kind = Kind::Date;
    v.real = secondsSinceReference;
    return v;
}
PropertyValue PropertyValue::Array(std::vector<PropertyValue> items) {
    PropertyValue v;
    v.kind = Kind::Array;
    v.array = std::move(items);
    return v;
}

const PropertyValue* PropertyValue::Find(std::string_view key) const {
    if (kind != Kind::Dictionary) return nullptr;
    for (const auto& [k, v] : dictionary)
        if (k == key) return &v;
    return nullptr;
}

void PropertyValue::Set(std::string key, PropertyValue value) {
    kind = Kind::Dictionary;
    for (auto& [k, v] : dictionary)
        if (k == key) {
            v = std::move(value);
            return;
        }
    dictionary.emplace_back(std::move(key), std::move(value));
}

bool operator==(const PropertyValue& a, const PropertyValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case PropertyValue::Kind::String:
    case PropertyValue::Kind::Data: return a.bytes == b.bytes;
    case PropertyValue::Kind::Integer: return a.integer == b.integer;
    case PropertyValue::Kind::Real:
    case PropertyValue::Kind::Date: return a.real == b.real;
    case PropertyValue::Kind::Boolean: return a.boolean == b.boolean;
    case PropertyValue::Kind::Array: return a.array == b.array;
    case PropertyValue::Kind::Dictionary:
        if (a.dictionary.size() != b.dictionary.size()) return false;
        for (const auto& [k, v] : a.dictionary) {
            const PropertyValue* other = b.Find(k);
            if (!other || !(*other == v)) return false;
        }
        return true;
    }
    return false;
}

namespace {

struct PlistFree {
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

constexpr size_t kMaxFileBytes = 16u << 20;
constexpr int kMaxFileDepth = 64;
// Dates: libplist counts from the same reference date as the archive format.
constexpr double kMicro = 1e6;

// By pointer and length: a string from a binary list may hold zero bytes,
// which the copying getter refuses with an assertion.
std::string StringOf(plist_t node) {
    uint64_t length = 0;
    const char* s = plist_get_string_ptr(node, &length);
    return s ? std::string(s, static_cast<size_t>(length)) : std::string();
}

// An array's items in one pass: libplist finds an item by index by walking
// the list, which made reading large archives quadratic.
std::vector<plist_t> ItemsOf(plist_t array) {
    std::vector<plist_t> items;
    items.reserve(plist_array_get_size(array));
    plist_array_iter it = nullptr;
    plist_array_new_iter(array, &it);
    for (plist_t item = nullptr; it;) {
        plist_array_next_item(array, it, &item);
        if (!item) break;
        items.push_back(item);
    }
    std::free(it);
    return items;
}

// Converts a parsed plist tree (no UIDs) into our values.
bool FromNode(plist_t node, PropertyValue& out, int depth) {
    if (!node || depth > kMaxFileDepth) return false;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: out = PropertyValue::String(StringOf(node)); return true;
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        out = PropertyValue::Integer(static_cast<int64_t>(v));
        return true;
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        out = PropertyValue::Real(v);
        return true;
    }
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        out = PropertyValue::Boolean(v != 0);
        return true;
    }
    case PLIST_DATA: {
        uint64_t n = 0;
        const char* d = plist_get_data_ptr(node, &n);
        out = PropertyValue::Data(d ? std::string(d, static_cast<size_t>(n)) : std::string());
        return true;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        out = PropertyValue::Date(sec + usec / kMicro);
        return true;
    }
    case PLIST_ARRAY: {
        out = PropertyValue::Array();
        const std::vector<plist_t> items = ItemsOf(node);
        out.array.resize(items.size());
        for (size_t i = 0; i < items.size(); ++i)
            if (!FromNode(items[i], out.array[i], depth + 1)) return false;
        return true;
    }
    case PLIST_DICT: {
        out = PropertyValue{};
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        // A repeated key replaces the earlier value, found through a map so
        // that large dictionaries stay linear.
        std::unordered_map<std::string, size_t> index;
        while (it) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            PropertyValue v;
            ok = FromNode(value, v, depth + 1);
            if (ok) {
                auto [at, added] = index.try_emplace(key, out.dictionary.size());
                if (added) out.dictionary.emplace_back(key, std::move(v));
                else out.dictionary[at->second].second = std::move(v);
            }
            std::free(key);
            if (!ok) break;
        }
        std::free(it);
        return ok;
    }
    default: return false;
    }
}

// ---- Checks before libplist sees the bytes ----------------------------------------
//
// libplist builds its trees recursively and copies an object once per
// reference, so a deeply nested list overflows the stack and a small list that
// references one large object many times asks for unbounded memory. Both are
// measured here without recursion, on the raw bytes.

// Decoded values may take this much: generous for real lists (whose shared
// objects are small keys and class references), small for expansion bombs.
uint64_t ExpansionBudget(size_t inputBytes) { return (64ull << 20) + 32ull * inputBytes; }
// Counted per object on top of its payload, roughly what a node costs.
constexpr uint64_t kObjectCost = 64;

enum class Shape { Fine, TooDeep, TooLarge, Malformed };

uint64_t BigEndian(const unsigned char* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Walks the object graph of a binary property list from its top object with
// an explicit stack: the nesting depth (the top object is at depth 0) must
// stay within `maxDepth`, and the size of the tree it expands to within
// `budget`. Shared objects are measured once; a reference cycle is malformed.
Shape CheckBinaryShape(std::string_view bytes, int maxDepth, uint64_t budget) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size < 8 + 32) return Shape::Malformed;
    const unsigned char* trailer = data + size - 32;
    const unsigned offsetSize = trailer[6], refSize = trailer[7];
    const uint64_t count = BigEndian(trailer + 8, 8), top = BigEndian(trailer + 16, 8),
                   tableAt = BigEndian(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return Shape::Malformed;
    const uint64_t end = size - 32;
    // Every object takes at least one byte and one offset entry.
    if (count == 0 || top >= count || count > end || tableAt < 8 || tableAt > end ||
        count > (end - tableAt) / offsetSize)
        return Shape::Malformed;

    // An object's references (containers) or its payload size (the rest).
    struct Object {
        uint64_t refs = 0, refsAt = 0, payload = 0;
    };
    auto objectAt = [&](uint64_t index, Object& o) {
        const uint64_t at = BigEndian(data + tableAt + index * offsetSize, offsetSize);
        if (at < 8 || at >= tableAt) return false;
        const unsigned kind = data[at] >> 4, info = data[at] & 0x0F;
        uint64_t pos = at + 1, n = info;
        auto lengthFollows = [&] {
            if (info != 0x0F) return true;
            if (pos >= tableAt || (data[pos] >> 4) != 0x1) return false;
            const unsigned width = 1u << (data[pos] & 0x0F);
            if (width > 8 || pos + 1 + width > tableAt) return false;
            n = BigEndian(data + pos + 1, width);
            pos += 1 + width;
            return true;
        };
        switch (kind) {
        case 0x0: o.payload = 0; return true;
        case 0x1:
        case 0x2: o.payload = 1ull << (info & 0x7); return true;
        case 0x3: o.payload = 8; return true;
        case 0x8: o.payload = info + 1u; return true;
        case 0x4:
        case 0x5:
        case 0x6: {
            if (!lengthFollows()) return false;
            if (n > end || (kind == 0x6 ? 2 * n : n) > tableAt - pos) return false;
            o.payload = kind == 0x6 ? 3 * n : n; // UTF-16 takes up to three bytes a unit in UTF-8
            return true;
        }
        case 0xA:
        case 0xC:
        case 0xD: {
            if (!lengthFollows()) return false;
            if (n > end) return false;
            const uint64_t refs = kind == 0xD ? 2 * n : n;
            if (refs > (tableAt - pos) / refSize) return false;
            o.refs = refs;
            o.refsAt = pos;
            return true;
        }
        default: return false;
        }
    };

    constexpr uint32_t kNew = 0, kOnPath = UINT32_MAX;
    // Per object: kNew, kOnPath, or 1 + its height once measured.
    std::vector<uint32_t> state(static_cast<size_t>(count), kNew);
    std::vector<uint64_t> expanded(static_cast<size_t>(count), 0);
    struct Frame {
        uint64_t index = 0;
        Object object;
        uint64_t next = 0;   // the next reference to follow
        uint32_t height = 0; // of the subtree so far
        uint64_t total = 0;  // expanded size so far
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t index) {
        Frame f;
        f.index = index;
        if (!objectAt(index, f.object)) return false;
        f.total = kObjectCost + f.object.payload;
        state[index] = kOnPath;
        stack.push_back(f);
        return true;
    };
    // Adds a measured subtree below the frame on top of the stack.
    auto addChild = [&](uint32_t childHeight, uint64_t childTotal) {
        Frame& parent = stack.back();
        if (stack.size() - 1 + childHeight > static_cast<uint64_t>(maxDepth)) return Shape::TooDeep;
        parent.height = std::max(parent.height, childHeight);
        parent.total = std::min(budget + 1, parent.total + childTotal);
        return parent.total > budget ? Shape::TooLarge : Shape::Fine;
    };
    if (!enter(top)) return Shape::Malformed;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.object.refs) {
            const uint64_t child = BigEndian(data + f.object.refsAt + f.next * refSize, refSize);
            ++f.next;
            if (child >= count || state[child] == kOnPath) return Shape::Malformed;
            if (state[child] == kNew) {
                if (stack.size() > static_cast<size_t>(maxDepth)) return Shape::TooDeep;
                if (!enter(child)) return Shape::Malformed;
                continue;
            }
            // Measured before: its subtree hangs here as well.
            const Shape s = addChild(state[child], expanded[child]);
            if (s != Shape::Fine) return s;
            continue;
        }
        const Frame done = f;
        stack.pop_back();
        state[done.index] = done.height + 1;
        expanded[done.index] = done.total;
        if (!stack.empty()) {
            const Shape s = addChild(done.height + 1, done.total);
            if (s != Shape::Fine) return s;
        }
    }
    return Shape::Fine;
}

// The element depth of an XML property list, counted while scanning (the
// <plist> element is at depth 1, the root value at depth 2).
bool XmlDepthWithin(std::string_view xml, int maxDepth) {
    int depth = 0;
    size_t i = 0;
    auto skipPast = [&](std::string_view marker) {
        const size_t at = xml.find(marker, i);
        i = at == std::string_view::npos ? xml.size() : at + marker.size();
    };
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(i);
        if (rest.starts_with("<?")) skipPast("?>");
        else if (rest.starts_with("<!--")) skipPast("-->");
        else if (rest.starts_with("<![CDATA[")) skipPast("]]>");
        else if (rest.starts_with("<!")) skipPast(">");
        else if (rest.starts_with("</")) {
            if (depth > 0) --depth;
            skipPast(">");
        } else {
            // An opening tag; quoted attribute values may hold '>'.
            char quote = 0;
            size_t j = i + 1;
            for (; j < xml.size(); ++j) {
                if (quote) {
                    if (xml[j] == quote) quote = 0;
                } else if (xml[j] == '"' || xml[j] == '\'') {
                    quote = xml[j];
                } else if (xml[j] == '>') {
                    break;
                }
            }
            if (j >= xml.size()) return true; // unterminated: the parser refuses it
            if (xml[j - 1] != '/' && ++depth > maxDepth) return false;
            i = j + 1;
        }
    }
    return true;
}

// ---- Keyed archive writer -------------------------------------------------------
//
// Written byte by byte rather than through libplist, whose strings end at
// their first zero byte: every string goes out by its length. Equal leaf
// objects are written once and shared, as property-list writers do.

std::string BigEndianBytes(uint64_t v, unsigned n) {
    std::string out(n, '\0');
    for (unsigned i = 0; i < n; ++i) out[n - 1 - i] = static_cast<char>(v >> (8 * i));
    return out;
}

// The smallest of 1, 2, 4 or 8 bytes that holds `v`.
unsigned WidthFor(uint64_t v) { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8; }

std::string IntegerObject(int64_t v) {
    // Negative numbers are written as eight bytes, two's complement.
    const unsigned n = v < 0 ? 8 : WidthFor(static_cast<uint64_t>(v));
    const char marker = static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3));
    return marker + BigEndianBytes(static_cast<uint64_t>(v), n);
}

// A marker with its count: in the low four bits, or as an integer after it.
std::string Marker(unsigned kind, uint64_t count) {
    if (count < 15) return std::string(1, static_cast<char>(kind << 4 | count));
    return static_cast<char>(kind << 4 | 0x0F) + IntegerObject(static_cast<int64_t>(count));
}

// UTF-8 to UTF-16 (big-endian), strictly: false for bytes that are not UTF-8.
bool Utf16BigEndian(std::string_view s, std::string& out, uint64_t& units) {
    units = 0;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0;
        size_t n = 0;
        if (b < 0x80) cp = b, n = 1;
        else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, n = 2;
        else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, n = 3;
        else if ((b & 0xF8) == 0xF0) cp = b & 0x07, n = 4;
        else return false;
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += BigEndianBytes(0xD800 + (cp >> 10), 2);
            out += BigEndianBytes(0xDC00 + (cp & 0x3FF), 2);
            units += 2;
        } else {
            out += BigEndianBytes(cp, 2);
            units += 1;
        }
    }
    return true;
}

class ArchiveWriter {
public:
    explicit ArchiveWriter(std::string& error) : error_(error) { archive_.push_back(String("$null")); }

    // The archive index of `v` (its uid), or 0 after a failure.
    uint64_t Encode(const PropertyValue& v) {
        using K = PropertyValue::Kind;
        switch (v.kind) {
        case K::String: return Archive(String(v.bytes));
        case K::Integer: return Archive(Leaf(IntegerObject(v.integer)));
        case K::Real: return Archive(Real(v.real));
        case K::Boolean: return Archive(Leaf(std::string(1, v.boolean ? '\x09' : '\x08')));
        case K::Data: return Archive(Leaf(Marker(0x4, v.bytes.size()) + v.bytes));
        case K::Date: return Archive(Dictionary({{"NS.time", Real(v.real)}, {"$class", Uid(Class("NSDate"))}}));
        case K::Array: {
            std::vector<uint64_t> items;
            for (const PropertyValue& item : v.array) items.push_back(Uid(Encode(item)));
            return Archive(Dictionary({{"NS.objects", Array(std::move(items))}, {"$class", Uid(Class("NSArray"))}}));
        }
        case K::Dictionary: {
            // Keys must stay apart, or one value would be lost on reading.
            std::unordered_set<std::string_view> seen;
            std::vector<uint64_t> keys, values;
            for (const auto& [key, value] : v.dictionary) {
                if (!seen.insert(key).second) Fail("duplicate dictionary key");
                keys.push_back(Uid(Archive(String(key))));
                values.push_back(Uid(Encode(value)));
            }
            return Archive(Dictionary({{"NS.keys", Array(std::move(keys))},
                                       {"NS.objects", Array(std::move(values))},
                                       {"$class", Uid(Class("NSDictionary"))}}));
        }
        }
        return 0;
    }

    bool Finish(uint64_t root, std::string& bytes) {
        const uint64_t top = Dictionary({{"$version", Leaf(IntegerObject(100000))},
                                         {"$archiver", String("NSKeyedArchiver")},
                                         {"$top", Dictionary({{"root", Uid(root)}})},
                                         {"$objects", Array(archive_)}});
        if (failed_) return false;
        const unsigned refSize = WidthFor(objects_.size());
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const Object& o : objects_) {
            offsets.push_back(out.size());
            out += o.head;
            for (uint64_t ref : o.refs) out += BigEndianBytes(ref, refSize);
        }
        const uint64_t tableAt = out.size();
        const unsigned offsetSize = WidthFor(tableAt);
        for (uint64_t at : offsets) out += BigEndianBytes(at, offsetSize);
        out += std::string(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize);
        out += BigEndianBytes(objects_.size(), 8) + BigEndianBytes(top, 8) + BigEndianBytes(tableAt, 8);
        bytes = std::move(out);
        return true;
    }

private:
    // A property-list object: its marker and payload, then its references.
    struct Object {
        std::string head;
        std::vector<uint64_t> refs;
    };

    void Fail(const char* message) {
        if (!failed_) error_ = message;
        failed_ = true;
    }
    uint64_t Add(Object o) {
        objects_.push_back(std::move(o));
        return objects_.size() - 1;
    }
    uint64_t Leaf(std::string bytes) {
        auto [it, added] = leaves_.try_emplace(bytes, objects_.size());
        if (added) Add({std::move(bytes), {}});
        return it->second;
    }
    uint64_t String(std::string_view s) {
        // A zero byte goes out as UTF-16: libplist reads one-byte strings only
        // up to their first zero.
        if (std::all_of(s.begin(), s.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return u != 0 && u < 0x80;
            }))
            return Leaf(Marker(0x5, s.size()) + std::string(s));
        std::string utf16;
        uint64_t units = 0;
        if (!Utf16BigEndian(s, utf16, units)) Fail("string is not UTF-8");
        return Leaf(Marker(0x6, units) + utf16);
    }
    uint64_t Real(double v) {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        return Leaf('\x23' + BigEndianBytes(bits, 8));
    }
    uint64_t Uid(uint64_t archiveIndex) {
        const unsigned n = WidthFor(archiveIndex);
        return Leaf(static_cast<char>(0x80 | (n - 1)) + BigEndianBytes(archiveIndex, n));
    }
    uint64_t Array(std::vector<uint64_t> items) {
        std::string head = Marker(0xA, items.size());
        return Add({std::move(head), std::move(items)});
    }
    uint64_t Dictionary(std::vector<std::pair<const char*, uint64_t>> entries) {
        Object o{Marker(0xD, entries.size()), {}};
        for (const auto& e : entries) o.refs.push_back(String(e.first));
        for (const auto& e : entries) o.refs.push_back(e.second);
        return Add(std::move(o));
    }
    // Places an object in the archive's object list: its uid is its index there.
    uint64_t Archive(uint64_t object) {
        archive_.push_back(object);
        return archive_.size() - 1;
    }
    uint64_t Class(const std::string& name) {
        auto it = classes_.find(name);
        if (it != classes_.end()) return it->second;
        const uint64_t chain = Array({String(name), String("NSObject")});
        return classes_[name] = Archive(Dictionary({{"$classname", String(name)}, {"$classes", chain}}));
    }

    std::vector<Object> objects_;
    std::unordered_map<std::string, uint64_t> leaves_;
    std::vector<uint64_t> archive_; // objects of the archive, by uid
    std::unordered_map<std::string, uint64_t> classes_;
    bool failed_ = false;
    std::string& error_;
};

// ---- Keyed archive reader -------------------------------------------------------


enum class ArchiveClass { Dictionary, Array, String, Data, Date };

// The classes an archive of a full-state dictionary may contain; anything
// else (a class that would run code of its own when decoded) fails.
bool AllowedClass(const std::string& name, ArchiveClass& cls) {
    static const struct {
        const char* name;
        ArchiveClass cls;
    } kAllowed[] = {
        {"NSDictionary", ArchiveClass::Dictionary}, {"NSMutableDictionary", ArchiveClass::Dictionary},
        {"NSArray", ArchiveClass::Array},           {"NSMutableArray", ArchiveClass::Array},
        {"NSString", ArchiveClass::String},         {"NSMutableString", ArchiveClass::String},
        {"NSData", ArchiveClass::Data},             {"NSMutableData", ArchiveClass::Data},
        {"NSDate", ArchiveClass::Date},
    };
    for (const auto& a : kAllowed)
        if (name == a.name) {
            cls = a.cls;
            return true;
        }
    return false;
}

class ArchiveReader {
public:
    ArchiveReader(plist_t objects, uint64_t budget, std::string& error)
        : objects_(ItemsOf(objects)), count_(objects_.size()), onPath_(count_, false), budget_(budget),
          error_(error) {}

    bool Decode(plist_t ref, PropertyValue& out, int depth) {
        uint64_t uid = 0;
        if (!ref || plist_get_node_type(ref) != PLIST_UID) return Fail("object reference expected");
        plist_get_uid_val(ref, &uid);
        if (uid == 0) return Fail("null object in archive");
        if (uid >= count_) return Fail("object reference out of range");
        if (depth > kKeyedArchiveMaxDepth) return Fail("archive nested too deeply");
        // Shared objects are legal but are decoded once per reference: a budget
        // stops archives that expand exponentially.
        if (++decoded_ > kKeyedArchiveMaxObjects) return Fail("archive too large");
        if (onPath_[uid]) return Fail("reference cycle in archive");
        onPath_[uid] = true;
        const bool ok = DecodeObject(objects_[uid], out, depth);
        onPath_[uid] = false;
        return ok;
    }

private:
    // The object budget alone lets one large string referenced many times
    // through: the bytes the decoded values take count too.
    bool Spend(uint64_t bytes) {
        spent_ += sizeof(PropertyValue) + bytes;
        return spent_ <= budget_ || Fail("archive too large");
    }

    bool Fail(const char* message) {
        if (error_.empty()) error_ = message;
        return false;
    }

    bool DecodeObject(plist_t node, PropertyValue& out, int depth) {
        switch (plist_get_node_type(node)) {
        case PLIST_STRING:
        case PLIST_UINT:
        case PLIST_REAL:
        case PLIST_BOOLEAN:
        case PLIST_DATA:
        case PLIST_DATE: return (FromNode(node, out, 0) || Fail("unreadable value")) && Spend(out.bytes.size());
        case PLIST_DICT: break;
        default: return Fail("unexpected object kind in archive");
        }
        ArchiveClass cls;
        if (!ClassOf(node, cls)) return false;
        switch (cls) {
        case ArchiveClass::String: {
            plist_t s = plist_dict_get_item(node, "NS.string");
            if (!s || plist_get_node_type(s) != PLIST_STRING) return Fail("malformed string object");
            out = PropertyValue::String(StringOf(s));
            return Spend(out.bytes.size());
        }
        case ArchiveClass::Data: {
            plist_t d = plist_dict_get_item(node, "NS.bytes");
            if (!d || plist_get_node_type(d) != PLIST_DATA) return Fail("malformed data object");
            return (FromNode(d, out, 0) || Fail("unreadable value")) && Spend(out.bytes.size());
        }
        case ArchiveClass::Date: {
            plist_t t = plist_dict_get_item(node, "NS.time");
            if (!t || plist_get_node_type(t) != PLIST_REAL) return Fail("malformed date object");
            double v = 0;
            plist_get_real_val(t, &v);
            out = PropertyValue::Date(v);
            return Spend(0);
        }
        case ArchiveClass::Array: {
            plist_t items = plist_dict_get_item(node, "NS.objects");
            if (!items || plist_get_node_type(items) != PLIST_ARRAY) return Fail("malformed array object");
            out = PropertyValue::Array();
            if (!Spend(0)) return false;
            for (plist_t ref : ItemsOf(items)) {
                PropertyValue item;
                if (!Decode(ref, item, depth + 1)) return false;
                out.array.push_back(std::move(item));
            }
            return true;
        }
        case ArchiveClass::Dictionary: {
            plist_t keys = plist_dict_get_item(node, "NS.keys");
            plist_t values = plist_dict_get_item(node, "NS.objects");
            if (!keys || !values || plist_get_node_type(keys) != PLIST_ARRAY ||
                plist_get_node_type(values) != PLIST_ARRAY ||
                plist_array_get_size(keys) != plist_array_get_size(values))
                return Fail("malformed dictionary object");
            out = PropertyValue{};
            if (!Spend(0)) return false;
            const std::vector<plist_t> keyRefs = ItemsOf(keys), valueRefs = ItemsOf(values);
            std::unordered_set<std::string> seen;
            for (size_t i = 0; i < keyRefs.size() && i < valueRefs.size(); ++i) {
                PropertyValue key, value;
                if (!Decode(keyRefs[i], key, depth + 1)) return false;
                if (key.kind != PropertyValue::Kind::String) return Fail("dictionary key is not a string");
                if (!seen.insert(key.bytes).second) return Fail("duplicate dictionary key");
                if (!Decode(valueRefs[i], value, depth + 1)) return false;
                out.dictionary.emplace_back(std::move(key.bytes), std::move(value));
            }
            return true;
        }
        }
        return false;
    }

    bool ClassOf(plist_t node, ArchiveClass& cls) {
        plist_t ref = plist_dict_get_item(node, "$class");
        uint64_t uid = 0;
        if (!ref || plist_get_node_type(ref) != PLIST_UID) return Fail("object without class");
        plist_get_uid_val(ref, &uid);
        if (uid == 0 || uid >= count_) return Fail("class reference out of range");
        plist_t c = objects_[uid];
        if (plist_get_node_type(c) != PLIST_DICT) return Fail("malformed class");
        plist_t name = plist_dict_get_item(c, "$classname");
        if (!name || plist_get_node_type(name) != PLIST_STRING) return Fail("malformed class");
        if (!AllowedClass(StringOf(name), cls)) return Fail("class not allowed in state");
        return true;
    }

    std::vector<plist_t> objects_;
    uint64_t count_;
    std::vector<bool> onPath_;
    size_t decoded_ = 0;
    uint64_t budget_;
    uint64_t spent_ = 0;
    std::string& error_;
};

} // namespace

namespace {

bool ReadPropertyListFileUnguarded(const std::string& path, PropertyValue& out, std::string& error) {
    std::string bytes;
    if (!ReadRegularFile(path, bytes, error, kMaxFileBytes)) return false;
    plist_t root = nullptr;
    if (bytes.compare(0, 8, "bplist00") == 0) {
        switch (CheckBinaryShape(bytes, kMaxFileDepth, ExpansionBudget(bytes.size()))) {
        case Shape::Fine: break;
        case Shape::TooDeep: error = "property list nested too deeply"; return false;
        case Shape::TooLarge: error = "property list too large"; return false;
        case Shape::Malformed: error = "not a property list: " + path; return false;
        }
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
        // The <plist> element and the root value's own element come on top.
        if (!XmlDepthWithin(bytes, kMaxFileDepth + 2)) {
            error = "property list nested too deeply";
            return false;
        }
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    }
    PlistPtr owned(root);
    if (!root) {
        error = "not a property list: " + path;
        return false;
    }
    if (!FromNode(root, out, 0)) {
        error = "unsupported property list content";
        return false;
    }
    return true;
}

} // namespace

bool ReadPropertyListFile(const std::string& path, PropertyValue& out, std::string& error) {
    try {
        return ReadPropertyListFileUnguarded(path, out, error);
    } catch (const std::exception&) {
        error = "out of memory reading " + path;
        return false;
    }
}

bool KeyedArchiveEncode(const PropertyValue& root, std::string& bytes, std::string& error) {
    try {
        ArchiveWriter writer(error);
        const uint64_t uid = writer.Encode(root);
        return writer.Finish(uid, bytes);
    } catch (const std::exception&) {
        error = "out of memory archiving";
        return false;
    }
}

namespace {

bool KeyedArchiveDecodeUnguarded(std::string_view bytes, PropertyValue& root, std::string& error) {
    if (bytes.size() < 8 || bytes.compare(0, 8, "bplist00") != 0 || bytes.size() > UINT32_MAX) {
        error = "not a binary property list";
        return false;
    }
    // An archive nests through object references; the property list under
    // it is shallow (top, objects, an object, its array, a reference).
    constexpr int kListDepth = 8;
    const uint64_t budget = ExpansionBudget(bytes.size());
    switch (CheckBinaryShape(bytes, kListDepth, budget)) {
    case Shape::Fine: break;
    case Shape::TooDeep: error = "archive nested too deeply"; return false;
    case Shape::TooLarge: error = "archive too large"; return false;
    case Shape::Malformed: error = "not a binary property list"; return false;
    }
    plist_t top = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &top);
    PlistPtr owned(top);
    if (!top || plist_get_node_type(top) != PLIST_DICT) {
        error = "not a keyed archive";
        return false;
    }
    plist_t archiver = plist_dict_get_item(top, "$archiver");
    plist_t objects = plist_dict_get_item(top, "$objects");
    plist_t t = plist_dict_get_item(top, "$top");
    if (!archiver || plist_get_node_type(archiver) != PLIST_STRING || StringOf(archiver) != "NSKeyedArchiver" ||
        !objects || plist_get_node_type(objects) != PLIST_ARRAY || !t || plist_get_node_type(t) != PLIST_DICT) {
        error = "not a keyed archive";
        return false;
    }
    if (plist_array_get_size(objects) > kKeyedArchiveMaxObjects) {
        error = "archive too large";
        return false;
    }
    ArchiveReader reader(objects, budget, error);
    return reader.Decode(plist_dict_get_item(t, "root"), root, 0);
}

} // namespace

bool KeyedArchiveDecode(std::string_view bytes, PropertyValue& root, std::string& error) {
    try {
        return KeyedArchiveDecodeUnguarded(bytes, root, error);
    } catch (const std::exception&) {
        error = "archive too large";
        return false;
    }
}

} // namespace Platform::os
