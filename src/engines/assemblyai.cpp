// AssemblyAI: the bytes go to /v2/upload, a transcript is created from the address that gives
// back, and polled by its id until it is completed.
#include "core/text.h"
#include "engines/cloud_engines.h"
#include "engines/provider_entry.h"
#include "engines/vocabulary.h"

namespace glasopis {

namespace {

const QString kAssemblyAi = QStringLiteral("assemblyai");

using Json = nlohmann::ordered_json;

// The statuses of a transcript, as AssemblyAI's API reference names them: queued, processing,
// completed, error.
CloudJobState _state(const Json& reply) {
  const QString status = json_string(reply, "status");
  if (status == QLatin1String("completed")) return {CloudJobState::Kind::done, {}, {}};
  if (status == QLatin1String("error")) return {CloudJobState::Kind::failed, {}, json_string(reply, "error")};
  if (status == QLatin1String("queued")) return {CloudJobState::Kind::waiting, QStringLiteral("в очереди"), {}};
  if (status == QLatin1String("processing")) return {CloudJobState::Kind::waiting, QStringLiteral("распознает"), {}};
  return {CloudJobState::Kind::unknown, status, {}};
}

void _take_word(const Json& item, ReplyWords& into) {
  // Times in milliseconds.
  const std::optional<int> speaker = into.speakers(json_string(item, "speaker"));
  if (auto word = timed_word(item, "text", "start", "end", 0.001, json_number(item, "confidence"), speaker)) {
    into.result.words.push_back(std::move(*word));
  }
}

// `taken`: the reply's "words", read as the reply came.
TranscriptionResult _result(const Json& reply, ReplyWords&& taken, const CloudService& service) {
  const auto words = reply.find("words");
  if (words == reply.end() || !words->is_array()) service.fail(QStringLiteral("ответ без транскрибации."));
  TranscriptionResult result = std::move(taken.result);
  result.transcript = trim_unicode(json_string(reply, "text"));
  if (result.transcript.isEmpty()) result.transcript = text_of_words(result.words);
  result.language = iso_language_code(json_string(reply, "language_code"));
  result.language_probability = json_number(reply, "language_confidence");
  result.audio_seconds = json_number(reply, "audio_duration");
  return result;
}

}  // namespace

TranscriptionResult transcribe_assemblyai(const QString& audio_path, const LocalSettings& settings,
                                          const CloudRun& run) {
  const QString key = cloud_api_key(kAssemblyAi, settings.assemblyai_api_key);
  CloudService service(QStringLiteral("AssemblyAI"),
                       cloud_api_root("ASSEMBLYAI_API_URL", QStringLiteral("https://api.assemblyai.com")), key,
                       {{QStringLiteral("authorization"), key}}, run);
  return service.run([&] {
    service.report(QStringLiteral("загружаю запись"));
    const Json uploaded = service.post_bytes(QStringLiteral("/v2/upload"), read_audio_file(audio_path),
                                             QStringLiteral("application/octet-stream"));
    const QString audio_url = json_string(uploaded, "upload_url");
    if (audio_url.isEmpty()) service.fail(QStringLiteral("ответ на загрузку без адреса записи."));

    Json request = {{"audio_url", to_utf8(audio_url)}, {"speaker_labels", true}, {"language_detection", true}};
    // The singular "speech_model" is deprecated: the current API takes a list in priority order
    // ("universal-3-pro, universal-2"), so the setting may name several, separated by commas.
    Json models = Json::array();
    for (const QString& model : settings.assemblyai_model.split(u',')) {
      if (!trim_unicode(model).isEmpty()) models.push_back(to_utf8(trim_unicode(model)));
    }
    if (!models.empty()) request["speech_models"] = std::move(models);
    if (Json keyterms = assemblyai_keyterms(run.terms); !keyterms.empty())
      request["keyterms_prompt"] = std::move(keyterms);
    const QString id = json_string(service.post_json(QStringLiteral("/v2/transcript"), request), "id");
    if (id.isEmpty()) service.fail(QStringLiteral("ответ без номера задания."));
    const QString path = QStringLiteral("/v2/transcript/") + CloudService::path_part(id);
    service.delete_when_abandoned(path);
    ReplyWords taken;
    const StreamedReply words = stream_words(taken, {{{"words"}, _take_word}});
    const Json reply = service.poll(path, _state, &words);
    return _result(reply, std::move(taken), service);
  });
}

ProviderEntry assemblyai_provider() {
  return cloud_provider(
      {
          .id = kAssemblyAi,
          .name = QStringLiteral("AssemblyAI"),
          .state = QStringLiteral("активен"),
          .active = true,
          .description = QStringLiteral(
              "Качественная транскрибация с говорящими и определением языка. Аудио уходит в AssemblyAI."),
          .settings = {QStringLiteral("assemblyaiApiKey"), QStringLiteral("assemblyaiModel")},
          .remote = true,
          .required = {QStringLiteral("assemblyaiApiKey")},
          .setup_hint = QStringLiteral("Чтобы выбрать AssemblyAI, сохраните ключ AssemblyAI на странице «Настройки»."),
          // AssemblyAI: an upload up to 2.2 GB, 10 hours of audio (FAQ "limits on file size or duration").
          .limits = {2100 * kMegabyte, 10 * 3600.0 - 60},
          .separates_speakers = true,
      },
      transcribe_assemblyai);
}

}  // namespace glasopis
