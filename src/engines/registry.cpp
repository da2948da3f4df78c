// The engines behind the provider ids. A new engine is one class here and one entry in the
// table below (and its card in core/providers.cpp).
#include <QDir>
#include <functional>
#include <map>

#include "core/deepgram.h"
#include "core/providers.h"
#include "engines/engine.h"
#include "engines/local_whisper.h"

namespace glasopis {

namespace {

class DeepgramEngine : public TranscriptionEngine {
 public:
  explicit DeepgramEngine(EngineTools tools) : tools_(tools) {}

  QString starting_message(const LocalSettings&) const override {
    return QStringLiteral("Отправляю аудио в Deepgram. Обычно это быстрее локального Whisper.");
  }

  TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                 const EngineProgressCallback&, const CancelFlag&) override {
    return transcribe_deepgram(audio_path, settings.deepgram_api_key, settings.deepgram_model, tools_.http);
  }

 private:
  EngineTools tools_;
};

class LocalWhisperEngine : public TranscriptionEngine {
 public:
  explicit LocalWhisperEngine(EngineTools tools) : tools_(tools) {}

  QString starting_message(const LocalSettings& settings) const override {
    return QStringLiteral("Скачивание модели и транскрибация Local Whisper могут идти долго. Режим: %1, вычисления: %2.")
        .arg(settings.whisper_device, settings.whisper_compute_type);
  }

  TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                 const EngineProgressCallback& progress, const CancelFlag& cancel) override {
    return transcribe_whisper(audio_path, settings.models_dir, settings.whisper_model, settings.whisper_device,
                              settings.whisper_compute_type, settings.root_dir, tools_, progress, &cancel);
  }

  // Whisper knows no speakers: the speaker stage adds them.
  bool wants_speaker_stage() const override { return true; }

 private:
  EngineTools tools_;
};

using Factory = std::function<std::unique_ptr<TranscriptionEngine>(EngineTools)>;

template <typename Engine>
Factory _factory() {
  return [](EngineTools tools) { return std::make_unique<Engine>(tools); };
}

const std::map<QString, Factory>& _engines() {
  static const std::map<QString, Factory> engines = {
      {provider::local_whisper, _factory<LocalWhisperEngine>()},
      {provider::deepgram, _factory<DeepgramEngine>()},
  };
  return engines;
}

}  // namespace

std::unique_ptr<TranscriptionEngine> make_engine(const QString& provider_id, EngineTools tools) {
  const auto& engines = _engines();
  const auto it = engines.find(provider_id);
  if (it == engines.end()) return nullptr;
  return it->second(tools);
}

}  // namespace glasopis
