#include "core/transcription.h"

#include <QDir>
#include <QFile>

#include "core/errors.h"

namespace glasopis {

QByteArray read_audio_file(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw Error(QStringLiteral("Не удалось прочитать аудиофайл %1: %2")
                    .arg(QDir::toNativeSeparators(path), file.errorString()));
  }
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    throw Error(QStringLiteral("Не удалось прочитать аудиофайл %1: %2")
                    .arg(QDir::toNativeSeparators(path), file.errorString()));
  }
  return bytes;
}

}  // namespace glasopis
