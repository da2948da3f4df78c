#include "core/ai_providers.h"

namespace glasopis {

const std::vector<AiProviderEntry>& ai_providers() {
  static const std::vector<AiProviderEntry> all = {
      {.id = QStringLiteral("codex_cli"),
       .label = QStringLiteral("Codex CLI"),
       // The CLI chooses its model itself: the name only marks results.
       .fixed_model = QStringLiteral("codex"),
       .selector = {{QStringLiteral("Codex CLI"), QString()}}},
      {.id = QStringLiteral("ollama"),
       .label = QStringLiteral("Ollama"),
       .model_setting = QStringLiteral("ollamaModel"),
       .chat_url = ollama_chat_url,
       .model = &AiTextConfig::ollama_model,
       .selector = {{QStringLiteral("Ollama: Gemma 3 12B"), QStringLiteral("gemma3:12b")},
                    {QStringLiteral("Ollama: Qwen3 14B"), QStringLiteral("qwen3:14b")}}},
      {.id = QStringLiteral("groq"),
       .label = QStringLiteral("Groq"),
       .key_setting = QStringLiteral("groqApiKey"),
       .model_setting = QStringLiteral("groqModel"),
       .chat_url = groq_chat_url,
       .api_key = &AiTextConfig::groq_api_key,
       .model = &AiTextConfig::groq_model},
      {.id = QStringLiteral("openai"),
       .label = QStringLiteral("OpenAI"),
       .key_setting = QStringLiteral("openaiApiKey"),
       .model_setting = QStringLiteral("openaiModel"),
       .chat_url = openai_chat_url,
       .api_key = &AiTextConfig::openai_api_key,
       .model = &AiTextConfig::openai_model},
  };
  return all;
}

const AiProviderEntry* find_ai_provider(const QString& id) {
  for (const AiProviderEntry& entry : ai_providers()) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const AiProviderEntry& ai_provider_or_default(const QString& id) {
  if (const AiProviderEntry* entry = find_ai_provider(id)) return *entry;
  return *find_ai_provider(QStringLiteral("groq"));
}

QStringList ai_provider_ids() {
  QStringList ids;
  for (const AiProviderEntry& entry : ai_providers()) ids << entry.id;
  return ids;
}

}  // namespace glasopis
