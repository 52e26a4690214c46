#pragma once
// Sound from files: the first audio track of an audio or movie file, decoded
// step by step into 32-bit float planar samples at the track's own rate.
#include <cstdint>
#include <memory>
#include <string>

namespace Platform::os {

class AudioFileReader {
  public:
    virtual ~AudioFileReader() = default;
    // Channels delivered by Read: the track's own count, or at most the count
    // asked for when the file was opened (a track with more is mixed down).
    virtual int Channels() const = 0;
    // Channels of the track itself.
    virtual int TrackChannels() const = 0;
    virtual double SampleRate() const = 0;
    // Frames delivered so far since the start of the track.
    virtual int64_t Position() const = 0;
    // The track's length in frames as the container states or estimates it;
    // 0 when unknown. A hint for sizing buffers only: the track may be
    // shorter or longer.
    virtual int64_t LengthHint() const = 0;
    // Reads up to maxFrames frames; channel c goes to dst[c]. Returns the
    // frames read: 0 at the end of the track, -1 on a decoding error (err set).
    virtual int Read(float* const* dst, int maxFrames, std::string& err) = 0;
    // True when no frame is left (decodes ahead as far as needed to tell).
    virtual bool AtEnd() = 0;
    // Gives back the last `frames` frames read (their samples in src[c]): the
    // next Read delivers them again and Position moves back.
    virtual void Unread(const float* const* src, int frames) = 0;
    // Back to the first frame of the track.
    virtual bool Rewind(std::string& err) = 0;
};

enum class AudioFileKind { AudioFile, MovieTrack };

// Asks the kernel to back a large, not yet touched buffer with huge pages:
// filling hundreds of megabytes of decoded samples then costs a few hundred
// page faults instead of tens of thousands. A hint; ignored where unsupported.
void AdviseHugePages(void* data, size_t bytes);

// Opens the first audio track of a file. `maxChannels` 0 keeps the track's
// channels; a positive count mixes a track with more channels down to it. `sampleRate` 0 keeps
// the track's rate; a positive rate resamples to it (SampleRate then reports it). Only regular
// local files are opened (a FIFO or device is refused at once): the path is never taken for a
// protocol URL, and a playlist or concatenation list is not a sound file. Null with err set on failure. Errors for kind
// AudioFile: the library's message, or "could not open audio file"; for MovieTrack: "could not open
// file", "no audio track in this file", "reader failed".
std::unique_ptr<AudioFileReader> OpenAudioFile(const std::string& path, AudioFileKind kind,
                                               int maxChannels, std::string& err, int sampleRate = 0);

} // namespace Platform::os
