/*
 * Turns 16-byte VST3 class ids into text and back, and recognises instruments by their
 * sub-category text; the hex from TUIDToHexString, once prefixed with "vst3:", parses back to the
 * same bytes.
 */
#include "platform/core/Strings.h"
#include "platform/plugins/PluginsInternal.h"

#include <cstdio>

namespace Platform {

std::string TUIDToHexString(const void* tuid16) {
    if (!tuid16) return {};
    const auto* b = static_cast<const unsigned char*>(tuid16);
    char buf[33];
    // Each call writes two digits and a terminator that the next pair overwrites; the last
    // terminator lands in buf[32], hence 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(buf + i * 2, 3, "%02X", b[i]);
    return std::string(buf, 32);
}

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

bool ParseVST3Identifier(const std::string& identifier, uint8_t tuid[16]) {
    static constexpr std::string_view kVst3Prefix = "vst3:";
    if (!core::StartsWith(identifier, kVst3Prefix)) return false;
    std::string_view hex = std::string_view(identifier).substr(kVst3Prefix.size());
    if (hex.size() != 32) return false;
    // Both characters of a pair must be hex digits: a scanf-style read would
    // also take signs and blanks.
    for (int i = 0; i < 16; ++i) {
        int hi = HexValue(hex[i * 2]);
        int lo = HexValue(hex[i * 2 + 1]);
        // Earlier pairs are already stored by now, so after false `tuid` may be partly
        // overwritten.
        if (hi < 0 || lo < 0) return false;
        // For example "7F" gives 7 * 16 + 15 = 127.
        tuid[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

bool IsInstrumentSubCategories(const std::string& subCategories) {
    std::string lower = core::ToLowerAscii(subCategories);
    // Matches anywhere in the text, so "Fx|Synth" counts too.
    return lower.find("instrument") != std::string::npos || lower.find("synth") != std::string::npos;
}

} // namespace Platform
