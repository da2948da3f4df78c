#pragma once
// Texts shown for stored job values, shared by the window and the command-line program.
// Each function is pure (only the local time zone is read) and gives a text for every value
// the job store can hold; none of them throws.
//
// Callers pass the job's fields themselves:
//   format_timestamp(job.updated_at)                       – the history view and the job header
//   format_age(now - job.updated_at)                       – the history list tooltip
//   format_transcription_duration(job.transcription_seconds)
//   format_processing_duration(job.processing_seconds)
//   format_language(job.language, job.language_probability)
//   is_readable_status(job.message)
//   safe_file_stem(job.original_filename)                  – the proposed export file name
#include <QString>
#include <QStringView>
#include <array>
#include <cstdint>
#include <optional>

namespace glasopis {

// One row of the language table: the code a transcription engine reports and its display
// text "{English name} / {Russian name}".
struct WhisperLanguage {
  QStringView code;
  QStringView name;
};

// The languages of the Whisper models in their customary order (including "haw", "yue" and
// "jw" for Javanese).
extern const std::array<WhisperLanguage, 100> WHISPER_LANGUAGE_NAMES;

// Display text for a language code, or nothing when the table does not know the code.
std::optional<QString> whisper_language_name(QStringView code);
// The code for a language as Whisper services name it ("russian", "Haitian Creole", and the
// aliases Whisper itself accepts such as "castilian"); a known code comes back in lower case,
// anything else as it is, trimmed.
QString whisper_language_code(const QString& language);

// File names are kept within this many bytes of UTF-8, well below every file system's limit.
inline constexpr qsizetype kFileNameMaxBytes = 200;

// The stem of the files written for a recording: the last component of the name without its
// extension, letters and digits of every script kept; runs of characters that Windows, macOS or
// Linux refuse in a name (<>:"/\|?* and control characters) turned into "_"; cut to
// `max_bytes` bytes of UTF-8; spaces and dots cut from both ends; a Windows device name
// ("CON", "lpt1") given a "_"; "transcript" when nothing is left.
QString safe_file_stem(const QString& filename, qsizetype max_bytes = kFileNameMaxBytes);

// "{safe stem}-{first 8 characters of the job id}-full-transcript.md", within kFileNameMaxBytes.
QString full_transcript_file_name(const QString& original_filename, const QString& job_id);

// False for a status message that is blank or mostly "?" (text that lost its characters
// to a wrong code page on the way).
bool is_readable_status(const QString& text);

// "512 Б", "1.5 КБ", "3.0 МБ", "2048.0 ГБ".
QString format_size(std::int64_t size);

// `path` with a zero-width break opportunity after each separator, so that a wrapping label
// breaks a long path between folders instead of growing wider than its window.
QString wrappable_path(const QString& path);

// The form of a Russian noun after the number `count`: `one` after 1, 21, 101 (but not 11, 111),
// `few` after 2–4, 22–24 (but not 12–14), `many` after everything else, 0 included.
QString plural_form(std::int64_t count, QStringView one, QStringView few, QStringView many);
// The number and its noun: count_text(2, u"файл", u"файла", u"файлов") is "2 файла".
QString count_text(std::int64_t count, QStringView one, QStringView few, QStringView many);

// "07.03.2025 09:05" in the local time zone; empty for an absent or zero time, and for a
// value no calendar can show (not finite or millions of years away).
QString format_timestamp(std::optional<double> timestamp);

// "меньше минуты", "{n} мин", "{n} ч", "{n} дн"; a negative age (a clock set back) counts as 0.
QString format_age(double seconds);

// "транскрибация: 1 мин 5 сек"; empty when the duration is absent.
QString format_transcription_duration(std::optional<double> seconds);
// "вся обработка: 2 ч 3 мин"; empty when the duration is absent.
QString format_processing_duration(std::optional<double> seconds);
// The expected time of a run: "≈ 25 мин", "≈ 2 ч 5 мин", whole minutes rounded up, at least 1.
QString format_expected_time(double seconds);

// "язык: русский" or "язык: русский, уверенность 99%".
QString format_language(const QString& language, std::optional<double> probability);

}  // namespace glasopis
