#include "media/media.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/files.h"

namespace glasopis {

const QSet<QString> SUPPORTED_MEDIA_EXTENSIONS = {
    QStringLiteral(".aac"),  QStringLiteral(".aiff"), QStringLiteral(".avi"),  QStringLiteral(".flac"),
    QStringLiteral(".m4a"),  QStringLiteral(".mkv"),  QStringLiteral(".mov"),  QStringLiteral(".mp3"),
    QStringLiteral(".mp4"),  QStringLiteral(".ogg"),  QStringLiteral(".opus"), QStringLiteral(".wav"),
    QStringLiteral(".webm"), QStringLiteral(".wma"),  QStringLiteral(".wmv"),
};

namespace {

bool _is_separator(QChar c) {
#ifdef Q_OS_WIN
  return c == QLatin1Char('/') || c == QLatin1Char('\\');
#else
  return c == QLatin1Char('/');
#endif
}

// The last name component; trailing separators do not count as an empty last name.
QString _file_name(const QString& path) {
  qsizetype end = path.size();
  while (end > 0 && _is_separator(path.at(end - 1))) --end;
  qsizetype start = end;
  while (start > 0 && !_is_separator(path.at(start - 1))) --start;
  return path.mid(start, end - start);
}

// Index of the extension's dot in `name`, or -1: a dot that is the first or the last
// character does not start an extension (".mp3" and "clip." have none).
qsizetype _extension_dot(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return (dot > 0 && dot < name.size() - 1) ? dot : -1;
}

QString _extension(const QString& path) {
  const QString name = _file_name(path);
  const qsizetype dot = _extension_dot(name);
  return dot < 0 ? QString() : name.mid(dot);
}

QString _stem(const QString& path) {
  const QString name = _file_name(path);
  const qsizetype dot = _extension_dot(name);
  return dot < 0 ? name : name.left(dot);
}

// A path given as text that names nothing because the file system holds the name in bytes that
// are not UTF-8 (an old CP1251 archive): Qt spells those bytes U+FFFD. It cannot be opened, only
// reported.
bool _undecodable(const QString& path) {
  if (!path.contains(QChar::ReplacementCharacter)) return false;
  const QFileInfo info(path);
  return !info.exists() && !info.isSymLink();
}

// Kept among such names are those that could be media or a folder (no extension).
bool _worth_reporting(const QString& path) {
  const QString extension = _extension(path).toLower();
  return extension.isEmpty() || SUPPORTED_MEDIA_EXTENSIONS.contains(extension);
}

// Every entry below `folder` that is media. Links to folders met here are not followed, so a
// link cycle cannot trap the walk; a folder that cannot be listed yields nothing. A link to a
// file counts only when its target is media by name too: "bonus.mp4 -> ~/secret.txt" would
// otherwise make the text the job's source, and deleting the job would take it.
void _walk(const QString& folder, QStringList& found, QStringList* skipped) {
  const QFileInfoList entries =
      QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    if (entry.isDir()) {
      if (!entry.isSymLink() && !entry.isJunction()) _walk(entry.filePath(), found, skipped);
    } else if (is_media_path(entry.filePath()) && (!entry.isSymLink() || is_media_path(entry.canonicalFilePath()))) {
      found.append(entry.filePath());
    }
  }
  // Qt's listing leaves out names that are not UTF-8 without a word.
  if (!skipped) return;
  for (const UndecodableEntry& entry : undecodable_entries(folder)) {
    if (entry.is_dir || _worth_reporting(entry.path)) skipped->append(QDir::toNativeSeparators(entry.path));
  }
}

QString _canonical(const QString& path) {
  const QFileInfo info(path);
  QString canonical = info.canonicalFilePath();
  // The file vanished between the check and now; keep its cleaned absolute form.
  if (canonical.isEmpty()) canonical = QDir::cleanPath(info.absoluteFilePath());
  return QDir::toNativeSeparators(canonical);
}

}  // namespace

bool is_media_path(const QString& path) {
  if (path.isEmpty()) return false;
  const QFileInfo info(path);
  return info.isFile() && SUPPORTED_MEDIA_EXTENSIONS.contains(_extension(path).toLower());
}

QStringList collect_media_paths(const QStringList& paths, QStringList* skipped) {
  QStringList found;
  for (const QString& path : paths) {
    if (path.isEmpty()) continue;
    const QFileInfo info(path);
    if (_undecodable(path)) {
      if (skipped) skipped->append(QDir::toNativeSeparators(path));
    } else if (info.isDir()) {
      _walk(path, found, skipped);
    } else if (is_media_path(path)) {
      found.append(path);
    }
  }

  // Sort keys are the lower-cased paths as code points, so characters outside the BMP order
  // after U+E000..U+FFFF as they do by code point (UTF-16 units would put them before).
  std::vector<std::pair<QList<uint>, QString>> keyed;
  QSet<QString> seen;
  for (const QString& path : std::as_const(found)) {
    QString canonical = _canonical(path);
    if (seen.contains(canonical)) continue;
    seen.insert(canonical);
    keyed.emplace_back(canonical.toLower().toUcs4(), std::move(canonical));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  QStringList result;
  result.reserve(static_cast<qsizetype>(keyed.size()));
  for (auto& entry : keyed) result.append(std::move(entry.second));
  return result;
}

QString skipped_names_text(const QStringList& skipped) {
  return QStringLiteral(
             "Пропущено: имена не в кодировке UTF-8, такие файлы и папки не открыть. Переименуйте их и "
             "добавьте снова.\n") +
         skipped.join(QLatin1Char('\n'));
}

QString safe_audio_name(const QString& job_id, const QString& source_path) {
  // Characters Windows forbids in file names, and control characters.
  static const QRegularExpression unsafe(QStringLiteral("[<>:\"/\\\\|?*\\x{0}-\\x{1F}]+"));
  QString stem = _stem(source_path);
  stem.replace(unsafe, QStringLiteral("_"));
  const auto trimmed = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('.'); };
  qsizetype start = 0;
  qsizetype end = stem.size();
  while (start < end && trimmed(stem.at(start))) ++start;
  while (end > start && trimmed(stem.at(end - 1))) --end;
  stem = stem.mid(start, end - start);
  if (stem.isEmpty()) stem = QStringLiteral("audio");
  // File systems allow 255 bytes in a name; a long lecture title would fail every job on it.
  const QString prefix = job_id + QLatin1Char('-');
  const QString suffix = QStringLiteral(".mp3");
  stem = utf8_left(stem, kMaxFileNameBytes - prefix.toUtf8().size() - suffix.size());
  while (!stem.isEmpty() && trimmed(stem.back())) stem.chop(1);
  if (stem.isEmpty()) stem = QStringLiteral("audio");
  return prefix + stem + suffix;
}

}  // namespace glasopis
