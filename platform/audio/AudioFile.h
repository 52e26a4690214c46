#pragma once
// Whole audio clips decoded into memory: audio files and the sound track of
// movies, as 32-bit float planar samples.
#include <string>
#include <vector>

namespace Platform {

struct SampleBuffer {
    // Planar: channel c occupies samples[c * frames .. (c + 1) * frames - 1].
    std::vector<float> samples;
    int channels = 0;      // 1..8 for movie tracks
    int frames = 0;        // samples per channel
    double sampleRate = 0; // Hz
};

// Decodes an audio file (any format the FFmpeg libraries read) completely.
// True with `out` filled and `error` cleared; false with `error` set and `out`
// untouched ("could not open audio file" or the decoder's message, "empty audio
// file", "could not allocate decode buffer", "failed to decode audio file").
bool DecodeAudioFileToBuffer(const std::string& path, SampleBuffer& out, std::string& error);

// Decodes the first audio track of a movie (or any file with an audio track)
// completely; tracks of more than 8 channels are refused. Errors: "could not
// open file", "no audio track in this file", "reader failed", "could not
// allocate decode buffer", "failed to decode audio track".
bool DecodeVideoAudioTrackToBuffer(const std::string& path, SampleBuffer& out, std::string& error);

} // namespace Platform
