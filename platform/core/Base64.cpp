/*
 * Converts bytes to padded Base64 text and back, carrying each group of three bytes through a
 * 24-bit number that is split into four 6-bit digits. Decoding is strict: it refuses line breaks,
 * spaces and missing padding. The encoder's alphabet and the decoder's digit lookup are separate,
 * so a change to one needs the same change in the other.
 */
#include "platform/core/Base64.h"

#include <cstdint>

namespace Platform::core {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // '=' ends up here too, so padding anywhere but at the very end is refused.
    return -1;
}
} // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts keep bytes above 127 from turning negative where char is signed. "Man" becomes
        // 0x4D616E, digits 19, 22, 5 and 46, giving "TWFu".
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        // Eight bits need two digits, the second filled up with zeros: "M" gives "TQ==".
        uint32_t v = uint8_t(bytes[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// On failure `bytes` may hold the groups decoded before the bad one. Empty text succeeds with no
// bytes.
bool Base64Decode(std::string_view text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int a = Value(text[i]), b = Value(text[i + 1]);
        if (a < 0 || b < 0) return false;
        int pad = 0;
        int c = -1, d = -1;
        if (last && text[i + 2] == '=' && text[i + 3] == '=') {
            pad = 2;
        } else if (last && text[i + 3] == '=') {
            pad = 1;
            c = Value(text[i + 2]);
            if (c < 0) return false;
        } else {
            c = Value(text[i + 2]);
            d = Value(text[i + 3]);
            if (c < 0 || d < 0) return false;
        }
        // Padded places count as zero and their bytes are not written: "TWE=" yields just "Ma".
        uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c < 0 ? 0 : c) << 6) | uint32_t(d < 0 ? 0 : d);
        bytes += char(v >> 16);
        if (pad < 2) bytes += char((v >> 8) & 0xFF);
        if (pad < 1) bytes += char(v & 0xFF);
    }
    return true;
}

} // namespace Platform::core
