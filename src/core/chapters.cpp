#include "core/chapters.h"

#include <QRegularExpression>
#include <cmath>

#include "core/text.h"
#include "core/time_references.h"

namespace glasopis {

namespace {

// "00:00", "1:02:03", "[12:34]", "- 12:34 —", "**12:34** Title", "1. 12:34 Title".
const QRegularExpression& _chapter_line() {
  static const QRegularExpression line(QStringLiteral("^\\s*(?:[-*+•]\\s+|[0-9]{1,3}[.)]\\s+)?(?:\\*\\*)?\\[?"
                                                      "([0-9]{1,3}):([0-9]{1,3})(?::([0-9]{1,3}))?"
                                                      "\\]?(?:\\*\\*)?(?=\\s|$|[-–—:.])(.*)$"),
                                       QRegularExpression::UseUnicodePropertiesOption);
  return line;
}

QString _clean_title(QString title) {
  title = trim_unicode(title);
  // The separators models put between time and title.
  static const QRegularExpression lead(QStringLiteral("^(?:[-–—:.|]\\s*)+"),
                                       QRegularExpression::UseUnicodePropertiesOption);
  title.remove(lead);
  title.remove(QStringLiteral("**"));
  QString clean;
  for (const QChar c : title) clean.append(c.category() == QChar::Other_Control ? QChar(u' ') : c);
  return trim_unicode(clean);
}

QString _at(double seconds) { return reference_time_text(seconds); }

}  // namespace

ChapterCheck check_chapters(const QString& reply, double recording) {
  ChapterCheck check;
  const QStringList lines = reply.split(QLatin1Char('\n'));
  struct Line {
    QString time;
    std::optional<double> start;
    QString title;
  };
  std::vector<Line> candidates;
  for (const QString& raw : lines) {
    const QRegularExpressionMatch m = _chapter_line().match(raw);
    if (!m.hasMatch()) continue;
    Line line;
    line.title = _clean_title(m.captured(4));
    const bool hours = m.capturedLength(3) > 0;
    const int a = m.captured(1).toInt();
    const int b = m.captured(2).toInt();
    const int c = hours ? m.captured(3).toInt() : 0;
    line.time = hours ? QStringLiteral("%1:%2:%3").arg(m.captured(1), m.captured(2), m.captured(3))
                      : QStringLiteral("%1:%2").arg(m.captured(1), m.captured(2));
    const bool valid = hours ? (b < 60 && c < 60 && m.capturedLength(2) == 2 && m.capturedLength(3) == 2)
                             : (b < 60 && m.capturedLength(2) == 2 && a < 1000);
    if (valid) line.start = hours ? a * 3600.0 + b * 60.0 + c : a * 60.0 + b;
    candidates.push_back(std::move(line));
    if (candidates.size() > static_cast<std::size_t>(kMostChapterLines)) break;
  }
  if (candidates.size() > static_cast<std::size_t>(kMostChapterLines)) {
    check.refusal = QStringLiteral("AI прислал больше %1 строк с главами — это не оглавление, главы не сохранены.")
                        .arg(kMostChapterLines);
    return check;
  }

  for (const Line& line : candidates) {
    const QString said = QStringLiteral("«%1 %2»").arg(line.time, cp_left(line.title, 40));
    if (!line.start) {
      check.problems << said + QStringLiteral(": неверное время");
      continue;
    }
    double start = *line.start;
    if (recording > 0 && start >= recording) {
      check.problems << said + QStringLiteral(": время за пределами записи (%1)").arg(_at(recording));
      continue;
    }
    if (line.title.isEmpty()) {
      check.problems << said + QStringLiteral(": нет названия");
      continue;
    }
    if (cp_length(line.title) > kChapterTitleMaxChars) {
      check.problems << said + QStringLiteral(": название длиннее %1 знаков").arg(kChapterTitleMaxChars);
      continue;
    }
    if (check.chapters.empty() && start > 0) {
      check.problems << said + QStringLiteral(": первая глава перенесена на 00:00");
      start = 0;
    }
    if (!check.chapters.empty()) {
      const double previous = check.chapters.back().start;
      if (start <= previous) {
        check.problems << said + QStringLiteral(": время не больше, чем у предыдущей главы");
        continue;
      }
      if (start - previous < kChapterMinimumGapSeconds) {
        check.problems << said + QStringLiteral(": меньше 30 секунд после предыдущей главы");
        continue;
      }
    }
    if (check.chapters.size() >= static_cast<std::size_t>(kMostChapters)) {
      check.problems << said + QStringLiteral(": глав больше %1").arg(kMostChapters);
      continue;
    }
    check.chapters.push_back({start, line.title});
  }
  if (check.chapters.empty()) {
    check.refusal = candidates.empty() ? QStringLiteral("в ответе AI нет строк «мм:сс Название».")
                                       : QStringLiteral("ни одна глава из ответа AI не прошла проверку.");
    check.refusal = QStringLiteral("Главы не сохранены: ") + check.refusal;
  }
  return check;
}

QString chapter_check_message(const ChapterCheck& check) {
  if (!check.refusal.isEmpty()) return check.refusal;
  if (check.problems.isEmpty()) return {};
  // A long list of problems would bury the job's message: the first few stand for the rest.
  constexpr qsizetype kShown = 5;
  QStringList shown = check.problems.mid(0, kShown);
  if (check.problems.size() > kShown) shown << QStringLiteral("и ещё %1").arg(check.problems.size() - kShown);
  return QStringLiteral("Главы: исправлено или отброшено %1 (%2).")
      .arg(check.problems.size())
      .arg(shown.join(QStringLiteral("; ")));
}

QString chapters_text(const std::vector<Chapter>& chapters) {
  QStringList lines;
  for (const Chapter& chapter : chapters) lines << _at(chapter.start) + QLatin1Char(' ') + chapter.title;
  return lines.join(QLatin1Char('\n'));
}

std::vector<Chapter> parse_chapters_text(const QString& text) {
  static const QRegularExpression line(QStringLiteral("^(?:([0-9]{1,3}):)?([0-9]{2}):([0-9]{2}) (.+)$"));
  std::vector<Chapter> chapters;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QRegularExpressionMatch m = line.match(raw.trimmed());
    if (!m.hasMatch()) continue;
    const QString title = trim_unicode(m.captured(4));
    if (title.isEmpty()) continue;
    chapters.push_back({m.captured(1).toInt() * 3600.0 + m.captured(2).toInt() * 60.0 + m.captured(3).toInt(), title});
  }
  return chapters;
}

namespace {

QString _vtt_time(double seconds) {
  const qint64 ms = std::llround(std::max(0.0, seconds) * 1000.0);
  return QStringLiteral("%1:%2:%3.%4")
      .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
      .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
      .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
      .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// The end of chapter i: the next one's start, the last one's the recording's end (or a minute
// on when the end is unknown or earlier).
double _chapter_end(const std::vector<Chapter>& chapters, std::size_t i, double recording) {
  if (i + 1 < chapters.size()) return chapters[i + 1].start;
  return recording > chapters[i].start ? recording : chapters[i].start + 60.0;
}

}  // namespace

QString webvtt_chapters(const std::vector<Chapter>& chapters, double recording) {
  QString vtt = QStringLiteral("WEBVTT\n");
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    // The cue text is markup in WebVTT, and an empty line would end the cue.
    QString title = chapters[i].title;
    title.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
        .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
        .replace(QLatin1Char('>'), QStringLiteral("&gt;"))
        .replace(QLatin1Char('\n'), QLatin1Char(' '));
    vtt += QStringLiteral("\n%1\n%2 --> %3\n%4\n")
               .arg(i + 1)
               .arg(_vtt_time(chapters[i].start), _vtt_time(_chapter_end(chapters, i, recording)), title);
  }
  return vtt;
}

QString ffmetadata_escape(const QString& value) {
  QString escaped;
  escaped.reserve(value.size());
  for (const QChar c : value) {
    if (c == u'=' || c == u';' || c == u'#' || c == u'\\' || c == u'\n') escaped += QLatin1Char('\\');
    // A carriage return cannot be escaped in the format; a title is one line anyway.
    escaped += c == u'\r' ? QChar(u' ') : c;
  }
  return escaped;
}

QString ffmetadata_chapters(const std::vector<Chapter>& chapters, double recording) {
  QString text = QStringLiteral(";FFMETADATA1\n");
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    text += QStringLiteral("\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=%1\nEND=%2\ntitle=%3\n")
                .arg(std::llround(chapters[i].start * 1000.0))
                .arg(std::llround(_chapter_end(chapters, i, recording) * 1000.0))
                .arg(ffmetadata_escape(chapters[i].title));
  }
  return text;
}

}  // namespace glasopis
