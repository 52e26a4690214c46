#pragma once
// Command registry of the morvanta-platform front end.
#include <string>
#include <vector>

namespace Morvanta::Cli {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* usage;
    const char* summary;
    CommandFn run;
};

// Registers a command at static initialisation; see the cmd_*.cpp files.
struct RegisterCommand {
    explicit RegisterCommand(const Command& command);
};

const std::vector<Command>& AllCommands();

// Folders holding the example and fixture bundles shipped with the tool:
// "<bin>/../vst3" in a build tree, "<prefix>/share/morvanta-platform/vst3"
// when installed. Only those that exist.
std::vector<std::string> BundledPluginFolders();

// A table printer: columns padded to their widest cell.
void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

} // namespace Morvanta::Cli
