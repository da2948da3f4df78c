#include "export/job_export.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTimeZone>
#include <cmath>

#include "core/display_format.h"
#include "core/text.h"
#include "core/time_references.h"
#include "core/timed_words.h"
#include "export/chapter_export.h"
#include "export/export_files.h"
#include "platform/files.h"

namespace glasopis {

const QStringList& result_keys() { return output_keys(); }

std::optional<QString> job_result_text(const LocalJob& job, const QString& key) {
  if (!find_output_kind(key)) return std::nullopt;
  return job.text(key);
}

QString export_content(const LocalJob& job, const QString& key) {
  const QString text = job_result_text(job, key).value_or(QString());
  const OutputKind* kind = find_output_kind(key);
  if (kind && kind->export_heading) {
    return QString::fromUtf16(kind->export_heading) + QStringLiteral("\n\n") + trim_unicode(text) + QLatin1Char('\n');
  }
  return text;
}

namespace {

// The result's name in the suggested file names, as the job view names its tab.
QString _export_name(const QString& key) {
  const OutputKind* kind = find_output_kind(key);
  return kind ? kind->name_text().toLower() : key;
}

// ".srt" of "Субтитры SubRip (*.srt)"; empty when the filter names none.
QString _filter_suffix(const QString& filter) {
  static const QRegularExpression pattern(QStringLiteral(R"(\(\*(\.[A-Za-z0-9]+)\))"));
  return pattern.match(filter).captured(1).toLower();
}

// What counts as a typed extension: a short run of Latin letters and digits with a letter in it.
// "Лекция 3.1" has none, and gets the filter's like a name without a dot.
QString _typed_suffix(const QString& path) {
  static const QRegularExpression extension(QStringLiteral(R"(^[A-Za-z0-9]{0,4}[A-Za-z][A-Za-z0-9]{0,4}$)"));
  const QString suffix = QFileInfo(path).suffix();
  return extension.match(suffix).hasMatch() ? QLatin1Char('.') + suffix.toLower() : QString();
}

}  // namespace

QString proposed_export_path(const LocalJob& job, const QString& key, const QString& exports_dir) {
  const QString name = _export_name(key);
  // Room for the name and the longest extension the dialog adds.
  const qsizetype tail_bytes = 1 + name.toUtf8().size() + static_cast<qsizetype>(sizeof(".docx") - 1);
  return QDir(exports_dir)
      .filePath(safe_file_stem(job.original_filename, kFileNameMaxBytes - tail_bytes) + QLatin1Char('-') + name);
}

const QStringList& export_formats(const QString& key) {
  static const QHash<QString, QStringList> formats = [] {
    QHash<QString, QStringList> all;
    for (const OutputKind& kind : output_kinds()) {
      QStringList suffixes;
      for (const char* suffix : kind.formats) suffixes << QLatin1String(suffix);
      all.insert(kind.key_text(), suffixes);
    }
    return all;
  }();
  static const QStringList none;
  const auto found = formats.constFind(key);
  return found == formats.constEnd() ? none : *found;
}

QString export_path_with_format(const QString& key, const QString& path) {
  return export_suffix(path).isEmpty() ? path + export_formats(key).first() : path;
}

QString export_filters(const QString& key) {
  static const QHash<QString, QString> names = {
      {QStringLiteral(".md"), QStringLiteral("Markdown")},
      {QStringLiteral(".docx"), QStringLiteral("Word")},
      {QStringLiteral(".txt"), QStringLiteral("Текст")},
      {QStringLiteral(".json"), QStringLiteral("JSON")},
      {QStringLiteral(".srt"), QStringLiteral("Субтитры SubRip")},
      {QStringLiteral(".vtt"), QStringLiteral("Субтитры WebVTT")},
      {QStringLiteral(".mkv"), QStringLiteral("Экспорт записи с главами MKV")},
      {QStringLiteral(".mp4"), QStringLiteral("Экспорт записи с главами MP4")},
  };
  QStringList filters;
  for (const QString& suffix : export_formats(key)) {
    QString name = names.value(suffix, suffix.mid(1).toUpper());
    if (key == QLatin1String("chapters") && suffix == QLatin1String(".vtt")) name = QStringLiteral("Главы WebVTT");
    if (key == QLatin1String("chapters") && suffix == QLatin1String(".txt")) name = QStringLiteral("Список глав");
    filters << QStringLiteral("%1 (*%2)").arg(name, suffix);
  }
  return filters.join(QStringLiteral(";;"));
}

QStringList export_suffixes(const QString& key) {
  QStringList suffixes;
  for (const QString& filter : export_filters(key).split(QStringLiteral(";;"))) suffixes << _filter_suffix(filter);
  return suffixes;
}

ExportTarget export_target(const QString& key, const QString& typed, const QString& selected_filter) {
  const QStringList allowed = export_suffixes(key);
  const QString suffix = _typed_suffix(typed);
  if (suffix.isEmpty()) {
    QString added = _filter_suffix(selected_filter);
    if (!allowed.contains(added)) added = allowed.constFirst();
    return {typed + added, QString()};
  }
  if (allowed.contains(suffix)) return {typed, QString()};
  return {QString(), QStringLiteral("Эту вкладку нельзя сохранить как %1. Подходят файлы %2.")
                         .arg(suffix, allowed.join(QStringLiteral(", ")))};
}

namespace {

using Json = nlohmann::ordered_json;

// ISO 8601 in UTC, as other programs read dates.
Json _date(std::optional<double> seconds) {
  if (!seconds || *seconds == 0.0 || !std::isfinite(*seconds) || std::fabs(*seconds) > 1e11) return Json();
  const QDateTime moment = QDateTime::fromMSecsSinceEpoch(std::llround(*seconds * 1000.0), QTimeZone::utc());
  return to_utf8(moment.toString(Qt::ISODateWithMs));
}

// A stored JSON list column as the list it holds: null when empty, the text itself when it does
// not read as JSON (the export still holds what is stored).
Json _list(const Json& stored) {
  if (!stored.is_string() || stored.get_ref<const std::string&>().empty()) return Json();
  Json parsed = Json::parse(stored.get_ref<const std::string&>(), nullptr, false);
  return parsed.is_discarded() ? stored : parsed;
}

TextLayout _layout(const QString& key) {
  const OutputKind* kind = find_output_kind(key);
  if (kind && kind->layout == OutputLayout::lines) return TextLayout::lines;
  if (kind && kind->layout == OutputLayout::marked_lines) return TextLayout::marked_lines;
  return TextLayout::markdown;
}

}  // namespace

QByteArray job_json(const LocalJob& job) {
  // The stored fields as the one job writer gives them, shown here for reading: dates in ISO
  // form, the JSON columns as the lists and names they hold, the texts under "outputs". A field
  // this table does not name passes under its own name, so no stored field is ever left out.
  enum class Show { as_stored, date, word_list, list, names };
  struct Field {
    const char* column;
    const char* key;
    Show show;
  };
  static constexpr Field kFields[] = {
      {"id", "id", Show::as_stored},
      {"original_filename", "file", Show::as_stored},
      {"source_path", "source_path", Show::as_stored},
      {"provider", "provider", Show::as_stored},
      {"status", "status", Show::as_stored},
      {"language", "language", Show::as_stored},
      {"language_probability", "language_probability", Show::as_stored},
      {"transcription_seconds", "transcription_seconds", Show::as_stored},
      {"processing_seconds", "processing_seconds", Show::as_stored},
      {"created_at", "created_at", Show::date},
      {"updated_at", "updated_at", Show::date},
      {"synced_at", "synced_at", Show::date},
      {"words_json", "words", Show::word_list},
      {"speaker_names_json", "speaker_names", Show::names},
      {"error", "error", Show::as_stored},
      {"message", "message", Show::as_stored},
      {"audio_path", "audio_path", Show::as_stored},
      {"full_transcript_path", "full_transcript_path", Show::as_stored},
      {"screenshots_json", "screenshots", Show::list},
      // The engine's words before the first correction; null while nothing was corrected.
      {"original_words_json", "original_words", Show::list},
  };
  const Json record = job_record_json(job);
  Json j = Json::object();
  QStringList shown;
  for (const Field& field : kFields) {
    shown << QLatin1String(field.column);
    const Json& value = record.at(field.column);
    switch (field.show) {
      case Show::as_stored:
        j[field.key] = value;
        break;
      case Show::date:
        j[field.key] = _date(value.is_number() ? std::optional<double>(value.get<double>()) : std::nullopt);
        break;
      case Show::word_list:
        j[field.key] = job.words();
        break;
      case Show::list:
        j[field.key] = _list(value);
        break;
      // Label → name; the outputs already show the names.
      case Show::names:
        j[field.key] = Json::parse(to_utf8(speaker_names_json_text(parse_speaker_names(job.speaker_names_json))));
        break;
    }
  }
  for (const QString& key : result_keys()) shown << key;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (!shown.contains(QString::fromStdString(it.key()))) j[it.key()] = it.value();
  }
  Json outputs = Json::object();
  for (const QString& key : result_keys())
    outputs[to_utf8(key)] = to_utf8(job_result_text(job, key).value_or(QString()));
  j["outputs"] = std::move(outputs);
  // The times each AI text cites that lie within the recording, with the sentence said there, so
  // that a reader of the file can check them without the program.
  const std::vector<TimedWord> timed = timed_words(job.words());
  const double recording = recording_seconds(timed);
  Json references = Json::object();
  for (const OutputKind& kind : output_kinds()) {
    if (!kind.is_ai()) continue;
    const QString text = job_result_text(job, kind.key_text()).value_or(QString());
    Json found = Json::array();
    for (const TimeReference& ref : find_time_references(text, recording)) {
      found.push_back({{"time", to_utf8(reference_time_text(ref.seconds))},
                       {"seconds", ref.seconds},
                       {"quote", to_utf8(sentence_at_time(timed, ref.seconds))}});
    }
    references[kind.key] = std::move(found);
  }
  j["time_references"] = std::move(references);
  // A damaged text from an engine must not stop the export: bad bytes become U+FFFD.
  return QByteArray::fromStdString(j.dump(2, ' ', false, Json::error_handler_t::replace)) + '\n';
}

void export_job_result(const LocalJob& job, const QString& key, const QString& path, ProcessRunner* runner) {
  const QString suffix = export_suffix(path);
  if (suffix == QLatin1String(".json")) {
    make_export_folder(path);
    write_file_atomically(path, job_json(job));
    return;
  }
  const QStringList& formats = export_formats(key);
  if (!formats.contains(suffix)) {
    // Nothing is written in a format the file's name does not promise.
    const QString allowed =
        QStringLiteral(" Эту вкладку можно сохранить в форматах: %1.").arg(formats.join(QStringLiteral(", ")));
    if (suffix == QLatin1String(".vtt"))
      throw Error(QStringLiteral("В формате WebVTT сохраняются только субтитры и главы.") + allowed);
    if (suffix == QLatin1String(".srt"))
      throw Error(QStringLiteral("В формате SubRip сохраняются только субтитры.") + allowed);
    if (suffix.isEmpty()) throw Error(QStringLiteral("У имени файла нет расширения.") + allowed);
    throw Error(QStringLiteral("Формат %1 не поддерживается.").arg(suffix) + allowed);
  }
  if (key == QLatin1String("chapters") && suffix == QLatin1String(".vtt")) {
    export_chapters_webvtt(job, path);
    return;
  }
  if (key == QLatin1String("chapters") && is_recording_with_chapters_path(path)) {
    if (!runner) throw Error(QStringLiteral("Копию записи с главами здесь сделать нельзя: FFmpeg не передан."));
    export_recording_with_chapters(*runner, job, path);
    return;
  }
  write_export_file(path, export_content(job, key), _layout(key));
}

}  // namespace glasopis
