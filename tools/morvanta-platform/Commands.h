#pragma once
// Command registry of the morvanta-platform front end.
#include <map>
#include <string>
#include <vector>

namespace Morvanta::Cli {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* usage;
    const char* summary;
    CommandFn run;
    // The full text printed for --help, for a command with more options
    // than its usage line shows; null prints the usage line and summary.
    const char* help = nullptr;
};

// Registers a command at static initialisation; see the cmd_*.cpp files.
struct RegisterCommand {
    explicit RegisterCommand(const Command& command);
};

const std::vector<Command>& AllCommands();

// A command's arguments split into options and operands. Options in
// `withValue` take the next argument ("--speed 2"); `flags` take none; "--"
// ends the options. An unknown option, a missing value or more than
// `maxOperands` operands prints a message naming the problem and gives
// false: the command then exits with status 2. ("--help" and "-h" never reach
// a command: the front end answers them with the command's usage.)
struct ParsedArgs {
    std::map<std::string, std::string> options; // flags map to ""
    std::vector<std::string> operands;
    bool Has(const std::string& name) const { return options.count(name) != 0; }
    std::string Get(const std::string& name, const std::string& fallback = "") const {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
};
bool ParseArgs(const char* command, const std::vector<std::string>& args, const std::vector<std::string>& withValue,
               const std::vector<std::string>& flags, size_t maxOperands, ParsedArgs& parsed);

// Folders holding the example and fixture bundles shipped with the tool:
// "<bin>/../vst3" in a build tree, "<prefix>/share/morvanta-platform/vst3"
// when installed. Only those that exist.
std::vector<std::string> BundledPluginFolders();

// Writes interleaved float samples as a 32-bit float WAV file.
bool WriteWavFloat(const std::string& path, const std::vector<float>& interleaved, int channels, int rate);

// ---- Small helpers of the front end's own -----------------------------------

// Names of a folder's entries, sorted; empty when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);
bool IsFolder(const std::string& path);
// Whether standard output (1) or standard error (2) is a terminal.
bool IsTerminal(int descriptor);
std::string LowerAscii(std::string text);
bool IsValidUtf8(const std::string& text);

// A table printer: columns padded to their widest cell.
void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

} // namespace Morvanta::Cli
