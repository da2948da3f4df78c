#pragma once
// What the program shows and checks of a transcription provider: its card on the
// new-transcription page, the settings its engine reads, what it takes in one request. The
// providers themselves, each with its engine, are rows of the engines' registry; the window and
// the command line read them through the service (service/providers.h).
#include <QString>
#include <QStringList>
#include <functional>

namespace glasopis {

// What a service documents it takes in one request; 0: no limit of that kind.
struct ProviderLimits {
  qint64 max_bytes = 0;
  double max_seconds = 0;
};

struct ProviderInfo {
  QString id;           // as jobs store it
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
  // The line under the cards once this one is chosen, after "Выбрано: <name>. ".
  QString chosen_note = QStringLiteral("Запись уходит на распознавание по API, длинные записи — частями.");
  // The name in the job view's "Повторить через <name>" when it is not the card's.
  QString retry_name;
  // What a retry through it needs beyond `required`, and what the window says while it is missing.
  QStringList retry_required;
  QString retry_hint;
  // A larger or longer recording goes in pieces.
  ProviderLimits limits;
  // The service itself tells who speaks each word.
  bool separates_speakers = false;
  // A run cut short goes on after the segments it stored ("Продолжить").
  bool resumable = false;
  // Runs on this machine at a speed the program measures: the page estimates the time of a
  // choice, and a slow run is announced as such.
  bool measured_speed = false;
};

// The card's second line while a required setting is empty.
inline const QString kProviderNeedsSetup = QStringLiteral("нужна настройка");

// Whether every required setting of `info` holds a value; `value_of` gives a settings key's value.
bool provider_configured(const ProviderInfo& info, const std::function<QString(const QString& key)>& value_of);
// "Повторить через Deepgram": the job view's item for a retry through `info`.
QString provider_retry_label(const ProviderInfo& info);
// Whether a retry through `info` may go: its card is configured and the retry's own settings hold
// values.
bool provider_ready_for_retry(const ProviderInfo& info, const std::function<QString(const QString& key)>& value_of);

}  // namespace glasopis
