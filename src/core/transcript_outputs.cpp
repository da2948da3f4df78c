#include "core/transcript_outputs.h"

#include <QRegularExpression>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/text.h"
#include "core/timed_words.h"

namespace glasopis {

using Json = nlohmann::ordered_json;

namespace {

constexpr double kMissingEndSeconds = 0.2;

constexpr double kTimestampSeconds = 90.0;
constexpr int kTimestampWords = 26;
constexpr int kTimestampChars = 220;

constexpr double kSubtitleSeconds = 5.0;
constexpr int kSubtitleWords = 8;
constexpr int kSubtitleChars = 120;
constexpr int kSubtitleLineChars = 42;
constexpr int kSubtitleLines = 2;
// The shortest time a cue stays on screen, as for a word without an end.
constexpr std::int64_t kShortestCueMs = 200;

// Whole seconds and milliseconds are clamped here before the conversion to an integer: a damaged
// word list can say 1e300 seconds, and the conversion must stay defined. No recording comes near.
constexpr double kLargestWhole = 9.0e15;

const Json& _field(const Json& record, const char* key) {
  static const Json missing;
  if (!record.is_object()) return missing;
  const auto it = record.find(key);
  return it == record.end() ? missing : *it;
}

// A JSON value as the text a reader sees: texts as they are, whole numbers in decimal digits,
// anything else in its JSON form.
QString _text_of(const Json& value) {
  if (value.is_null()) return QString();
  if (value.is_string()) return from_utf8(value.get_ref<const std::string&>());
  if (value.is_number_integer()) return QString::number(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return QString::number(value.get<std::uint64_t>());
  return from_utf8(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Present, not null and not empty text: Deepgram numbers its speakers from 0, so 0 counts.
bool _is_speaker_value(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return true;
}

bool _has_speaker(const Json& word) { return _is_speaker_value(_field(word, "speaker")); }

// The word as the service wrote it: Deepgram sends "punctuated_word" ("Здравствуйте,") beside
// the bare "word" ("здравствуйте"), and the readable form is the one people want to see.
QString _word_text(const Json& word) {
  QString punctuated = trim_unicode(_text_of(_field(word, "punctuated_word")));
  if (!punctuated.isEmpty()) return punctuated;
  return trim_unicode(_text_of(_field(word, "word")));
}

// Every white-space character lies in the BMP, so looking at single UTF-16 units is exact.
bool _is_white(QChar c) { return !c.isSurrogate() && is_unicode_space(c.unicode()); }

// Split at runs of white space, with no empty pieces. PCRE2's Unicode \s is not this set (it
// takes U+180E and leaves out U+001C..U+001F), hence the hand-written scans.
QStringList _split_white(const QString& text) {
  QStringList parts;
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    while (i < n && _is_white(text.at(i))) ++i;
    const qsizetype from = i;
    while (i < n && !_is_white(text.at(i))) ++i;
    if (i > from) parts.append(text.mid(from, i - from));
  }
  return parts;
}

QString _collapse_white(const QString& text) { return _split_white(text).join(QLatin1Char(' ')); }

bool _is_attached_mark(QChar c) {
  switch (c.unicode()) {
    case ',':
    case '.':
    case '!':
    case '?':
    case ';':
    case ':':
      return true;
    default:
      return false;
  }
}

QString _strip_chars(const QString& text, QStringView chars, bool left) {
  qsizetype from = 0;
  qsizetype to = text.size();
  if (left) {
    while (from < to && chars.contains(text.at(from))) ++from;
  }
  while (to > from && chars.contains(text.at(to - 1))) --to;
  return text.mid(from, to - from);
}

std::int64_t _whole(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= kLargestWhole) return static_cast<std::int64_t>(kLargestWhole);
  return static_cast<std::int64_t>(value);
}

QString _two_digits(std::int64_t value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

struct Segment {
  double start;
  double end;
  const Json* speaker;
};

}  // namespace

double _safe_float(const Json& value) {
  double result = 0.0;
  if (value.is_number()) {
    result = value.get<double>();
  } else if (value.is_string()) {
    const QString text = trim_unicode(from_utf8(value.get_ref<const std::string&>()));
    // Any Unicode decimal digit counts, as it does for a number typed in another script.
    thread_local const QRegularExpression number(
        QRegularExpression::anchoredPattern(QStringLiteral(R"([+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?)")),
        QRegularExpression::UseUnicodePropertiesOption);
    if (!number.match(text).hasMatch()) return 0.0;
    std::string ascii;
    ascii.reserve(static_cast<std::size_t>(text.size()));
    for (const char32_t c : text.toUcs4()) {
      if (QChar::isDigit(c))
        ascii.push_back(static_cast<char>('0' + QChar::digitValue(c)));
      else if (c != U'+')
        ascii.push_back(static_cast<char>(c));
    }
    // from_chars ignores the locale, which Qt sets from the environment.
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), result);
    if (error != std::errc() || end != ascii.data() + ascii.size()) return 0.0;
  }
  // An infinite or NaN time would make every later step meaningless; treat it as missing.
  return std::isfinite(result) ? result : 0.0;
}

QString _format_clock(double seconds) {
  const std::int64_t whole = _whole(seconds);
  const std::int64_t hours = whole / 3600;
  const std::int64_t minutes = (whole / 60) % 60;
  const std::int64_t secs = whole % 60;
  if (hours > 0) {
    return _two_digits(hours) + QLatin1Char(':') + _two_digits(minutes) + QLatin1Char(':') + _two_digits(secs);
  }
  return _two_digits(minutes) + QLatin1Char(':') + _two_digits(secs);
}

QString _format_srt_time(double seconds) {
  // nearbyint follows the default rounding mode, round half to even.
  const std::int64_t millis = seconds > 0.0 ? _whole(std::nearbyint(seconds * 1000.0)) : 0;
  const std::int64_t hours = millis / 3600000;
  const std::int64_t minutes = (millis / 60000) % 60;
  const std::int64_t secs = (millis / 1000) % 60;
  return _two_digits(hours) + QLatin1Char(':') + _two_digits(minutes) + QLatin1Char(':') + _two_digits(secs) +
         QLatin1Char(',') + QStringLiteral("%1").arg(millis % 1000, 3, 10, QLatin1Char('0'));
}

QString _join_words(const QStringList& texts) {
  QStringList kept;
  kept.reserve(texts.size());
  for (const QString& text : texts) {
    const QString trimmed = trim_unicode(text);
    if (!trimmed.isEmpty()) kept.append(trimmed);
  }
  const QString joined = kept.join(QLatin1Char(' '));
  QString result;
  result.reserve(joined.size());
  const qsizetype n = joined.size();
  qsizetype i = 0;
  while (i < n) {
    if (!_is_white(joined.at(i))) {
      result.append(joined.at(i++));
      continue;
    }
    const qsizetype from = i;
    while (i < n && _is_white(joined.at(i))) ++i;
    if (i < n && _is_attached_mark(joined.at(i))) continue;
    result.append(QStringView(joined).mid(from, i - from));
  }
  return trim_unicode(result);
}

QString _limit(const QString& text, int max_chars) {
  const QString clean = _collapse_white(text);
  if (cp_length(clean) <= max_chars) return clean;
  QString piece = cp_left(clean, max_chars - 1);
  const qsizetype space = piece.lastIndexOf(QLatin1Char(' '));
  if (space >= 0) piece.truncate(space);
  piece = _strip_chars(piece, u" ,;:.", false);
  return piece + QLatin1Char('.');
}

QString _remove_repeated_words(const QString& text) {
  static constexpr QStringView marks = u".,!?;:";
  QStringList kept;
  QString last_key;
  bool last_closed = true;  // the last kept word ends in a punctuation mark
  for (const QString& word : _split_white(text)) {
    const QString key = _strip_chars(word, marks, true).toLower();
    const QString closing = word.mid(_strip_chars(word, marks, false).size());
    // Only a stutter ("я я думаю") goes: after a comma or a full stop the same word again is
    // speech ("Да, да."). The repeat's own closing mark stays with the word that is kept.
    if (!key.isEmpty() && key == last_key && !last_closed) {
      kept.last() += closing;
      last_closed = !closing.isEmpty();
      continue;
    }
    kept.append(word);
    last_key = key;
    last_closed = !closing.isEmpty();
  }
  return kept.join(QLatin1Char(' '));
}

QStringList _wrap_text(const QString& text, int max_chars, int max_lines) {
  QStringList lines;
  QString current;
  for (const QString& word : _split_white(text)) {
    const QString candidate = current.isEmpty() ? word : current + QLatin1Char(' ') + word;
    if (cp_length(candidate) <= max_chars) {
      current = candidate;
      continue;
    }
    if (!current.isEmpty()) lines.append(current);
    current = word;
    // The last line is filled word by word like the others; only what does not fit in
    // `max_lines` lines is left out (a subtitle must not lose words it has room for).
    if (lines.size() >= max_lines) break;
  }
  if (!current.isEmpty() && lines.size() < max_lines) lines.append(current);
  if (max_lines < 0) max_lines = 0;
  if (lines.size() > max_lines) lines.resize(max_lines);
  return lines;
}

WordChunk _chunk_from_words(const std::vector<ChunkWord>& words) {
  if (words.empty()) return WordChunk{};
  QStringList texts;
  texts.reserve(static_cast<qsizetype>(words.size()));
  for (const ChunkWord& word : words) texts.append(word.text);
  const ChunkWord& last = words.back();
  return WordChunk{words.front().start, last.end == 0.0 ? last.start + kMissingEndSeconds : last.end,
                   _join_words(texts)};
}

std::vector<WordChunk> _word_chunks(const Json& words, double max_seconds, int max_words) {
  std::vector<WordChunk> chunks;
  if (!words.is_array()) return chunks;
  std::vector<ChunkWord> current;
  double chunk_start = 0.0;
  for (const Json& word : words) {
    QString text = _word_text(word);
    if (text.isEmpty()) continue;
    const double start = _safe_float(_field(word, "start"));
    double end = _safe_float(_field(word, "end"));
    if (end == 0.0) end = start + kMissingEndSeconds;
    if (current.empty()) {
      chunk_start = start;
    } else if (end - chunk_start > max_seconds || static_cast<qsizetype>(current.size()) >= max_words) {
      chunks.push_back(_chunk_from_words(current));
      current.clear();
      chunk_start = start;
    }
    current.push_back(ChunkWord{std::move(text), start, end});
  }
  if (!current.empty()) chunks.push_back(_chunk_from_words(current));
  return chunks;
}

Json _assign_speakers_to_words(const Json& words, const Json& segments) {
  if (!words.is_array()) return Json::array();
  if (!segments.is_array() || segments.empty()) return words;
  // Read every segment once; only objects are segments.
  std::vector<Segment> turns;
  turns.reserve(segments.size());
  for (const Json& segment : segments) {
    if (!segment.is_object()) continue;
    turns.push_back(Segment{_safe_float(_field(segment, "start")), _safe_float(_field(segment, "end")),
                            &_field(segment, "speaker")});
  }
  static const Json unnamed = "SPEAKER";
  Json result = Json::array();
  for (const Json& word : words) {
    Json copy = word;
    if (copy.is_object() && !_has_speaker(copy)) {
      const double start = _safe_float(_field(copy, "start"));
      double end = _safe_float(_field(copy, "end"));
      if (end == 0.0) end = start;
      const double midpoint = (start + end) / 2.0;
      for (const Segment& turn : turns) {
        if (turn.start <= midpoint && midpoint <= turn.end) {
          copy["speaker"] = _is_speaker_value(*turn.speaker) ? *turn.speaker : unnamed;
          break;
        }
      }
    }
    result.push_back(std::move(copy));
  }
  return result;
}

QString _build_timestamps(const Json& words) {
  const std::vector<WordChunk> chunks = _word_chunks(words, kTimestampSeconds, kTimestampWords);
  if (chunks.empty()) return QString();
  QString text = QStringLiteral("# Таймкоды\n\n");
  for (const WordChunk& chunk : chunks) {
    text += QStringLiteral("- [") + _format_clock(chunk.start) + QStringLiteral("] ") +
            _limit(chunk.text, kTimestampChars) + QLatin1Char('\n');
  }
  return text;
}

QString word_record_text(const Json& word) { return _word_text(word); }

QString word_record_speaker(const Json& word) {
  return _has_speaker(word) ? _text_of(_field(word, "speaker")) : QString();
}

QString _build_speakers(const Json& words, const SpeakerNames& names) {
  const QStringList labels = speaker_labels(words);
  struct Group {
    QString label;
    double start;
    QStringList texts;
  };
  std::vector<Group> groups;
  if (words.is_array()) {
    for (const Json& word : words) {
      if (!_has_speaker(word)) continue;
      const QString label = _text_of(_field(word, "speaker"));
      if (groups.empty() || groups.back().label != label) {
        groups.push_back(Group{label, _safe_float(_field(word, "start")), {}});
      }
      groups.back().texts.append(_word_text(word));
    }
  }
  if (groups.empty()) return QString();
  QStringList lines{QStringLiteral("# Спикеры"), QString()};
  for (const Group& group : groups) {
    lines.append(QStringLiteral("## ") + speaker_display_name(group.label, labels, names) + QStringLiteral(" [") +
                 _format_clock(group.start) + QLatin1Char(']'));
    lines.append(_join_words(group.texts));
    lines.append(QString());
  }
  return trim_unicode(lines.join(QLatin1Char('\n'))) + QLatin1Char('\n');
}

QString _format_subtitle_text(const QString& text) {
  // "-->" inside a cue's text would read as a second timing line (a name "Ведущий --> гость").
  const QString safe = QString(text).replace(QStringLiteral("-->"), QStringLiteral("\u2192"));
  const QStringList lines =
      _wrap_text(_remove_repeated_words(_limit(safe, kSubtitleChars)), kSubtitleLineChars, kSubtitleLines);
  if (lines.isEmpty()) return QStringLiteral("Текст");
  return lines.join(QLatin1Char('\n'));
}

QString _build_srt(const Json& words, const SpeakerNames& names) {
  std::vector<WordChunk> chunks;
  const QStringList labels = speaker_labels(words);
  if (labels.size() > 1 && words.is_array()) {
    // Chunked turn by turn, so that each turn's first subtitle can say who speaks.
    Json turn = Json::array();
    QString turn_label;
    const auto flush = [&] {
      std::vector<WordChunk> part = _word_chunks(turn, kSubtitleSeconds, kSubtitleWords);
      if (!part.empty() && !turn_label.isEmpty()) {
        part.front().text = speaker_display_name(turn_label, labels, names) + QStringLiteral(": ") + part.front().text;
      }
      chunks.insert(chunks.end(), part.begin(), part.end());
      turn = Json::array();
    };
    for (const Json& word : words) {
      if (_word_text(word).isEmpty()) continue;
      const QString label = word_record_speaker(word);
      if (!turn.empty() && label != turn_label) flush();
      turn_label = label;
      turn.push_back(word);
    }
    if (!turn.empty()) flush();
  } else {
    chunks = _word_chunks(words, kSubtitleSeconds, kSubtitleWords);
  }
  if (chunks.empty()) return QString();
  // Cues in the order they start, each ending after it starts and not after the next one starts,
  // on whole milliseconds as written: engines do send words out of order and with no duration.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const WordChunk& a, const WordChunk& b) { return a.start < b.start; });
  const auto millis = [](double seconds) { return seconds > 0.0 ? _whole(std::nearbyint(seconds * 1000.0)) : 0; };
  QStringList blocks;
  blocks.reserve(static_cast<qsizetype>(chunks.size()));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const WordChunk& chunk = chunks[i];
    const std::int64_t start = millis(chunk.start);
    std::int64_t end = std::max(millis(chunk.end), start + kShortestCueMs);
    if (i + 1 < chunks.size()) {
      const std::int64_t next = millis(chunks[i + 1].start);
      if (next > start) end = std::min(end, next);
    }
    blocks.append(QString::number(i + 1) + QLatin1Char('\n') + _format_srt_time(start / 1000.0) +
                  QStringLiteral(" --> ") + _format_srt_time(end / 1000.0) + QLatin1Char('\n') +
                  _format_subtitle_text(chunk.text));
  }
  return blocks.join(QStringLiteral("\n\n")) + QLatin1Char('\n');
}

ProcessingOutputs create_processing_outputs(const Json& words, const Json& segments,
                                            const QMap<QString, QString>& prompted, const SpeakerNames& names) {
  const Json assigned = _assign_speakers_to_words(words, segments);
  ProcessingOutputs outputs;
  for (const auto& [key, text] : prompted.asKeyValueRange()) {
    const OutputKind* kind = find_output_kind(key);
    if (kind && kind->is_ai()) outputs[key] = text;
  }
  // The builder of each word-timed kind.
  outputs[u"timestamps"] = _build_timestamps(assigned);
  outputs[u"speakers"] = _build_speakers(assigned, names);
  outputs[u"subtitles"] = _build_srt(assigned, names);
  return outputs;
}

}  // namespace glasopis
