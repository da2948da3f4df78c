#pragma once
// Exporting one result of a job, the same way from the window and from the command line.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

#include "store/storage.h"

namespace glasopis {

class ProcessRunner;

// The keys of the job's result texts, in the order the job view shows them.
const QStringList& result_keys();

// The stored text of result `key` (a key of result_keys()); nothing for another key.
std::optional<QString> job_result_text(const LocalJob& job, const QString& key);

// What an export of result `key` writes: the transcript under its "# Полная транскрибация"
// heading, trimmed, with one final line break; every other text as stored.
QString export_content(const LocalJob& job, const QString& key);

// The file the save dialog proposes: "{safe stem}-{name}" in the exports folder, no extension,
// the name being the result's Russian one ("лекция-субтитры").
QString proposed_export_path(const LocalJob& job, const QString& key, const QString& exports_dir);

// The extensions result `key` can be written in (".srt", ".md"…); the first is the default.
const QStringList& export_formats(const QString& key);

// `path` with the default extension of result `key` added when it names none.
QString export_path_with_format(const QString& key, const QString& path);

// The save dialog's filter list for result `key`; the first one is preselected.
QString export_filters(const QString& key);
// The extensions those filters name, in their order (".srt", ".vtt", ...).
QStringList export_suffixes(const QString& key);

// Where an export of result `key` goes for the name typed in the save dialog: the typed name
// wins. Its extension picks the format when the result can be written so; a name without one
// gets the selected filter's. Any other extension is refused: `refusal` says why and lists the
// extensions that fit, and `path` is empty.
struct ExportTarget {
  QString path;
  QString refusal;
};
ExportTarget export_target(const QString& key, const QString& typed, const QString& selected_filter);

// The whole job as JSON: every stored field (see job_record_json), dates in ISO 8601 UTC, the
// word records, screenshots, the engine's words before corrections and the speaker names as
// the JSON they hold, and every text result under its column name in "outputs".
QByteArray job_json(const LocalJob& job);

// Writes result `key` of the job to `path` in the format its extension names: ".json" the
// whole job, ".vtt" the subtitles as WebVTT, the rest as write_export_file does, with the
// subtitles and timestamps written line for line as the job view shows them.
// The chapters go as their plain list (".txt"), as WebVTT chapters (".vtt"), or as a copy of the
// recording with them embedded (".mkv", ".mp4"; FFmpeg run through `runner`, chapter_export.h).
// A format that is not one of export_formats(key) is refused, naming the ones that are.
// Throws Error (a format the result cannot have), JobDataError, FileWriteError, DocxError or
// FfmpegError.
void export_job_result(const LocalJob& job, const QString& key, const QString& path, ProcessRunner* runner = nullptr);

}  // namespace glasopis
