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
       {QStringLiteral("deepgramApiKey"), QStringLiteral("deepgramModel")}, true},
      {provider::groq_whisper, QStringLiteral("Groq Whisper"), QStringLiteral("активен"), true,
       QStringLiteral("Очень быстрый Whisper через Groq API. Аудио уходит в Groq, используется ключ Groq из настроек."),
       {QStringLiteral("groqApiKey"), QStringLiteral("groqWhisperModel")}, true, {QStringLiteral("groqApiKey")},
       QStringLiteral("Чтобы выбрать Groq Whisper, сохраните ключ Groq на странице «Настройки».")},
      {provider::openai_whisper, QStringLiteral("OpenAI Whisper"), QStringLiteral("активен"), true,
       QStringLiteral("Whisper через OpenAI API. Аудио уходит в OpenAI, используется ключ OpenAI из настроек."),
       {QStringLiteral("openaiApiKey"), QStringLiteral("openaiWhisperModel")}, true, {QStringLiteral("openaiApiKey")},
       QStringLiteral("Чтобы выбрать OpenAI Whisper, сохраните ключ OpenAI на странице «Настройки».")},
      {provider::whisper_server, QStringLiteral("Whisper-сервер"), QStringLiteral("активен"), true,
       QStringLiteral("Ваш сервер Whisper с API в духе OpenAI (whisper.cpp, faster-whisper, vLLM). "
                      "Аудио уходит на адрес из настроек."),
       {QStringLiteral("whisperServerUrl"), QStringLiteral("whisperServerApiKey"), QStringLiteral("whisperServerModel")},
       true, {QStringLiteral("whisperServerUrl")},
       QStringLiteral("Чтобы выбрать Whisper-сервер, укажите его адрес на странице «Настройки», "
                      "например http://gpu-box:8080/v1.")},
      {provider::sonix, QStringLiteral("Sonix"), QStringLiteral("активен"), true,
       QStringLiteral("Платный API с удобной транскрибацией и разметкой говорящих. Язык записи задаётся в настройках."),
       {QStringLiteral("sonixApiKey"), QStringLiteral("sonixLanguage")}, true, {QStringLiteral("sonixApiKey")},
       QStringLiteral("Чтобы выбрать Sonix, сохраните ключ Sonix на странице «Настройки».")},
      {provider::assemblyai, QStringLiteral("AssemblyAI"), QStringLiteral("активен"), true,
       QStringLiteral("Качественная транскрибация с говорящими и определением языка. Аудио уходит в AssemblyAI."),
       {QStringLiteral("assemblyaiApiKey"), QStringLiteral("assemblyaiModel")}, true, {QStringLiteral("assemblyaiApiKey")},
       QStringLiteral("Чтобы выбрать AssemblyAI, сохраните ключ AssemblyAI на странице «Настройки».")},
      {provider::elevenlabs, QStringLiteral("ElevenLabs Scribe"), QStringLiteral("активен"), true,
       QStringLiteral("Сильное распознавание речи для сложного аудио, с говорящими. Аудио уходит в ElevenLabs."),
       {QStringLiteral("elevenlabsApiKey"), QStringLiteral("elevenlabsModel")}, true, {QStringLiteral("elevenlabsApiKey")},
       QStringLiteral("Чтобы выбрать ElevenLabs Scribe, сохраните ключ ElevenLabs на странице «Настройки».")},
      {provider::gladia, QStringLiteral("Gladia"), QStringLiteral("активен"), true,
       QStringLiteral("API для длинных записей, диаризации и мультиязычных файлов. Аудио уходит в Gladia."),
       {QStringLiteral("gladiaApiKey")}, true, {QStringLiteral("gladiaApiKey")},
       QStringLiteral("Чтобы выбрать Gladia, сохраните ключ Gladia на странице «Настройки».")},
      {provider::speechmatics, QStringLiteral("Speechmatics"), QStringLiteral("активен"), true,
       QStringLiteral("Хороший вариант для разных языков, включая русский, с говорящими. Аудио уходит в Speechmatics."),
       {QStringLiteral("speechmaticsApiKey"), QStringLiteral("speechmaticsModel")}, true, {QStringLiteral("speechmaticsApiKey")},
       QStringLiteral("Чтобы выбрать Speechmatics, сохраните ключ Speechmatics на странице «Настройки».")},
  };
  return all;
}

const ProviderInfo* find_provider(const QString& id) {
  for (const ProviderInfo& info : providers()) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

bool provider_configured(const ProviderInfo& info, const std::function<QString(const QString& key)>& value_of) {
  for (const QString& key : info.required) {
    if (value_of(key).trimmed().isEmpty()) return false;
  }
  return true;
}

QStringList active_provider_ids() {
  QStringList ids;
  for (const ProviderInfo& info : providers()) {
    if (info.active) ids << info.id;
  }
  return ids;
}

}  // namespace glasopis
