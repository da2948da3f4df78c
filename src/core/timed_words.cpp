#include "core/timed_words.h"

#include <QRegularExpression>
#include <algorithm>
#include <stdexcept>

#include "core/errors.h"
#include "core/text.h"

namespace glasopis {

using Json = nlohmann::ordered_json;

namespace {

constexpr double kMissingEndSeconds = 0.2;
constexpr double kParagraphPauseSeconds = 1.5;
constexpr std::size_t kLongParagraphWords = 60;

double _time(const Json& word, const char* key) {
  if (!word.is_object()) return 0.0;
  const auto it = word.find(key);
  return it == word.end() ? 0.0 : _safe_float(*it);
}

// A speaker's name is shown on one line (a heading, a subtitle's "Имя: "): each run of line
// breaks and tabs becomes one space, then the ends are trimmed.
QString _one_line_name(const QString& name) {
  const auto breaks_line = [](QChar c) {
    switch (c.unicode()) {
      case u'\t':
      case u'\n':
      case u'\v':
      case u'\f':
      case u'\r':
      case 0x0085:
      case 0x2028:
      case 0x2029:
        return true;
      default:
        return false;
    }
  };
  QString line;
  line.reserve(name.size());
  for (qsizetype i = 0; i < name.size(); ++i) {
    if (!breaks_line(name.at(i))) {
      line.append(name.at(i));
    } else if (i == 0 || !breaks_line(name.at(i - 1))) {
      line.append(QLatin1Char(' '));
    }
  }
  return trim_unicode(line);
}

bool _ends_sentence(const QString& text) {
  return text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char('!')) || text.endsWith(QLatin1Char('?')) ||
         text.endsWith(QChar(0x2026));
}

}  // namespace

std::vector<TimedWord> timed_words(const Json& words) {
  std::vector<TimedWord> result;
  if (!words.is_array()) return result;
  result.reserve(words.size());
  for (const Json& word : words) {
    TimedWord timed{word_record_text(word), _time(word, "start"), _time(word, "end"), word_record_speaker(word)};
    if (timed.end == 0.0) timed.end = timed.start + kMissingEndSeconds;
    result.push_back(std::move(timed));
  }
  return result;
}

int word_at_time(const std::vector<TimedWord>& words, double seconds) {
  // The starts only grow, so the answer is the last word with text before the first later start.
  const auto later = std::upper_bound(words.begin(), words.end(), seconds,
                                      [](double t, const TimedWord& word) { return t < word.start; });
  for (auto it = later; it != words.begin();) {
    --it;
    if (!it->text.isEmpty()) return static_cast<int>(it - words.begin());
  }
  return -1;
}

bool follows_playback(qint64 now_ms, std::optional<qint64> last_user_scroll_ms) {
  return !last_user_scroll_ms || now_ms - *last_user_scroll_ms >= kFollowPauseMs;
}

std::vector<TimedParagraph> timed_paragraphs(const std::vector<TimedWord>& words) {
  std::vector<TimedParagraph> paragraphs;
  bool any_speaker = false;
  for (const TimedWord& word : words) any_speaker = any_speaker || !word.speaker.isEmpty();
  const TimedWord* previous = nullptr;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const TimedWord& word = words[i];
    if (word.text.isEmpty()) continue;
    bool starts = paragraphs.empty();
    if (!starts && any_speaker) {
      starts = word.speaker != paragraphs.back().speaker;
    } else if (!starts) {
      starts = word.start - previous->end >= kParagraphPauseSeconds ||
               (paragraphs.back().words.size() >= kLongParagraphWords && _ends_sentence(previous->text));
    }
    if (starts) paragraphs.push_back(TimedParagraph{word.speaker, {}});
    paragraphs.back().words.push_back(static_cast<int>(i));
    previous = &word;
  }
  return paragraphs;
}

QString transcript_from_words(const Json& words) {
  const std::vector<TimedWord> timed = timed_words(words);
  QStringList paragraphs;
  for (const TimedParagraph& paragraph : timed_paragraphs(timed)) {
    QStringList texts;
    for (const int i : paragraph.words) texts.append(timed[static_cast<std::size_t>(i)].text);
    paragraphs.append(_join_words(texts));
  }
  return paragraphs.join(QStringLiteral("\n\n"));
}

Json replace_word_run(const Json& words, int first, int last, const QString& text) {
  const Json middle = replacement_words(words, first, last, text);
  Json result = Json::array();
  for (int i = 0; i < first; ++i) result.push_back(words[static_cast<std::size_t>(i)]);
  for (const Json& record : middle) result.push_back(record);
  for (std::size_t i = static_cast<std::size_t>(last) + 1; i < words.size(); ++i) result.push_back(words[i]);
  return result;
}

Json replacement_words(const Json& words, int first, int last, const QString& text) {
  if (!words.is_array() || first < 0 || last < first || static_cast<std::size_t>(last) >= words.size()) {
    throw std::out_of_range("word run outside the list");
  }
  QStringList parts;
  for (const QString& part :
       text.split(QRegularExpression(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption),
                  Qt::SkipEmptyParts)) {
    const QString trimmed = trim_unicode(part);
    if (!trimmed.isEmpty()) parts.append(trimmed);
  }
  const int count = last - first + 1;
  Json result = Json::array();
  const auto with_text = [](Json record, const QString& word) {
    if (!record.is_object()) record = Json::object();
    record["word"] = to_utf8(word);
    // The shown form is the one that was corrected; a stale punctuated form would win over it.
    if (record.contains("punctuated_word")) record["punctuated_word"] = to_utf8(word);
    return record;
  };
  if (parts.size() == count) {
    for (int i = 0; i < count; ++i) {
      result.push_back(with_text(words[static_cast<std::size_t>(first + i)], parts[i]));
    }
  } else if (!parts.isEmpty()) {
    const Json& head = words[static_cast<std::size_t>(first)];
    const double start = _time(head, "start");
    double end = _time(words[static_cast<std::size_t>(last)], "end");
    if (end < start) end = start + kMissingEndSeconds * parts.size();
    qsizetype total = 0;
    for (const QString& part : parts) total += cp_length(part);
    double at = start;
    qsizetype done = 0;
    for (const QString& part : parts) {
      done += cp_length(part);
      // The last word ends exactly where the run did, whatever the rounding on the way.
      const double until = done == total ? end : start + (end - start) * static_cast<double>(done) / total;
      Json record = Json::object();
      record["word"] = to_utf8(part);
      record["start"] = at;
      record["end"] = until;
      if (head.is_object() && head.contains("speaker")) record["speaker"] = head.at("speaker");
      result.push_back(std::move(record));
      at = until;
    }
  }
  return result;
}

void apply_word_splices(Json& words, const std::vector<WordSplice>& splices) {
  if (!words.is_array()) throw std::out_of_range("word list is not a list");
  for (const WordSplice& splice : splices) {
    if (splice.first < 0 || splice.remove < 0 || !splice.insert.is_array() ||
        static_cast<std::size_t>(splice.first) + static_cast<std::size_t>(splice.remove) > words.size()) {
      throw std::out_of_range("word splice outside the list");
    }
    const auto at = words.begin() + splice.first;
    words.erase(at, at + splice.remove);
    words.insert(words.begin() + splice.first, splice.insert.begin(), splice.insert.end());
  }
}

std::optional<double> clock_time_at(const QString& line, qsizetype position) {
  static const QRegularExpression time(
      QStringLiteral(R"((?<![\d:,])(?:(\d{1,2}):)?(\d{2}):(\d{2})(?:,(\d{3}))?(?![\d:,]))"));
  for (auto it = time.globalMatch(line); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    if (position < m.capturedStart() || position > m.capturedEnd()) continue;
    const int minutes = m.captured(2).toInt();
    const int secs = m.captured(3).toInt();
    if (minutes > 59 || secs > 59) return std::nullopt;
    return m.captured(1).toInt() * 3600.0 + minutes * 60.0 + secs + m.captured(4).toInt() / 1000.0;
  }
  return std::nullopt;
}

QStringList speaker_labels(const Json& words) {
  QStringList labels;
  if (!words.is_array()) return labels;
  for (const Json& word : words) {
    const QString label = word_record_speaker(word);
    if (!label.isEmpty() && !labels.contains(label)) labels.append(label);
  }
  return labels;
}

QString speaker_display_name(const QString& label, const QStringList& labels, const SpeakerNames& names) {
  const QString name = _one_line_name(names.value(label));
  if (!name.isEmpty()) return name;
  const qsizetype index = labels.indexOf(label);
  if (index < 0) return label;
  return QStringLiteral("Спикер %1").arg(index + 1);
}

SpeakerNames parse_speaker_names(const QString& json_text) {
  SpeakerNames names;
  if (is_blank(json_text)) return names;
  const Json value = Json::parse(to_utf8(json_text), nullptr, false);
  if (!value.is_object()) return names;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) continue;
    const QString text = _one_line_name(from_utf8(it.value().get<std::string>()));
    if (!text.isEmpty()) names.insert(from_utf8(it.key()), text);
  }
  return names;
}

QString speaker_names_json_text(const SpeakerNames& names) {
  Json value = Json::object();
  for (auto it = names.cbegin(); it != names.cend(); ++it) value[to_utf8(it.key())] = to_utf8(it.value());
  return from_utf8(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

SpeakerNames renamed_speakers(const Json& words, SpeakerNames names, const QMap<int, QString>& by_number) {
  const QStringList labels = speaker_labels(words);
  for (auto it = by_number.cbegin(); it != by_number.cend(); ++it) {
    if (it.key() < 1 || it.key() > labels.size()) {
      throw Error(
          labels.isEmpty()
              ? QStringLiteral("В этой транскрибации спикеры не разделены.")
              : QStringLiteral("Спикера %1 нет: в транскрибации спикеров %2.").arg(it.key()).arg(labels.size()));
    }
    const QString& label = labels[it.key() - 1];
    const QString name = _one_line_name(it.value());
    if (name.isEmpty())
      names.remove(label);
    else
      names.insert(label, name);
  }
  return names;
}

}  // namespace glasopis
