#include "platform/files.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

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
  throw FileWriteError(
      QStringLiteral("Не удалось записать файл %1: %2").arg(QDir::toNativeSeparators(path), reason));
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

}  // namespace glasopis
