/*
 * Converts between UTF-16 and UTF-8 and offers small text helpers that keep no state. Both
 * converters go through a 32-bit code point and give up on the first malformed unit, returning an
 * empty string rather than a partial one. An empty result can therefore also come from empty
 * input, and callers that care must check the input themselves.
 */
#include "platform/core/Strings.h"

#include <cstring>

namespace Platform::core {

namespace {
// Expects a code point up to 0x10FFFF that is no surrogate; the caller checks this. 0x20AC takes
// the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}
} // namespace

std::string Utf16ToUtf8(const char16_t* text, size_t length) {
    std::string out;
    if (!text) return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= length) return {};
            uint32_t lo = text[i + 1];
            if (lo < 0xDC00 || lo > 0xDFFF) return {};
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return {};
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

// The bound is tested before the unit is read, so a text without a NUL is never read past
// maxLength.
std::string Utf16ToUtf8Bounded(const char16_t* text, size_t maxLength) {
    if (!text) return {};
    size_t n = 0;
    while (n < maxLength && text[n] != 0) ++n;
    return Utf16ToUtf8(text, n);
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else return {};
        // The last continuation byte must lie inside the text, so a sequence cut off at the end
        // fails before the loop reads it.
        if (i + extra >= s.size()) return {};
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return {};
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point for each sequence length. Longer spellings are refused: C0 AF
        // decodes to 0x2F, below the 0x80 that two bytes require.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

std::string FixedFieldText(const char* field, size_t size) {
    if (!field) return {};
    // A field filled to its last byte has no NUL, and then its full size counts.
    const void* nul = std::memchr(field, 0, size);
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : size;
    return std::string(field, n);
}

// The result has one field more than there are separators: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty field.
std::vector<std::string> SplitKeepEmpty(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of the text, so a shorter text simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    // Bytes outside A to Z stay as they are, whatever the locale, so UTF-8 sequences survive.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace Platform::core
