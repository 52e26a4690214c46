// Inspection of movie files without opening them for playback.
#include "platform/video/VideoInternal.h"

#include <climits>

namespace Platform {

MovieInfo InspectMovie(const std::string& path) {
    MovieInfo info;
    std::string error;
    std::unique_ptr<os::MovieAsset> asset = OpenMovieAsset(path, error);
    if (!asset) return info;
    info.hasVideo = asset->HasVideo();
    info.hasAudio = asset->HasAudio();
    info.duration = asset->Duration();
    if (info.hasVideo) info.videoDuration = asset->VideoTrackDuration();
    if (info.hasAudio) info.audioDuration = asset->AudioTrackDuration();
    // A file without video stops here with zero frames and an empty decodeError, since there is no
    // track to count.
    if (!info.hasVideo) return info;
    std::unique_ptr<os::MovieReader> reader = asset->CreateReader(error);
    if (!reader || !reader->StartReading(0, os::kMovieTimeEnd, error)) {
        // The fallback text matters: an empty decodeError would tell the caller that the track was
        // read to its end.
        info.decodeError = error.empty() ? std::string(os::kMovieUndecodable) : error;
        return info;
    }
    // Every sample is fetched and dropped at once: memory stays flat.
    std::int32_t count = 0;
    // Null ends the loop both at the end of the track and on failure, so the status is checked
    // afterwards. After a failure, videoFrames still holds the samples read before it.
    while (std::unique_ptr<os::MovieSample> s = reader->NextSample())
        if (count < INT32_MAX) ++count;
    info.videoFrames = count;
    if (reader->Status() == os::MovieReaderStatus::Failed) {
        info.decodeError = reader->Error();
        if (info.decodeError.empty()) info.decodeError = os::kMovieUndecodable;
    }
    reader->Cancel();
    return info;
}

} // namespace Platform
