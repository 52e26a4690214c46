#pragma once
// Small string helpers shared by every subsystem.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::core {

// UTF-16 (host byte order, with surrogate pairs) to UTF-8. An unpaired
// surrogate makes the whole string unconvertible: the result is then empty.
std::string Utf16ToUtf8(const char16_t* text, size_t length);
// Same for a NUL-terminated string read at most `maxLength` units far.
std::string Utf16ToUtf8Bounded(const char16_t* text, size_t maxLength);
// UTF-8 to UTF-16; invalid UTF-8 gives an empty result.
std::u16string Utf8ToUtf16(std::string_view text);

// Text of a fixed-size char field, up to its first NUL and never beyond its size.
std::string FixedFieldText(const char* field, size_t size);

// Splits at every occurrence of `sep`, keeping empty fields.
std::vector<std::string> SplitKeepEmpty(std::string_view text, char sep);

bool EndsWith(std::string_view text, std::string_view suffix);
bool StartsWith(std::string_view text, std::string_view prefix);
std::string ToLowerAscii(std::string_view text);

} // namespace Platform::core
