#pragma once
// From whisper.cpp's output to the program's transcript: speech stretches packed for one pass of
// the model and mapped back to the recording, and tokens joined into word records.
#include <QString>
#include <QtGlobal>
#include <string>
#include <utility>
#include <vector>

namespace glasopis {

// The speech stretches that voice-activity detection found, laid end to end with a short
// silence between them, so whisper.cpp transcribes them in one pass (one encoder run per 30 s of
// speech rather than one per stretch). Times on the packed audio map back to the recording.
class PackedSpeech {
 public:
  struct Stretch {
    qint64 source_start = 0;  // first sample in the recording
    qint64 packed_start = 0;  // first sample in the packed audio
    qint64 length = 0;        // samples
  };

  // Silence between two stretches: 0.1 s at 16 kHz.
  static constexpr qint64 kGapSamples = 1600;

  // `ranges`: [begin, end) sample ranges of speech in `samples`. Ranges are clamped to the
  // recording, empty ones dropped, overlapping or touching ones merged.
  static PackedSpeech pack(const std::vector<float>& samples, std::vector<std::pair<qint64, qint64>> ranges,
                           int sample_rate);

  const std::vector<float>& samples() const { return samples_; }
  const std::vector<Stretch>& stretches() const { return stretches_; }
  bool empty() const { return stretches_.empty(); }

  // A time on the packed audio, in seconds, as a time in the recording. Inside a stretch it is
  // shifted by the stretch's offset; in the silence between two stretches a start moves forward
  // to the next stretch and an end moves back to the previous one, so no word lands in a pause.
  double source_time(double packed_seconds, bool is_end) const;

 private:
  std::vector<float> samples_;
  std::vector<Stretch> stretches_;
  int sample_rate_ = 16000;
};

// One decoded token: its raw bytes (whisper.cpp's token texts are byte strings that may end or
// begin inside a UTF-8 character) and its times in seconds.
struct TokenPiece {
  std::string bytes;
  double start = 0;
  double end = 0;
};

struct WordTiming {
  QString word;
  double start = 0;
  double end = 0;
};

// Joins tokens into words: a token that begins with white space begins a new word. The bytes of
// a word are joined before they are decoded, so a character split across tokens comes out whole
// (undecodable bytes become U+FFFD). Words are trimmed; blank ones are dropped. A word runs from
// its first token's start to its last token's end, never ending before it starts.
std::vector<WordTiming> words_from_tokens(const std::vector<TokenPiece>& tokens);

}  // namespace glasopis
