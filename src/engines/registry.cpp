// The registry's list of providers, and what every engine shares: the check of word times, and
// the engine of the services that take a recording whole.
#include <cmath>

#include "engines/cloud_job.h"
#include "engines/engine.h"
#include "engines/provider_entry.h"
#include "engines/word_times.h"
#include "media/audio_split.h"

namespace glasopis {

namespace {

// The services that take the recording whole and give words with speakers back.
class CloudEngine : public TranscriptionEngine {
 public:
  CloudEngine(EngineTools tools, QString provider_id, CloudTranscribe transcribe, CloudLimits limits)
      : tools_(tools), provider_id_(std::move(provider_id)), transcribe_(transcribe), limits_(limits) {}

  QString starting_message(const LocalSettings&) const override { return provider_sending_message(provider_id_); }
  void hear_terms(std::vector<GlossaryTerm> terms) override { terms_ = std::move(terms); }

  TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                 const EngineProgressCallback& progress, const CancelFlag& cancel) override {
    const ProviderEntry* entry = find_provider_entry(provider_id_);
    return transcribe_within_limits(
        audio_path, limits_, entry ? entry->info.name : provider_id_, tools_.runner, progress,
        [&](const QString& piece) {
          return transcribe_(piece, settings, CloudRun{tools_.http, cancel, progress, {}, terms_});
        });
  }

 private:
  EngineTools tools_;
  QString provider_id_;
  CloudTranscribe transcribe_;
  CloudLimits limits_;
  std::vector<GlossaryTerm> terms_;
};

// Every engine's words pass one check of their times before anything is built from them; the
// recording's length comes from FFmpeg, else from what the engine says it heard.
class CleanTimesEngine : public TranscriptionEngine {
 public:
  CleanTimesEngine(std::unique_ptr<TranscriptionEngine> inner, EngineTools tools)
      : inner_(std::move(inner)), tools_(tools) {}

  void keep_segments(SegmentJournal journal) override { inner_->keep_segments(std::move(journal)); }
  void hear_terms(std::vector<GlossaryTerm> terms) override { inner_->hear_terms(std::move(terms)); }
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

}  // namespace

// Every provider, in the order of the new-transcription page; each row is made in its engine's
// file.
ProviderEntry local_whisper_provider();
ProviderEntry deepgram_provider();
ProviderEntry groq_whisper_provider();
ProviderEntry openai_whisper_provider();
ProviderEntry whisper_server_provider();
ProviderEntry sonix_provider();
ProviderEntry assemblyai_provider();
ProviderEntry elevenlabs_provider();
ProviderEntry gladia_provider();
ProviderEntry speechmatics_provider();

const std::vector<ProviderEntry>& provider_entries() {
  static const std::vector<ProviderEntry> all = {
      local_whisper_provider(),  deepgram_provider(),     groq_whisper_provider(), openai_whisper_provider(),
      whisper_server_provider(), sonix_provider(),        assemblyai_provider(),   elevenlabs_provider(),
      gladia_provider(),         speechmatics_provider(),
  };
  return all;
}

const ProviderEntry* find_provider_entry(const QString& id) {
  for (const ProviderEntry& entry : provider_entries()) {
    if (entry.info.id == id) return &entry;
  }
  return nullptr;
}

QString provider_sending_message(const QString& provider_id) {
  const ProviderEntry* entry = find_provider_entry(provider_id);
  return QStringLiteral("Отправляю аудио: %1.").arg(entry ? entry->info.name : provider_id);
}

ProviderEntry cloud_provider(ProviderInfo info, CloudTranscribe transcribe) {
  ProviderEntry entry{std::move(info), {}};
  entry.make = [id = entry.info.id, transcribe, limits = entry.info.limits](EngineTools tools) {
    return std::make_unique<CloudEngine>(tools, id, transcribe, limits);
  };
  return entry;
}

std::unique_ptr<TranscriptionEngine> make_engine(const QString& provider_id, EngineTools tools) {
  const ProviderEntry* entry = find_provider_entry(provider_id);
  if (!entry || !entry->make) return nullptr;
  return std::make_unique<CleanTimesEngine>(entry->make(tools), tools);
}

}  // namespace glasopis
