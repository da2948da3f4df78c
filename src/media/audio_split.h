#pragma once
// Cutting a long MP3 into pieces a transcription service accepts. The pieces are stream copies
// (nothing is encoded again), and every cut lies in a pause that FFmpeg's silencedetect finds just
// before the point where a piece would grow too big, so no word is cut in two.
#include <QString>
#include <utility>
#include <vector>

#include "core/process.h"

namespace glasopis {

struct AudioPiece {
  QString path;
  // Where the piece's own time 0 lies in the recording, in seconds: add it to a time inside the
  // piece to get the time in the recording.
  double offset = 0;
  double duration = 0;  // seconds; 0 for a file that was not split
};

// What FFmpeg tells of an audio file without decoding it.
struct AudioFileFacts {
  double duration = 0;  // seconds
  // Where the first sample a decoder outputs lies (the encoder delay that a gapless header tells a
  // decoder to skip); 0 for a file without such a header.
  double start = 0;
};
AudioFileFacts probe_audio_file(ProcessRunner& runner, const QString& path);

// The pauses FFmpeg's silencedetect finds in [from, from + length) seconds of `path`, as (start,
// end) in seconds of the recording. A pause running past either edge is cut at that edge.
std::vector<std::pair<double, double>> find_silences(ProcessRunner& runner, const QString& path, double from,
                                                     double length);

// Splits `audio_path` into pieces of at most `max_bytes` each, written into `out_dir` (which must
// exist) as piece-000.mp3, piece-001.mp3 and so on. A file that fits already is one piece: the file
// itself, not copied. A cut goes into the longest pause of the minute before the point where a
// piece would reach its size; where that minute holds no pause (music, noise) the cut goes at
// that point. Throws FfmpegError when FFmpeg fails, Error when `max_bytes` is too small for a
// piece of a few seconds.
std::vector<AudioPiece> split_audio(ProcessRunner& runner, const QString& audio_path, const QString& out_dir,
                                    qint64 max_bytes);

}  // namespace glasopis
