#pragma once
// The registry of transcription providers: one ProviderEntry per provider, each made in its
// engine's own file and listed once in registry.cpp. A new cloud engine is its file (its client,
// and a function giving its card through `cloud_provider`) plus its line in the registry's list.
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "core/providers.h"
#include "engines/engine.h"

namespace glasopis {

struct CloudRun;

using EngineFactory = std::function<std::unique_ptr<TranscriptionEngine>(EngineTools)>;

struct ProviderEntry {
  ProviderInfo info;
  // The engine behind the card; empty for a provider no engine runs yet.
  EngineFactory make;
};

// Every provider in the order of the new-transcription page.
const std::vector<ProviderEntry>& provider_entries();
// The provider with this id; nullptr for an unknown id.
const ProviderEntry* find_provider_entry(const QString& id);

// A service that takes the recording whole (within `info.limits`, cut into pieces beyond them)
// and gives words back through `transcribe`.
using CloudTranscribe = TranscriptionResult (*)(const QString& audio_path, const LocalSettings& settings,
                                                const CloudRun& run);
ProviderEntry cloud_provider(ProviderInfo info, CloudTranscribe transcribe);

// The job's message while a service has the audio: "Отправляю аудио: Sonix.".
QString provider_sending_message(const QString& provider_id);

}  // namespace glasopis
