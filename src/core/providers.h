#pragma once
// The transcription providers the program knows: ids, and what the new-transcription page shows
// of each. The engine behind an id lives in the engines folder; this is the part the window,
// the command line and the settings may read.
#include <QString>
#include <QStringList>
#include <vector>

namespace glasopis {

// Provider ids as jobs store them.
namespace provider {
inline const QString local_whisper = QStringLiteral("local_whisper");
inline const QString deepgram = QStringLiteral("deepgram");
}  // namespace provider

struct ProviderInfo {
  QString id;
  QString name;         // the card's title
  QString state;        // the card's second line: "активен" or "позже"
  bool active = false;  // an engine runs it
  QString description;  // the card's tooltip
  // Settings keys whose values the engine reads.
  QStringList settings;
};

// Every provider in the order of the new-transcription page.
const std::vector<ProviderInfo>& providers();
// The provider with this id; nullptr for an unknown id.
const ProviderInfo* find_provider(const QString& id);
// The ids of the providers an engine runs, in page order.
QStringList active_provider_ids();

}  // namespace glasopis
