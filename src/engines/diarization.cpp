#include "engines/diarization.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "build_config.h"
#include "core/process.h"
#include "core/text.h"
#include "engines/local_whisper.h"

namespace glasopis {

namespace {

using nlohmann::ordered_json;

QString _not_done(const QString& reason) { return diarization_not_done_prefix() + reason; }

DiarizationResult _no_segments(const QString& message) { return {ordered_json::array(), message}; }

QString _script_in(const QString& dir) {
  return QFileInfo(QDir(dir).filePath(QStringLiteral("diarize_worker.py"))).absoluteFilePath();
}

// A copy in the root folder wins over the installed one, so a user can try a changed worker
// without touching the program's files. Without either, the root folder's path.
QString _worker_script(const QString& root_dir, const QString& installed_dir) {
  const QString own = _script_in(root_dir);
  if (QFileInfo(own).isFile() || installed_dir.isEmpty()) return own;
  const QString installed = _script_in(installed_dir);
  return QFileInfo(installed).isFile() ? installed : own;
}

// The same `.venv` interpreter that runs the Whisper worker.
QString _worker_interpreter(const QString& root_dir) {
  return QFileInfo(whisper_worker_python(root_dir)).absoluteFilePath();
}

// A worker's output may echo the token back (a library error quoting its request, a careless
// print); it must not reach a message that the window shows and the job row stores.
QString _without_token(QString text, const QString& token) { return text.replace(token, QStringLiteral("***")); }

// Only LF and CR end a line here: valid JSON always escapes both inside strings, so the object
// on the last line is never split, while a progress line redrawn with CR still counts as a
// line of its own.
QString _last_line(const QString& output) {
  const QString trimmed = trim_unicode(output);
  const qsizetype end_of_previous =
      std::max(trimmed.lastIndexOf(QLatin1Char('\n')), trimmed.lastIndexOf(QLatin1Char('\r')));
  return trimmed.mid(end_of_previous + 1);
}

// The parser's explanation without its "[json.exception.parse_error.101] " tag.
QString _parse_problem(const ordered_json::parse_error& error) {
  QString text = QString::fromUtf8(error.what());
  if (text.startsWith(QLatin1Char('['))) {
    const qsizetype close = text.indexOf(QStringLiteral("] "));
    if (close > 0) text = text.mid(close + 2);
  }
  return text;
}

// A relative path is made absolute so that the worker's argument parser can never take it for
// an option ("-x.mp3"); absolute paths go through as they are.
QString _as_file_argument(const QString& path) {
  if (QDir::isAbsolutePath(path)) return path;
  return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

DiarizationResult _diarize_with_worker(ProcessRunner& runner, const QString& interpreter, const QString& script,
                                       const QString& audio_path, const QString& token, const QString& device) {
  ProcessRequest request;
  request.program = QDir::toNativeSeparators(interpreter);
  request.arguments = {QDir::toNativeSeparators(script), _as_file_argument(audio_path), QStringLiteral("--device"),
                       device};
  request.environment = {{QStringLiteral("HF_TOKEN"), token}};
  const ProcessResult result = runner.run(request);

  const QString out = _without_token(decode_process_output(result.stdout_bytes), token);
  // A crash counts as a failed run even when the exit code reads 0.
  if (!result.succeeded()) {
    // Masked before the cut, so that no piece of the token is left at the edge of the tail.
    const QString err = _without_token(decode_process_output(result.stderr_bytes), token);
    return _no_segments(_not_done(_failure_tail(err.toUtf8(), out.toUtf8(), QStringLiteral("unknown worker error"))));
  }

  ordered_json value;
  try {
    value = ordered_json::parse(to_utf8(_last_line(out)));
  } catch (const ordered_json::parse_error& error) {
    return _no_segments(_not_done(
        QStringLiteral("worker вернул некорректный JSON (%1).").arg(_without_token(_parse_problem(error), token))));
  }

  const auto segments = value.is_object() ? value.find("segments") : value.end();
  if (!value.is_object() || segments == value.end() || !segments->is_array()) {
    return _no_segments(_not_done(QStringLiteral("worker не вернул сегменты.")));
  }
  QString message = QStringLiteral("Спикеры размечены локально через pyannote.audio.");
  const auto own = value.find("message");
  if (own != value.end() && !own->is_null() && !(own->is_string() && own->get_ref<const std::string&>().empty())) {
    message = _without_token(from_utf8(own->is_string() ? own->get<std::string>() : own->dump()), token);
  }
  return {*segments, message};
}

// pyannote.audio is a Python library; this program cannot load it, so without the worker the
// answer is always the not-installed message, with the way to get speakers after all. With the
// script installed along with the program only the environment is missing.
DiarizationResult _diarize_in_process(const QString& root_dir, const QString& script) {
  const QString root = QDir::toNativeSeparators(QFileInfo(root_dir).absoluteFilePath());
  const QString prefix = QStringLiteral(
      "pyannote.audio — библиотека для Python, внутри этой программы она работать не может; "
      "спикеров размечает внешний worker: ");
  const QString reason = QFileInfo(script).isFile() && script != _script_in(root_dir)
                             ? prefix + QStringLiteral(
                                            "он установлен вместе с программой в %1; создайте в папке %2 окружение "
                                            ".venv с установленным pyannote.audio")
                                            .arg(QDir::toNativeSeparators(script), root)
                             : prefix + QStringLiteral(
                                            "положите diarize_worker.py в папку %1 и создайте рядом с ним окружение "
                                            ".venv с установленным pyannote.audio")
                                            .arg(root);
  return _no_segments(_not_done(QStringLiteral("pyannote.audio не установлен в этой сборке (%1).").arg(reason)));
}

}  // namespace

QString diarization_not_done_prefix() { return QStringLiteral("Локальное разделение по спикерам не выполнено: "); }

QString installed_worker_dir() {
  return QDir::cleanPath(
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(GLASOPIS_WORKER_DIR_FROM_PROGRAM)));
}

DiarizationResult diarize_audio_locally(ProcessRunner& runner, const QString& audio_path,
                                        const std::optional<QString>& token, const QString& device,
                                        const QString& root_dir, const QString& installed_dir) {
  if (!token || token->isEmpty()) {
    return _no_segments(_not_done(QStringLiteral("в настройках не задан токен Hugging Face для pyannote.audio.")));
  }
  // isFile() follows links: a virtual environment's interpreter is usually a link to the
  // system's Python.
  const QString script = _worker_script(root_dir, installed_dir);
  const QString interpreter = _worker_interpreter(root_dir);
  if (QFileInfo(script).isFile() && QFileInfo(interpreter).isFile()) {
    return _diarize_with_worker(runner, interpreter, script, audio_path, *token, device);
  }
  return _diarize_in_process(root_dir, script);
}

}  // namespace glasopis
