#pragma once
// The AI text providers the chain may ask, one row each: what the chain, the job view's model
// selector and the command line know of a provider. A new provider that speaks chat completions
// is one row here (and its key and model in the settings table).
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "core/ai_processing.h"

namespace glasopis {

// One fixed entry of the model selector: "Ollama: Gemma 3 12B" for the model "gemma3:12b".
struct AiModelChoice {
  QString label;
  QString model;  // empty: the provider picks its own model
};

struct AiProviderEntry {
  QString id;     // as the settings and the chain name it: "groq"
  QString label;  // the name a user knows it by: "Groq"
  // The settings key of its API key; not empty for a cloud provider, which joins the chain only
  // with a key and after a cloud provider only with other cloud providers.
  QString key_setting;
  // The settings key of its model; empty when `fixed_model` names it.
  QString model_setting;
  QString fixed_model;
  // Its chat-completions endpoint; nullptr for the Codex CLI, which runs as a child process.
  QString (*chat_url)() = nullptr;
  // Where a chain's configuration holds its key and its model.
  std::optional<QString> AiTextConfig::*api_key = nullptr;
  QString AiTextConfig::*model = nullptr;
  // The selector's fixed entries for it; a cloud provider has none and is offered as
  // "<label>: <model from the settings>" while its key is saved.
  std::vector<AiModelChoice> selector;

  bool cloud() const { return !key_setting.isEmpty(); }
};

// Every provider, in the order the chain tries them after the chosen one.
const std::vector<AiProviderEntry>& ai_providers();
// The provider with this id; nullptr for an unknown id.
const AiProviderEntry* find_ai_provider(const QString& id);
// The provider the chain starts with for a setting of `id`: an unknown id counts as Groq.
const AiProviderEntry& ai_provider_or_default(const QString& id);
// The ids in table order.
QStringList ai_provider_ids();

}  // namespace glasopis
