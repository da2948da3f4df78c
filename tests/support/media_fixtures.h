#pragma once
// Small real media files for tests, made by the real ffmpeg from its lavfi sources, and a
// look at what ffprobe says about a file. Both run the ffmpeg/ffprobe found on PATH, so make
// the media before putting a stand-in ffmpeg on PATH.
#include <QString>
#include <utility>
#include <vector>

namespace glasopis::testing {

// Writes `seconds` of a sine tone to `path`. The container follows the extension; video
// containers (.mp4, .mkv, .mov, .avi, .webm) also get a small test-pattern video track.
// Throws std::runtime_error with ffmpeg's output when it fails.
void make_sine_media(const QString& path, double seconds = 1.0, int frequency_hz = 440);

// A stand-in for speech: tone "words" of 0.2 to 0.5 s with 0.1 s gaps, in "sentences" of three to
// six words with pauses of 0.5 to 1.2 s between them, the pattern repeating every 37.1 s so that
// nothing else lines up with it. Written as the program extracts audio: a mono 16 kHz MP3 at
// 96 kbit/s. Gives every word's (start, end) in seconds.
std::vector<std::pair<double, double>> make_word_pattern_mp3(const QString& path, double seconds);

// The sounding stretches of an audio file as FFmpeg's silencedetect hears them (pauses of at least
// 0.05 s below -35 dB), as (start, end) in seconds of the file.
std::vector<std::pair<double, double>> sounding_stretches(const QString& path);

struct MediaProbe {
  QString format_name;  // e.g. "mp3", "mov,mp4,m4a,3gp,3g2,mj2"
  QString audio_codec;  // of the first audio stream, e.g. "mp3"; empty without audio
  int channels = 0;
  int sample_rate = 0;
  bool has_video = false;
  double duration_seconds = 0;
};

// What ffprobe reports. Throws std::runtime_error when ffprobe fails.
MediaProbe probe_media(const QString& path);

}  // namespace glasopis::testing
