#pragma once
// Movie files: the tracks of a file and readers that decode its first video
// track into pictures with presentation times. Pictures are converted to
// RGBA only when asked, so frames that are skipped cost decoding alone.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace Platform::os {

// One decoded picture of the video track, owned by whoever fetched it.
class MovieSample {
public:
    virtual ~MovieSample() = default;
    // Presentation time in seconds, counted from the start of the track.
    virtual double Time() const = 0;
    // False for samples that carry no picture.
    virtual bool HasPicture() const = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // Writes the picture scaled to width x height as 8-bit R, G, B, A pixels,
    // width * 4 bytes per row; picture row y goes to firstRow + y * rowStride
    // (a negative stride stores the picture bottom-up). False when the picture
    // cannot be converted.
    virtual bool ConvertToRgba(uint8_t* firstRow, std::ptrdiff_t rowStride, int width, int height) = 0;
};

enum class MovieReaderStatus { Unknown = 0, Reading = 1, Completed = 2, Failed = 3, Cancelled = 4 };

// Reads the first video track over a time range. A track that yields no
// picture for many packets in a row, or none at all before its end, fails
// with kMovieUndecodable. Once all samples of the range
// have been delivered the status stays Reading, so that the reader can be
// re-positioned with ResetForRange.
class MovieReader {
public:
    virtual ~MovieReader() = default;
    // Starts reading at `start` seconds (0 or less: the whole track) up to
    // `end` (exclusive). The first sample delivered is the one whose picture
    // is on screen at `start`.
    virtual bool StartReading(double start, double end, std::string& error) = 0;
    // The next sample, or null at the end of the range and on failure (the
    // status is then Failed and Error() says why).
    virtual std::unique_ptr<MovieSample> NextSample() = 0;
    // Moves a reader whose range is exhausted to a new range. False when it
    // cannot (the reader is then unusable and should be cancelled).
    virtual bool ResetForRange(double start, double end) = 0;
    virtual void Cancel() = 0;
    virtual MovieReaderStatus Status() const = 0;
    // Why the reader failed; empty while it has not.
    virtual std::string Error() const = 0;
};

constexpr double kMovieTimeEnd = std::numeric_limits<double>::infinity();
inline constexpr const char* kMovieUndecodable = "the video track could not be decoded";

// An opened movie file. Values not reported by the file are 0.
class MovieAsset {
public:
    virtual ~MovieAsset() = default;
    virtual bool HasVideo() const = 0;
    virtual bool HasAudio() const = 0;
    // Length of the movie as the container states it (not estimated).
    virtual double Duration() const = 0;
    // First video track: natural size, nominal frame rate, length of its range.
    virtual int NaturalWidth() const = 0;
    virtual int NaturalHeight() const = 0;
    virtual double NominalFrameRate() const = 0;
    virtual double VideoTrackDuration() const = 0;
    // First audio track: length of its range.
    virtual double AudioTrackDuration() const = 0;
    // A reader of the first video track, or null with error set.
    virtual std::unique_ptr<MovieReader> CreateReader(std::string& error) = 0;
};

// Opens a movie file by path. Only local files are opened: the path is never
// taken for a protocol URL. Null with error set when the file cannot be opened.
std::unique_ptr<MovieAsset> OpenMovieFile(const std::string& path, std::string& error);

// Processor cores a reader's decoder keeps busy (it runs one worker thread
// more, so that converting a picture overlaps decoding the next ones); 0 lets
// the decoder choose (one worker per core and one more).
void SetMovieDecoderThreads(int threads);

} // namespace Platform::os
