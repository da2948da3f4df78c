#include "core/providers.h"

namespace glasopis {

const std::vector<ProviderInfo>& providers() {
  static const std::vector<ProviderInfo> all = {
      {provider::local_whisper, QStringLiteral("Local Whisper"), QStringLiteral("активен"), true,
       QStringLiteral("Лучшее качество локально. Модель large-v3 хранится на диске D."),
       {QStringLiteral("whisperModel"), QStringLiteral("whisperDevice"), QStringLiteral("whisperComputeType"),
        QStringLiteral("modelsDir")}},
      {provider::deepgram, QStringLiteral("Deepgram"), QStringLiteral("активен"), true,
       QStringLiteral("Быстрая облачная транскрибация. Аудио уходит напрямую в Deepgram."),
       {QStringLiteral("deepgramApiKey"), QStringLiteral("deepgramModel")}},
      {QStringLiteral("sonix"), QStringLiteral("Sonix"), QStringLiteral("позже"), false,
       QStringLiteral("Платный API с удобной транскрибацией и стартовыми лимитами."), {}},
      {QStringLiteral("groq_whisper"), QStringLiteral("Groq Whisper"), QStringLiteral("позже"), false,
       QStringLiteral("Очень быстрый Whisper через Groq API."), {}},
      {QStringLiteral("assemblyai"), QStringLiteral("AssemblyAI"), QStringLiteral("позже"), false,
       QStringLiteral("Качественная транскрибация и дополнительные AI-функции."), {}},
      {QStringLiteral("elevenlabs"), QStringLiteral("ElevenLabs Scribe"), QStringLiteral("позже"), false,
       QStringLiteral("Сильное распознавание речи для сложного аудио."), {}},
      {QStringLiteral("gladia"), QStringLiteral("Gladia"), QStringLiteral("позже"), false,
       QStringLiteral("API для длинных записей, диаризации и мультиязычных файлов."), {}},
      {QStringLiteral("speechmatics"), QStringLiteral("Speechmatics"), QStringLiteral("позже"), false,
       QStringLiteral("Хороший вариант для разных языков, включая русский."), {}},
  };
  return all;
}

const ProviderInfo* find_provider(const QString& id) {
  for (const ProviderInfo& info : providers()) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

QStringList active_provider_ids() {
  QStringList ids;
  for (const ProviderInfo& info : providers()) {
    if (info.active) ids << info.id;
  }
  return ids;
}

}  // namespace glasopis
