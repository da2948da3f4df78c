// The engines behind the provider ids. A new engine is one class here and one entry in the
// table below (and its card in core/providers.cpp).
#include <QDir>
#include <cmath>
#include <functional>
#include <map>

#include "core/deepgram.h"
#include "core/providers.h"
#include "engines/cloud_engines.h"
#include "engines/engine.h"
#include "engines/local_whisper.h"
#include "engines/openai_transcription.h"
#include "engines/word_times.h"
#include "media/audio_split.h"

namespace glasopis {

namespace {

class DeepgramEngine : public TranscriptionEngine {
 public:
  explicit DeepgramEngine(EngineTools tools) : tools_(tools) {}

  QString starting_message(const LocalSettings&) const override {
    return QStringLiteral("Отправляю аудио в Deepgram. Обычно это быстрее локального Whisper.");
  }

  TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                 const EngineProgressCallback& progress, const CancelFlag& cancel) override {
    try {
      return transcribe_deepgram(
          audio_path, settings.deepgram_api_key, settings.deepgram_model, tools_.http, kDeepgramWaitTimeoutSeconds,
          [&progress](int percent) {
            if (!progress) return;
            EngineProgress p;
            p.stage = EngineProgress::Stage::Uploading;
            p.service = QStringLiteral("Deepgram");
            p.percent = percent;
            progress(p);
          },
          [&cancel](double seconds) { sleep_unless_cancelled(seconds, &cancel); },
          [&progress](const QString& notice) {
            if (!progress) return;
            EngineProgress p;
            p.message = notice;
            progress(p);
          });
    } catch (const HttpStatusError& e) {
      // The job names the service's own explanation, as every cloud engine's failure does.
      throw EngineError(e.message());
    } catch (const HttpBodyError& e) {
      throw EngineError(e.message().startsWith(QLatin1String("Ответ Deepgram"))
                            ? e.message()
                            : QStringLiteral("Deepgram: ") + e.message());
    }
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
    WhisperOptions options{.speed = settings.whisper_speed,
                           .earlier = std::move(journal_.earlier),
                           .on_segments = std::move(journal_.append),
                           .cancel = &cancel};
    journal_ = {};
    return transcribe_whisper(audio_path, settings.models_dir, settings.whisper_model, settings.whisper_device,
                              settings.whisper_compute_type, settings.root_dir, tools_, progress, options);
  }

  void keep_segments(SegmentJournal journal) override { journal_ = std::move(journal); }

  // Whisper knows no speakers: the speaker stage adds them.
  bool wants_speaker_stage() const override { return true; }

 private:
  EngineTools tools_;
  SegmentJournal journal_;
};

QString _sending_message(const QString& provider_id) {
  const ProviderInfo* info = find_provider(provider_id);
  return QStringLiteral("Отправляю аудио: %1.").arg(info ? info->name : provider_id);
}

// Groq, OpenAI and self-hosted Whisper servers: one client, the endpoint chosen by provider id.
class WhisperApiEngine : public TranscriptionEngine {
 public:
  WhisperApiEngine(EngineTools tools, QString provider_id) : tools_(tools), provider_id_(std::move(provider_id)) {}

  QString starting_message(const LocalSettings&) const override { return _sending_message(provider_id_); }

  TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                 const EngineProgressCallback& progress, const CancelFlag& cancel) override {
    return transcribe_whisper_api(audio_path, whisper_api_endpoint(provider_id_, settings), tools_, progress, cancel);
  }

 private:
  EngineTools tools_;
  QString provider_id_;
};

// The services that take the recording whole and give words with speakers back.
using CloudTranscribe = TranscriptionResult (*)(const QString&, const LocalSettings&, const CloudRun&);

class CloudEngine : public TranscriptionEngine {
 public:
  CloudEngine(EngineTools tools, QString provider_id, CloudTranscribe transcribe, CloudLimits limits)
      : tools_(tools), provider_id_(std::move(provider_id)), transcribe_(transcribe), limits_(limits) {}

  QString starting_message(const LocalSettings&) const override { return _sending_message(provider_id_); }

  TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                 const EngineProgressCallback& progress, const CancelFlag& cancel) override {
    const ProviderInfo* info = find_provider(provider_id_);
    return transcribe_within_limits(audio_path, limits_, info ? info->name : provider_id_, tools_.runner, progress,
                                    [&](const QString& piece) {
                                      return transcribe_(piece, settings, CloudRun{tools_.http, cancel, progress, {}});
                                    });
  }

 private:
  EngineTools tools_;
  QString provider_id_;
  CloudTranscribe transcribe_;
  CloudLimits limits_;
};

// What each service documents it takes in one request, a little under it:
// ElevenLabs: files up to 3 GB and 10 hours (API reference of /v1/speech-to-text);
// AssemblyAI: an upload up to 2.2 GB, 10 hours of audio (FAQ "limits on file size or duration");
// Speechmatics: 1 GB sent with the job (batch limits);
// Gladia: 1000 MB and 135 minutes (pre-recorded limits);
// Sonix: 100 MB in a multipart upload (API documentation, "Upload media").
constexpr qint64 kMegabyte = 1000 * 1000;
constexpr CloudLimits kElevenLabsLimits{2900 * kMegabyte, 10 * 3600.0 - 60};
constexpr CloudLimits kAssemblyAiLimits{2100 * kMegabyte, 10 * 3600.0 - 60};
constexpr CloudLimits kSpeechmaticsLimits{950 * kMegabyte, 0};
constexpr CloudLimits kGladiaLimits{950 * kMegabyte, 135 * 60.0 - 60};
constexpr CloudLimits kSonixLimits{95 * kMegabyte, 0};

// Every engine's words pass one check of their times before anything is built from them; the
// recording's length comes from FFmpeg, else from what the engine says it heard.
class CleanTimesEngine : public TranscriptionEngine {
 public:
  CleanTimesEngine(std::unique_ptr<TranscriptionEngine> inner, EngineTools tools)
      : inner_(std::move(inner)), tools_(tools) {}

  void keep_segments(SegmentJournal journal) override { inner_->keep_segments(std::move(journal)); }
  QString starting_message(const LocalSettings& settings) const override { return inner_->starting_message(settings); }
  bool wants_speaker_stage() const override { return inner_->wants_speaker_stage(); }

  TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                 const EngineProgressCallback& progress, const CancelFlag& cancel) override {
    TranscriptionResult result = inner_->transcribe(audio_path, settings, progress, cancel);
    std::optional<double> length = result.audio_seconds;
    try {
      // The service's word times follow the length it says it heard; where that is longer than
      // FFmpeg's figure (a stream FFmpeg reads short) the service's own is kept, the outer limit
      // of clean_word_times catching an absurd one.
      const double probed = probe_audio_file(tools_.runner, audio_path).duration;
      if (!length || !std::isfinite(*length) || *length < probed) length = probed;
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception&) {
      // A file FFmpeg cannot read whole was transcribed all the same: the engine's own figure.
    }
    const WordTimesCleaned cleaned = clean_word_times(result.words, length);
    if (cleaned.dropped > 0) {
      result.notes << QStringLiteral("Слов с невозможным временем отброшено: %1.").arg(cleaned.dropped);
    }
    return result;
  }

 private:
  std::unique_ptr<TranscriptionEngine> inner_;
  EngineTools tools_;
};

using Factory = std::function<std::unique_ptr<TranscriptionEngine>(EngineTools)>;

template <typename Engine>
Factory _factory() {
  return [](EngineTools tools) { return std::make_unique<Engine>(tools); };
}

Factory _whisper_api(const QString& provider_id) {
  return [provider_id](EngineTools tools) { return std::make_unique<WhisperApiEngine>(tools, provider_id); };
}

Factory _cloud(const QString& provider_id, CloudTranscribe transcribe, CloudLimits limits) {
  return [provider_id, transcribe, limits](EngineTools tools) {
    return std::make_unique<CloudEngine>(tools, provider_id, transcribe, limits);
  };
}

const std::map<QString, Factory>& _engines() {
  static const std::map<QString, Factory> engines = {
      {provider::local_whisper, _factory<LocalWhisperEngine>()},
      {provider::deepgram, _factory<DeepgramEngine>()},
      {provider::groq_whisper, _whisper_api(provider::groq_whisper)},
      {provider::openai_whisper, _whisper_api(provider::openai_whisper)},
      {provider::whisper_server, _whisper_api(provider::whisper_server)},
      {provider::elevenlabs, _cloud(provider::elevenlabs, transcribe_elevenlabs, kElevenLabsLimits)},
      {provider::assemblyai, _cloud(provider::assemblyai, transcribe_assemblyai, kAssemblyAiLimits)},
      {provider::speechmatics, _cloud(provider::speechmatics, transcribe_speechmatics, kSpeechmaticsLimits)},
      {provider::gladia, _cloud(provider::gladia, transcribe_gladia, kGladiaLimits)},
      {provider::sonix, _cloud(provider::sonix, transcribe_sonix, kSonixLimits)},
  };
  return engines;
}

}  // namespace

std::unique_ptr<TranscriptionEngine> make_engine(const QString& provider_id, EngineTools tools) {
  const auto& engines = _engines();
  const auto it = engines.find(provider_id);
  if (it == engines.end()) return nullptr;
  return std::make_unique<CleanTimesEngine>(it->second(tools), tools);
}

}  // namespace glasopis
