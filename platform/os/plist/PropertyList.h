#pragma once
// Property-list values (dictionaries, arrays, strings, numbers, data, dates)
// and their two byte forms the layer needs: an Info.plist file (XML or
// binary) and a keyed archive written as a binary property list.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform::os {

struct PropertyValue {
    enum class Kind { Dictionary, Array, String, Integer, Real, Boolean, Data, Date };

    Kind kind = Kind::Dictionary;
    std::string bytes;   // String (UTF-8) or Data
    int64_t integer = 0; // Integer
    double real = 0.0;   // Real; Date as seconds since 2001-01-01
    bool boolean = false;
    std::vector<PropertyValue> array;
    std::vector<std::pair<std::string, PropertyValue>> dictionary; // keys unique, in insertion order

    static PropertyValue String(std::string text);
    static PropertyValue Integer(int64_t value);
    static PropertyValue Real(double value);
    static PropertyValue Boolean(bool value);
    static PropertyValue Data(std::string bytes);
    static PropertyValue Date(double secondsSinceReference);
    static PropertyValue Array(std::vector<PropertyValue> items = {});

    // Dictionary access; Find returns null for a missing key or a non-dictionary.
    const PropertyValue* Find(std::string_view key) const;
    void Set(std::string key, PropertyValue value);

    friend bool operator==(const PropertyValue& a, const PropertyValue& b);
};

// Reads a property-list file (XML or binary) into `out`.
bool ReadPropertyListFile(const std::string& path, PropertyValue& out, std::string& error);

// Writes `root` as the root object of a keyed archive in binary property-list
// form. Strings keep every byte (zero bytes included); fails when a dictionary
// repeats a key or a string is not UTF-8.
bool KeyedArchiveEncode(const PropertyValue& root, std::string& bytes, std::string& error);

// Reads a keyed archive back. The bytes come from documents, so they are
// treated as hostile: only property-list classes are accepted, every object
// reference must be in range, reference cycles and nesting deeper than
// kKeyedArchiveMaxDepth fail, as do archives of more than
// kKeyedArchiveMaxObjects objects.
constexpr int kKeyedArchiveMaxDepth = 64;
constexpr size_t kKeyedArchiveMaxObjects = 1u << 20;
bool KeyedArchiveDecode(std::string_view bytes, PropertyValue& root, std::string& error);

} // namespace Platform::os
