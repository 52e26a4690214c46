// Property lists through libplist: Info.plist files, and keyed archives of
// property-list values written as binary property lists.
#include "platform/os/plist/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <unordered_map>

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
        const uint32_t n = plist_array_get_size(node);
        out.array.resize(n);
        for (uint32_t i = 0; i < n; ++i)
            if (!FromNode(plist_array_get_item(node, i), out.array[i], depth + 1)) return false;
        return true;
    }
    case PLIST_DICT: {
        out = PropertyValue{};
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        while (it) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            PropertyValue v;
            ok = FromNode(value, v, depth + 1);
            if (ok) out.Set(key, std::move(v));
            std::free(key);
            if (!ok) break;
        }
        std::free(it);
        return ok;
    }
    default: return false;
    }
}

// ---- Keyed archive writer -------------------------------------------------------

class ArchiveWriter {
public:
    ArchiveWriter() : objects_(plist_new_array()) { plist_array_append_item(objects_.get(), plist_new_string("$null")); }

    uint64_t Encode(const PropertyValue& v) {
        using K = PropertyValue::Kind;
        switch (v.kind) {
        case K::String: return Append(plist_new_string(v.bytes.c_str()));
        case K::Integer: return Append(plist_new_uint(static_cast<uint64_t>(v.integer)));
        case K::Real: return Append(plist_new_real(v.real));
        case K::Boolean: return Append(plist_new_bool(v.boolean ? 1 : 0));
        case K::Data: return Append(plist_new_data(v.bytes.data(), v.bytes.size()));
        case K::Date: {
            plist_t d = plist_new_dict();
            plist_dict_set_item(d, "NS.time", plist_new_real(v.real));
            plist_dict_set_item(d, "$class", plist_new_uid(Class("NSDate")));
            return Append(d);
        }
        case K::Array: {
            plist_t items = plist_new_array();
            for (const PropertyValue& item : v.array) plist_array_append_item(items, plist_new_uid(Encode(item)));
            plist_t d = plist_new_dict();
            plist_dict_set_item(d, "NS.objects", items);
            plist_dict_set_item(d, "$class", plist_new_uid(Class("NSArray")));
            return Append(d);
        }
        case K::Dictionary: {
            plist_t keys = plist_new_array();
            plist_t values = plist_new_array();
            for (const auto& [key, value] : v.dictionary) {
                plist_array_append_item(keys, plist_new_uid(Append(plist_new_string(key.c_str()))));
                plist_array_append_item(values, plist_new_uid(Encode(value)));
            }
            plist_t d = plist_new_dict();
            plist_dict_set_item(d, "NS.keys", keys);
            plist_dict_set_item(d, "NS.objects", values);
            plist_dict_set_item(d, "$class", plist_new_uid(Class("NSDictionary")));
            return Append(d);
        }
        }
        return 0;
    }

    bool Finish(uint64_t root, std::string& bytes) {
        PlistPtr top(plist_new_dict());
        plist_dict_set_item(top.get(), "$version", plist_new_uint(100000));
        plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
        plist_t t = plist_new_dict();
        plist_dict_set_item(t, "root", plist_new_uid(root));
        plist_dict_set_item(top.get(), "$top", t);
        plist_dict_set_item(top.get(), "$objects", objects_.release());
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_bin(top.get(), &out, &length);
        if (!out) return false;
        bytes.assign(out, length);
        plist_to_bin_free(out);
        return true;
    }

private:
    uint64_t Append(plist_t node) {
        plist_array_append_item(objects_.get(), node);
        return plist_array_get_size(objects_.get()) - 1;
    }
    uint64_t Class(const std::string& name) {
        auto it = classes_.find(name);
        if (it != classes_.end()) return it->second;
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "$classname", plist_new_string(name.c_str()));
        plist_t chain = plist_new_array();
        plist_array_append_item(chain, plist_new_string(name.c_str()));
        plist_array_append_item(chain, plist_new_string("NSObject"));
        plist_dict_set_item(d, "$classes", chain);
        return classes_[name] = Append(d);
    }

    PlistPtr objects_;
    std::unordered_map<std::string, uint64_t> classes_;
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
    ArchiveReader(plist_t objects, std::string& error)
        : objects_(objects), count_(plist_array_get_size(objects)), onPath_(count_, false), error_(error) {}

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
        const bool ok = DecodeObject(plist_array_get_item(objects_, static_cast<uint32_t>(uid)), out, depth);
        onPath_[uid] = false;
        return ok;
    }

private:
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
        case PLIST_DATE: return FromNode(node, out, 0) || Fail("unreadable value");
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
            return true;
        }
        case ArchiveClass::Data: {
            plist_t d = plist_dict_get_item(node, "NS.bytes");
            if (!d || plist_get_node_type(d) != PLIST_DATA) return Fail("malformed data object");
            return FromNode(d, out, 0);
        }
        case ArchiveClass::Date: {
            plist_t t = plist_dict_get_item(node, "NS.time");
            if (!t || plist_get_node_type(t) != PLIST_REAL) return Fail("malformed date object");
            double v = 0;
            plist_get_real_val(t, &v);
            out = PropertyValue::Date(v);
            return true;
        }
        case ArchiveClass::Array: {
            plist_t items = plist_dict_get_item(node, "NS.objects");
            if (!items || plist_get_node_type(items) != PLIST_ARRAY) return Fail("malformed array object");
            out = PropertyValue::Array();
            const uint32_t n = plist_array_get_size(items);
            for (uint32_t i = 0; i < n; ++i) {
                PropertyValue item;
                if (!Decode(plist_array_get_item(items, i), item, depth + 1)) return false;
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
            const uint32_t n = plist_array_get_size(keys);
            for (uint32_t i = 0; i < n; ++i) {
                PropertyValue key, value;
                if (!Decode(plist_array_get_item(keys, i), key, depth + 1)) return false;
                if (key.kind != PropertyValue::Kind::String) return Fail("dictionary key is not a string");
                if (out.Find(key.bytes)) return Fail("duplicate dictionary key");
                if (!Decode(plist_array_get_item(values, i), value, depth + 1)) return false;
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
        plist_t c = plist_array_get_item(objects_, static_cast<uint32_t>(uid));
        if (plist_get_node_type(c) != PLIST_DICT) return Fail("malformed class");
        plist_t name = plist_dict_get_item(c, "$classname");
        if (!name || plist_get_node_type(name) != PLIST_STRING) return Fail("malformed class");
        if (!AllowedClass(StringOf(name), cls)) return Fail("class not allowed in state");
        return true;
    }

    plist_t objects_;
    uint64_t count_;
    std::vector<bool> onPath_;
    size_t decoded_ = 0;
    std::string& error_;
};

} // namespace

bool ReadPropertyListFile(const std::string& path, PropertyValue& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string bytes;
    bytes.resize(kMaxFileBytes + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxFileBytes) {
        error = "property list too large";
        return false;
    }
    plist_t root = nullptr;
    if (bytes.compare(0, 8, "bplist00") == 0)
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    else
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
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

bool KeyedArchiveEncode(const PropertyValue& root, std::string& bytes, std::string& error) {
    ArchiveWriter writer;
    const uint64_t uid = writer.Encode(root);
    if (!writer.Finish(uid, bytes)) {
        error = "archiving failed";
        return false;
    }
    return true;
}

bool KeyedArchiveDecode(std::string_view bytes, PropertyValue& root, std::string& error) {
    if (bytes.size() < 8 || bytes.compare(0, 8, "bplist00") != 0 || bytes.size() > UINT32_MAX) {
        error = "not a binary property list";
        return false;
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
    ArchiveReader reader(objects, error);
    return reader.Decode(plist_dict_get_item(t, "root"), root, 0);
}

} // namespace Platform::os
