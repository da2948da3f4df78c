#pragma once
// Chapters of a recording: what the AI stage asks for as lines "мм:сс Название", checked before
// anything is stored (the reply is outside input), and the forms they leave the program in: the
// plain list video sites accept, WebVTT chapters and FFmpeg's metadata file. Pure functions.
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace glasopis {

struct Chapter {
  double start = 0.0;
  QString title;

  bool operator==(const Chapter&) const = default;
};

inline constexpr double kChapterMinimumGapSeconds = 30.0;
inline constexpr int kChapterTitleMaxChars = 80;
// Chapters kept at most; more would be no help to a reader of a lecture of any length.
inline constexpr int kMostChapters = 100;
// A reply with more chapter lines than this is refused whole: it is no chapter list.
inline constexpr int kMostChapterLines = 400;

// The chapters of a reply and what was dropped. A line counts as a chapter line when it starts
// (after a list mark, bold marks or a bracket) with a time "мм:сс" or "ч:мм:сс"; other lines (an
// introduction, a heading) are passed over without a word. Kept are the chapter lines with a
// valid time within the recording, a title of at most 80 characters, a time later than the
// previous chapter's by at least 30 s; the first chapter starts at 00:00 (a first chapter that
// starts later is moved there, and that is said). `refusal` is set when the reply cannot be a chapter
// list at all (too many lines, no chapter left); `chapters` is then empty.
struct ChapterCheck {
  std::vector<Chapter> chapters;
  QStringList problems;  // one Russian line per dropped or changed chapter
  QString refusal;
};
ChapterCheck check_chapters(const QString& reply, double recording);

// One sentence for the job's message about a check: what was dropped, or why nothing was kept;
// empty when the reply was taken as it came.
QString chapter_check_message(const ChapterCheck& check);

// "00:00 Введение" lines, "1:02:03 …" from an hour on: the stored text and the plain export.
QString chapters_text(const std::vector<Chapter>& chapters);
// The chapters of a stored text (lines as chapters_text writes them; any other line is skipped).
std::vector<Chapter> parse_chapters_text(const QString& text);

// WebVTT chapters: one cue per chapter, up to the next one (the last up to `recording`).
QString webvtt_chapters(const std::vector<Chapter>& chapters, double recording);
// FFmpeg's metadata file with one [CHAPTER] per chapter, times in milliseconds, the titles
// escaped as the format asks ('=', ';', '#', '\\' and line breaks behind a backslash).
QString ffmetadata_chapters(const std::vector<Chapter>& chapters, double recording);
QString ffmetadata_escape(const QString& value);

}  // namespace glasopis
