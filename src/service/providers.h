#pragma once
// The transcription providers as the window and the command line see them: the cards of the
// engines' registry, without the engines, which only the service runs.
#include <QString>
#include <QStringList>
#include <vector>

#include "core/providers.h"

namespace glasopis {

// Every provider in the order of the new-transcription page.
const std::vector<ProviderInfo>& providers();
// The provider with this id; nullptr for an unknown id.
const ProviderInfo* find_provider(const QString& id);
// The ids of the providers an engine runs, in page order.
QStringList active_provider_ids();
// The provider a choice falls back to when the chosen one cannot be used: the first that runs on
// this machine and needs no setting.
QString fallback_provider_id();
// Whether jobs of `id` run at a speed the program measures on this machine (see ProviderInfo).
bool provider_measures_speed(const QString& id);

// The card's name of a provider an engine runs ("Deepgram", "Groq Whisper"), or the id itself for
// any other provider.
QString format_provider(const QString& provider);

}  // namespace glasopis
