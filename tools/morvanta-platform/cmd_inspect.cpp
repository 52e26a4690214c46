// "inspect": what a movie file holds.
#include "Commands.h"

#include "platform/video/Video.h"

#include <cstdio>

namespace Morvanta::Cli {
namespace {

// Prints the streams, durations and frame count that InspectMovie reports for one file. The report
// is printed even when neither stream was found, and the exit status then tells a script so.
int RunInspect(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (!ParseArgs("inspect", args, {}, {}, 1, parsed)) return 2;
    // Catches a missing name before operands[0] is read.
    if (parsed.operands.size() != 1) {
        std::fprintf(stderr, "usage: morvanta-platform inspect <movie>\n");
        return 2;
    }
    const std::string& path = parsed.operands[0];
    Platform::MovieInfo m = Platform::InspectMovie(path);
    std::printf("file            %s\n", path.c_str());
    std::printf("hasVideo        %s\n", m.hasVideo ? "yes" : "no");
    std::printf("hasAudio        %s\n", m.hasAudio ? "yes" : "no");
    std::printf("duration        %.3f s\n", m.duration);
    std::printf("videoFrames     %d\n", m.videoFrames);
    std::printf("videoDuration   %.3f s\n", m.videoDuration);
    std::printf("audioDuration   %.3f s\n", m.audioDuration);
    // Shown only when there is an error, and it does not change the exit status.
    if (!m.decodeError.empty()) std::printf("decodeError     %s\n", m.decodeError.c_str());
    return m.hasVideo || m.hasAudio ? 0 : 1;
}

RegisterCommand sInspect({"inspect", "inspect <movie>", "print what a movie file holds", RunInspect});

} // namespace
} // namespace Morvanta::Cli
