// Build without the in-process engine: every call fails with the not-installed message.
#include "engines/whisper_inprocess.h"

#include "core/errors.h"

namespace glasopis {

QString whisper_engine_package_name() { return QStringLiteral("whisper.cpp"); }

TranscriptionResult transcribe_whisper_in_process(const QString&, const QString&, const QString&, const QString&,
                                                  const QString&, EngineTools, const EngineProgressCallback&,
                                                  const WhisperOptions&) {
  throw EngineError(QStringLiteral("Local Whisper не установлен. Запустите desktop-приложение из готовой "
                                   "portable-сборки или установите %1 в локальное окружение.")
                        .arg(whisper_engine_package_name()));
}

}  // namespace glasopis
