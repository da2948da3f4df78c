#pragma once
// The transcription providers the program knows: ids, and what the new-transcription page shows
// of each. The engine behind an id lives in the engines folder; this is the part the window,
// the command line and the settings may read.
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace glasopis {

// Provider ids as jobs store them.
namespace provider {
inline const QString local_whisper = QStringLiteral("local_whisper");
inline const QString deepgram = QStringLiteral("deepgram");
inline const QString groq_whisper = QStringLiteral("groq_whisper");
inline const QString openai_whisper = QStringLiteral("openai_whisper");
inline const QString whisper_server = QStringLiteral("whisper_server");
inline const QString elevenlabs = QStringLiteral("elevenlabs");
inline const QString assemblyai = QStringLiteral("assemblyai");
inline const QString speechmatics = QStringLiteral("speechmatics");
inline const QString gladia = QStringLiteral("gladia");
inline const QString sonix = QStringLiteral("sonix");
}  // namespace provider

struct ProviderInfo {
  QString id;
  QString name;         // the card's title
  QString state;        // the card's second line: "активен" or "позже"
  bool active = false;  // an engine runs it
  QString description;  // the card's tooltip
  // Settings keys whose values the engine reads.
  QStringList settings;
  // The audio leaves this machine for a service: jobs of such providers may run several at once,
  // since they mostly wait for the network.
  bool remote = false;
  // Settings keys that must hold a value before the card can be chosen, and what the card says
  // to do while one is empty.
  QStringList required;
  QString setup_hint;
};

// The card's second line while a required setting is empty.
inline const QString kProviderNeedsSetup = QStringLiteral("нужна настройка");

// Every provider in the order of the new-transcription page.
const std::vector<ProviderInfo>& providers();
// The provider with this id; nullptr for an unknown id.
const ProviderInfo* find_provider(const QString& id);
// The ids of the providers an engine runs, in page order.
QStringList active_provider_ids();
// Whether every required setting of `info` holds a value; `value_of` gives a settings key's value.
bool provider_configured(const ProviderInfo& info, const std::function<QString(const QString& key)>& value_of);

}  // namespace glasopis
