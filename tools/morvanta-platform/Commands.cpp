/*
 * Gives the subcommands of a command-line tool a shared registry, an argument splitter and helpers
 * for folders, text, tables and WAV files. RegisterCommand objects add entries while static
 * objects are being initialised, and AllCommands later sorts that same list and hands it out.
 * ParseArgs reports a problem on standard error itself, so its caller only has to stop. The folder
 * and terminal checks use the error-code forms of the filesystem calls, so a path that cannot be
 * read gives an empty or false result instead of an exception.
 */
#include "Commands.h"

#include "platform/plugins/Plugins.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace Morvanta::Cli {

namespace {
// A static inside a function is constructed on first use. Registrations run from static
// constructors in an order that is not fixed between source files, and a vector at namespace scope
// might not exist yet when the first one arrives.
std::vector<Command>& Registry() {
    static std::vector<Command> sCommands;
    return sCommands;
}
} // namespace

RegisterCommand::RegisterCommand(const Command& command) { Registry().push_back(command); }

const std::vector<Command>& AllCommands() {
    auto& r = Registry();
    // Sorted in place on each call, because the order of registration is not fixed. The names are
    // compared as strings; comparing the pointers would order them by address.
    std::sort(r.begin(), r.end(), [](const Command& a, const Command& b) { return std::string(a.name) < b.name; });
    return r;
}

bool ParseArgs(const char* command, const std::vector<std::string>& args, const std::vector<std::string>& withValue,
               const std::vector<std::string>& flags, size_t maxOperands, ParsedArgs& parsed) {
    // Starts from empty, so nothing survives from an earlier use; after a failure the result may
    // be partly filled.
    parsed = ParsedArgs();
    auto listed = [](const std::vector<std::string>& list, const std::string& a) {
        return std::find(list.begin(), list.end(), a) != list.end();
    };
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only the first "--" is swallowed; a second one becomes an operand. A lone "-" is an
        // operand too, because an option needs at least two characters.
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
            if (listed(flags, a)) {
                parsed.options[a] = "";
            } else if (listed(withValue, a)) {
                if (i + 1 >= args.size()) {
                    std::fprintf(stderr, "morvanta-platform %s: option '%s' needs a value (see --help)\n", command,
                                 a.c_str());
                    return false;
                }
                // Takes the next argument whatever it looks like, even one beginning with a dash,
                // and steps over it. If an option is repeated, the last value wins.
                parsed.options[a] = args[++i];
            } else {
                std::fprintf(stderr, "morvanta-platform %s: unknown option '%s' (see --help)\n", command, a.c_str());
                return false;
            }
        } else {
            parsed.operands.push_back(a);
        }
    }
    // Counted after the loop, so an unknown option is reported first. With maxOperands 1 and
    // operands "a" and "b", index 1 names "b", the first one too many.
    if (parsed.operands.size() > maxOperands) {
        std::fprintf(stderr, "morvanta-platform %s: unexpected argument '%s' (see --help)\n", command,
                     parsed.operands[maxOperands].c_str());
        return false;
    }
    return true;
}

std::vector<std::string> BundledPluginFolders() {
    std::string exe = Platform::ExecutablePath();
    std::string dir = exe.substr(0, exe.find_last_of('/'));
    std::vector<std::string> out;
    for (const std::string& candidate : {dir + "/../vst3", dir + "/../share/morvanta-platform/vst3"})
        if (IsFolder(candidate)) out.push_back(candidate);
    return out;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The default-constructed iterator marks the end. If opening fails, ec stops the loop before
    // its first step.
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool IsFolder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

// The descriptor's target as the kernel names it: a terminal is a pseudo
// terminal or a console device.
bool IsTerminal(int descriptor) {
    std::error_code ec;
    const std::string target =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), ec).string();
    // A descriptor that is not open has no link here. A pipe or a regular file has one, but its
    // target matches none of the prefixes below.
    if (ec) return false;
    return target.rfind("/dev/pts/", 0) == 0 || target.rfind("/dev/tty", 0) == 0 ||
           target.rfind("/dev/console", 0) == 0;
}

// Only the bytes of A to Z change, whatever the locale, so multi-byte UTF-8 characters pass
// through intact.
std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t code = 0;
        if (c < 0x80) { ++i; continue; }
        // The lead byte gives the length and the top bits: 0xC3 0xA9 starts with 3, and 3 * 64 +
        // 0x29 is 0xE9. A continuation byte in this place fits none of the patterns and is
        // refused.
        if ((c & 0xE0) == 0xC0) { length = 2; code = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { length = 3; code = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { length = 4; code = c & 0x07; }
        else return false;
        // Must come before the inner loop, which would otherwise read past the end of a cut-off
        // sequence.
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode's range are not UTF-8.
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // kSmallest is indexed by length. 0xC0 0x80 decodes to 0, below the 0x80 that a two-byte
        // form must reach, so it is refused as overlong.
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width(header.size());
    // Swaps one character for one space, so widths measured on the raw cells still fit.
    auto visible = [](const std::string& s) {
        std::string v = s;
        for (char& c : v)
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        return v;
    };
    for (size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size() && i < width.size(); ++i) width[i] = std::max(width[i], row[i].size());
    // A short row is filled up with empty cells, and cells beyond the header's columns are
    // dropped. The last column is not padded, which avoids trailing spaces.
    auto line = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < width.size(); ++i) {
            std::string cell = i < cells.size() ? visible(cells[i]) : "";
            if (i + 1 < width.size())
                std::printf("%-*s  ", static_cast<int>(width[i]), cell.c_str());
            else
                std::printf("%s\n", cell.c_str());
        }
    };
    line(header);
    std::vector<std::string> rule;
    for (size_t w : width) rule.push_back(std::string(w, '-'));
    line(rule);
    for (const auto& row : rows) line(row);
}

bool WriteWavFloat(const std::string& path, const std::vector<float>& interleaved, int channels, int rate) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](uint16_t v) {
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>(v >> 8));
    };
    const uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * sizeof(float));
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36. With 200 samples, dataBytes is 800 and this field 836.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3); // IEEE float
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(rate));
    // Bytes per second, then bytes per frame: 48000 Hz in stereo gives 384000 and 8.
    u32(static_cast<uint32_t>(rate * channels * 4));
    u16(static_cast<uint16_t>(channels * 4));
    u16(32);
    out.write("data", 4);
    u32(dataBytes);
    out.write(reinterpret_cast<const char*>(interleaved.data()), static_cast<std::streamsize>(dataBytes));
    return static_cast<bool>(out);
}

} // namespace Morvanta::Cli
