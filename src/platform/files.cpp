#include "platform/files.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace glasopis {

bool write_fully(QFileDevice& file, const char* data, qint64 size) {
  qint64 written = 0;
  while (written < size) {
    const qint64 chunk = file.write(data + written, size - written);
    if (chunk <= 0) return false;
    written += chunk;
  }
  return true;
}

QByteArray to_platform_line_endings(const QString& text) {
#ifdef Q_OS_WIN
  QString converted = text;
  converted.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return converted.toUtf8();
#else
  return text.toUtf8();
#endif
}

namespace {

[[noreturn]] void _fail(const QString& path, const QString& reason) {
  throw FileWriteError(QStringLiteral("Не удалось записать файл %1: %2").arg(QDir::toNativeSeparators(path), reason));
}

}  // namespace

void write_file_atomically(const QString& path, const QByteArray& content) {
  // QSaveFile renames its temporary file over whatever has the name: a device or a pipe would
  // silently become a regular file.
  const QFileInfo target(path);
  if (target.exists() && !target.isFile()) {
    _fail(path, QStringLiteral("это не обычный файл, а устройство, канал или папка"));
  }
  QSaveFile file(path);
  // Buffered, QSaveFile would meet a full disk below its 16 KB buffer only inside commit(), and
  // Qt 6.4 then still renames the empty temporary file over the good one. Unbuffered, every
  // write reaches the disk here, while the old file is still in place.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) _fail(path, file.errorString());
  if (!write_fully(file, content.constData(), content.size())) _fail(path, file.errorString());
  if (!file.flush()) _fail(path, file.errorString());
  if (file.size() != content.size()) {
    _fail(path, QStringLiteral("записано %1 байт из %2").arg(file.size()).arg(content.size()));
  }
  if (!file.commit()) _fail(path, file.errorString());
}

std::vector<UndecodableEntry> undecodable_entries(const QString& folder) {
  std::vector<UndecodableEntry> entries;
#ifdef Q_OS_UNIX
  DIR* dir = ::opendir(QFile::encodeName(folder).constData());
  if (!dir) return entries;
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArray name(entry->d_name);
    const QString text = QFile::decodeName(name);
    if (text.toUtf8() == name) continue;  // valid UTF-8: Qt lists it
    struct stat info {};
    const bool is_dir = ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    entries.push_back({QDir(folder).filePath(text), is_dir});
  }
  ::closedir(dir);
#else
  Q_UNUSED(folder);
#endif
  return entries;
}

bool move_to_trash(const QString& path) {
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN) && !defined(Q_OS_ANDROID)
  // Qt 6.4 does not create the parents of the home trash: when that fails it still "succeeds",
  // and the file lands in a folder "files" under the current directory. The trash is made here
  // first (as the freedesktop.org rules ask of anyone who trashes), and without it nothing moves.
  const QString home_trash =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
  for (const QString& part : {QStringLiteral("/files"), QStringLiteral("/info")}) {
    if (!QDir().mkpath(home_trash + part)) return false;
  }
#endif
  QString in_trash;
  if (!QFile::moveToTrash(path, &in_trash)) return false;
  if (QDir::isAbsolutePath(in_trash) && QFileInfo::exists(in_trash)) return true;
  // Somewhere no trash is: put it back, with nothing left behind.
  const QFileInfo landed(in_trash);
  if (landed.exists() && !QFileInfo::exists(path) && QFile::rename(landed.absoluteFilePath(), path)) {
    QDir trash = landed.absoluteDir();
    trash.cdUp();
    QFile::remove(trash.filePath(QStringLiteral("info/") + landed.fileName() + QStringLiteral(".trashinfo")));
  }
  return false;
}

}  // namespace glasopis
