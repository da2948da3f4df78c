#include "core/time_references.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/transcript_outputs.h"

namespace glasopis {

namespace {

bool _ends_sentence(const QString& word) {
  QString text = word;
  while (!text.isEmpty() && (text.back() == u'"' || text.back() == u')' || text.back() == u'»')) text.chop(1);
  return text.endsWith(u'.') || text.endsWith(u'!') || text.endsWith(u'?') || text.endsWith(u'…');
}

// Half-open UTF-16 ranges of `text` where a bracketed time is Markdown syntax rather than words.
std::vector<std::pair<qsizetype, qsizetype>> _markdown_ranges(const QString& text) {
  std::vector<std::pair<qsizetype, qsizetype>> ranges;
  // Fenced code blocks, line by line: everything between an opening fence and its close.
  qsizetype fence_start = -1;
  QString fence;
  for (qsizetype line_start = 0; line_start <= text.size();) {
    qsizetype line_end = text.indexOf(u'\n', line_start);
    if (line_end < 0) line_end = text.size();
    const QString line = text.mid(line_start, line_end - line_start).trimmed();
    const bool is_fence = line.startsWith(QStringLiteral("```")) || line.startsWith(QStringLiteral("~~~"));
    if (fence_start < 0 && is_fence) {
      fence_start = line_start;
      fence = line.left(3);
    } else if (fence_start >= 0 && is_fence && line.startsWith(fence)) {
      ranges.emplace_back(fence_start, line_end);
      fence_start = -1;
    }
    line_start = line_end + 1;
  }
  if (fence_start >= 0) ranges.emplace_back(fence_start, text.size());

  static const QRegularExpression syntax(QStringLiteral(
      // code spans
      "(`+)[^`]*?\\1"
      // inline links and images, one level of brackets inside the text: [text](target)
      "|!?\\[(?:[^\\[\\]\\n]|\\[[^\\[\\]\\n]*\\])*\\]\\([^)\\n]*\\)"
      // reference links: [text][name]
      "|!?\\[(?:[^\\[\\]\\n]|\\[[^\\[\\]\\n]*\\])*\\]\\[[^\\]\\n]*\\]"
      // link definitions: [name]: target
      "|(?m:^ {0,3}\\[[^\\]\\n]+\\]:.*$)"
      // autolinks
      "|<[A-Za-z][A-Za-z0-9+.-]*:[^>\\s]*>"));
  for (auto it = syntax.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    ranges.emplace_back(match.capturedStart(), match.capturedEnd());
  }
  return ranges;
}

}  // namespace

QString reference_time_text(double seconds) {
  const qint64 total = std::isfinite(seconds) && seconds > 0 ? static_cast<qint64>(seconds) : 0;
  const qint64 hours = total / 3600;
  const qint64 minutes = total % 3600 / 60;
  const qint64 rest = total % 60;
  if (hours > 0) {
    return QStringLiteral("%1:%2:%3")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(rest, 2, 10, QLatin1Char('0'));
  }
  return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0'));
}

std::vector<ReferenceParagraph> reference_paragraphs(const std::vector<TimedWord>& words) {
  std::vector<ReferenceParagraph> paragraphs;
  QStringList texts;
  double start = 0.0;
  const TimedWord* previous = nullptr;
  const auto close = [&] {
    if (!texts.isEmpty()) paragraphs.push_back({start, _join_words(texts)});
    texts.clear();
  };
  for (const TimedWord& word : words) {
    if (word.text.isEmpty()) continue;
    const bool starts = previous == nullptr || word.speaker != previous->speaker ||
                        word.start - previous->end >= kReferencePauseSeconds ||
                        word.start - start >= kReferenceParagraphSeconds;
    if (starts) {
      close();
      start = word.start;
    }
    texts.append(word.text);
    previous = &word;
  }
  close();
  return paragraphs;
}

QString timed_ai_transcript(const nlohmann::ordered_json& words) {
  QStringList parts;
  for (const ReferenceParagraph& paragraph : reference_paragraphs(timed_words(words))) {
    parts.append(QLatin1Char('[') + reference_time_text(paragraph.start) + QStringLiteral("] ") + paragraph.text);
  }
  return parts.join(QStringLiteral("\n\n"));
}

const QString TIME_REFERENCE_NOTE = QStringLiteral(
    u"Каждый абзац транскрипта начинается со времени в квадратных скобках, например [12:34]; после утверждений, "
    u"взятых из транскрипта, ставь в квадратных скобках время абзаца, на который опираешься, в той же форме.");

double recording_seconds(const std::vector<TimedWord>& words) {
  double end = 0.0;
  for (const TimedWord& word : words) {
    if (!word.text.isEmpty()) end = std::max(end, std::max(word.start, word.end));
  }
  return end;
}

std::vector<TimeReference> find_time_references(const QString& text, double recording) {
  std::vector<TimeReference> found;
  if (!(recording > 0) || !text.contains(u'[')) return found;
  // ASCII digits only: a time in other digits is another form.
  static const QRegularExpression time(QStringLiteral("\\[(?:([0-9]{1,2}):)?([0-9]{1,2}):([0-9]{2})\\]"));
  std::vector<std::pair<qsizetype, qsizetype>> syntax;
  bool syntax_read = false;
  for (auto it = time.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    const bool has_hours = match.capturedLength(1) > 0;
    const int hours = has_hours ? match.captured(1).toInt() : 0;
    const int minutes = match.captured(2).toInt();
    const int seconds = match.captured(3).toInt();
    if (minutes >= 60 || seconds >= 60) continue;
    // "[5:07]" is no form the transcript uses; "[1:02:03]" and "[01:02:03]" are.
    if (!has_hours && match.capturedLength(2) != 2) continue;
    if (has_hours && match.capturedLength(2) != 2) continue;
    const double at = hours * 3600.0 + minutes * 60.0 + seconds;
    if (at > recording) continue;
    const qsizetype start = match.capturedStart();
    const qsizetype end = match.capturedEnd();
    if (start > 0 && text.at(start - 1) == u'\\') continue;
    // A time written right against a link's brackets or target is that link's business.
    if (end < text.size() && (text.at(end) == u'(' || text.at(end) == u'[')) continue;
    if (!syntax_read) {
      syntax = _markdown_ranges(text);
      syntax_read = true;
    }
    const bool inside = std::any_of(syntax.begin(), syntax.end(),
                                    [&](const auto& range) { return start < range.second && end > range.first; });
    if (inside) continue;
    found.push_back({start, end - start, at});
  }
  return found;
}

QString sentence_at_time(const std::vector<TimedWord>& words, double seconds) {
  const int at = word_at_time(words, seconds);
  int index = at;
  if (index < 0) {
    // Before the first word: the first sentence.
    for (std::size_t i = 0; i < words.size() && index < 0; ++i) {
      if (!words[i].text.isEmpty()) index = static_cast<int>(i);
    }
    if (index < 0) return {};
  }
  constexpr int kMostWords = 40;
  const int count = static_cast<int>(words.size());
  int first = index;
  int taken = 1;
  // Back to the word after the previous sentence's end.
  for (int i = index - 1; i >= 0 && taken < kMostWords / 2; --i) {
    if (words[static_cast<std::size_t>(i)].text.isEmpty()) continue;
    if (_ends_sentence(words[static_cast<std::size_t>(i)].text)) break;
    first = i;
    ++taken;
  }
  int last = index;
  for (int i = index; i < count && taken < kMostWords; ++i) {
    const QString& text = words[static_cast<std::size_t>(i)].text;
    if (text.isEmpty()) continue;
    last = i;
    if (i != index) ++taken;
    if (_ends_sentence(text)) break;
  }
  QStringList texts;
  for (int i = first; i <= last; ++i) texts.append(words[static_cast<std::size_t>(i)].text);
  return _join_words(texts);
}

}  // namespace glasopis
