#include "engines/whisper_loops.h"

#include <QRegularExpression>
#include <algorithm>
#include <iterator>
#include <map>

#include "core/display_format.h"
#include "core/text.h"
#include "core/transcript_outputs.h"

namespace glasopis {

namespace {

// Letters and digits are the word; a surrogate half belongs to a character outside the basic
// plane (rare, but never punctuation worth dropping).
bool _is_word_char(QChar c) { return c.isLetterOrNumber() || c.isSurrogate(); }

}  // namespace

QString loop_word(const QString& piece) {
  qsizetype begin = 0;
  qsizetype end = piece.size();
  while (begin < end && !_is_word_char(piece[begin])) ++begin;
  while (end > begin && !_is_word_char(piece[end - 1])) --end;
  return piece.mid(begin, end - begin).toCaseFolded();
}

QStringList loop_words(const QString& text) {
  static const QRegularExpression space(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  QStringList words;
  for (const QString& piece : text.split(space, Qt::SkipEmptyParts)) {
    QString word = loop_word(piece);
    if (!word.isEmpty()) words.push_back(std::move(word));
  }
  return words;
}

std::vector<PhraseLoop> find_phrase_loops(const QStringList& words) {
  std::vector<PhraseLoop> candidates;
  const qsizetype count = words.size();
  for (int n = 1; n <= kLoopMaxPhraseWords; ++n) {
    // A stretch where every word equals the one n places on is the same n words over and over:
    // a run of m such words starting at i holds (m + n) / n occurrences of words[i, i + n).
    qsizetype i = 0;
    while (i + n < count) {
      if (words[i] != words[i + n]) {
        ++i;
        continue;
      }
      qsizetype m = 0;
      while (i + m + n < count && words[i + m] == words[i + m + n]) ++m;
      PhraseLoop found;
      found.first_word = i;
      found.phrase_words = n;
      found.repeats = static_cast<int>(std::min<qsizetype>((m + n) / n, 1 << 30));
      if (found.repeats >= kLoopMinRepeats) candidates.push_back(found);
      i += m + 1;
    }
  }
  // The loops with the most extra words first (of equal ones the shorter phrase, then the earlier
  // one); each keeps its words from the loops after it.
  std::sort(candidates.begin(), candidates.end(), [](const PhraseLoop& a, const PhraseLoop& b) {
    if (a.extra_words() != b.extra_words()) return a.extra_words() > b.extra_words();
    if (a.phrase_words != b.phrase_words) return a.phrase_words < b.phrase_words;
    return a.first_word < b.first_word;
  });
  std::map<qsizetype, qsizetype> taken;  // first word -> one past the last
  std::vector<PhraseLoop> loops;
  for (const PhraseLoop& loop : candidates) {
    const qsizetype begin = loop.first_word;
    const qsizetype end = begin + static_cast<qsizetype>(loop.phrase_words) * loop.repeats;
    const auto next = taken.lower_bound(begin);
    if (next != taken.end() && next->first < end) continue;
    if (next != taken.begin() && std::prev(next)->second > begin) continue;
    taken.emplace(begin, end);
    loops.push_back(loop);
  }
  std::sort(loops.begin(), loops.end(),
            [](const PhraseLoop& a, const PhraseLoop& b) { return a.first_word < b.first_word; });
  return loops;
}

PhraseLoop find_phrase_loop(const QStringList& words) {
  PhraseLoop best;
  for (const PhraseLoop& loop : find_phrase_loops(words)) {
    if (loop.extra_words() > best.extra_words() ||
        (loop.extra_words() == best.extra_words() && loop.phrase_words < best.phrase_words)) {
      best = loop;
    }
  }
  return best;
}

std::vector<SegmentLoop> find_segment_loops(const QStringList& segment_texts, const QString& previous) {
  std::vector<SegmentLoop> findings;
  findings.reserve(static_cast<size_t>(segment_texts.size()));
  QStringList before = loop_words(previous);
  for (const QString& text : segment_texts) {
    const QStringList words = loop_words(text);
    SegmentLoop finding;
    if (words.size() >= kLoopMinRepeatedSegmentWords && words == before) {
      finding.kind = LoopKind::RepeatsPrevious;
      finding.extra_words = words.size();
    }
    const PhraseLoop phrase = find_phrase_loop(words);
    if (phrase.found() && phrase.extra_words() > finding.extra_words) {
      finding.kind = LoopKind::RepeatedPhrase;
      finding.phrase = phrase;
      finding.extra_words = phrase.extra_words();
    }
    findings.push_back(finding);
    before = words;
  }
  return findings;
}

qsizetype looped_words(const QStringList& segment_texts, const QString& previous) {
  qsizetype total = 0;
  for (const SegmentLoop& finding : find_segment_loops(segment_texts, previous)) total += finding.extra_words;
  return total;
}

bool second_decoding_is_better(const WindowDecoding& first, const WindowDecoding& second, const QString& previous) {
  qsizetype second_words = 0;
  for (const QString& text : second.segment_texts) second_words += loop_words(text).size();
  if (second_words == 0) return false;
  qsizetype first_words = 0;
  for (const QString& text : first.segment_texts) first_words += loop_words(text).size();
  const qsizetype first_looped = looped_words(first.segment_texts, previous);
  // The loop gone together with most of the speech around it is no better: the second decoding
  // keeps at least half of what the first said outside its loops.
  if (second_words * 2 < first_words - first_looped) return false;
  const qsizetype second_looped = looped_words(second.segment_texts, previous);
  if (second_looped != first_looped) return second_looped < first_looped;
  return second.mean_logprob > first.mean_logprob;
}

QString whisper_redecoding_note(int redecoded, int replaced) {
  if (redecoded <= 0) return {};
  return QStringLiteral(
             "Local Whisper повторял одно и то же: окон записи распознано заново — %1, из них исправлено — %2.")
      .arg(redecoded)
      .arg(replaced);
}

QString whisper_words_loop_note(const nlohmann::ordered_json& words) {
  if (!words.is_array()) return {};
  // The compared words, and for each the record it came from.
  QStringList compared;
  std::vector<size_t> record;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    if (!w.is_object() || !w.contains("word") || !w["word"].is_string()) continue;
    QString word = loop_word(trim_unicode(from_utf8(w["word"].get<std::string>())));
    if (word.isEmpty()) continue;
    compared.push_back(std::move(word));
    record.push_back(i);
  }
  const std::vector<PhraseLoop> loops = find_phrase_loops(compared);
  if (loops.empty()) return {};
  PhraseLoop longest = loops.front();
  for (const PhraseLoop& loop : loops)
    if (loop.extra_words() > longest.extra_words()) longest = loop;
  QStringList phrase;
  for (int k = 0; k < longest.phrase_words; ++k) {
    const auto& w = words[record[static_cast<size_t>(longest.first_word + k)]];
    phrase.push_back(trim_unicode(from_utf8(w["word"].get<std::string>())));
  }
  const auto& first = words[record[static_cast<size_t>(longest.first_word)]];
  const double start = first.contains("start") && first["start"].is_number() ? first["start"].get<double>() : 0.0;
  const QString repeats = count_text(longest.repeats, u"раз", u"раза", u"раз");
  const auto places = static_cast<std::int64_t>(loops.size());
  if (places == 1) {
    return QStringLiteral(
               "Похоже, Local Whisper зациклился: «%1» повторяется %2 подряд с %3 — проверьте это место в "
               "тексте.")
        .arg(phrase.join(QLatin1Char(' ')), repeats, _format_clock(start));
  }
  return QStringLiteral(
             "Похоже, Local Whisper зациклился в %1 %2: дольше всего «%3» повторяется %4 подряд с %5 — "
             "проверьте эти места в тексте.")
      .arg(places)
      .arg(plural_form(places, u"месте", u"местах", u"местах"), phrase.join(QLatin1Char(' ')), repeats,
           _format_clock(start));
}

}  // namespace glasopis
