// Stands in for the movie writer in a build without recording.
#include "platform/os/moviewriter/MovieWriter.h"

namespace Platform::os {

int MovieAudioRateFor(int sampleRate) { return sampleRate; }

void StallMovieWritesForTesting(bool) {}

int LiveMovieWriterThreadsForTesting() { return 0; }

std::unique_ptr<MovieWriter> CreateMovieWriter(const std::string&, MovieFileType, std::string& err) {
    err = "recording is not available in this build";
    return nullptr;
}

} // namespace Platform::os
