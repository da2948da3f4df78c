// Gladia: the recording goes to /v2/upload, a pre-recorded job is created from the address that
// gives back, and polled by its id until it is done.
#include "core/text.h"
#include "engines/cloud_engines.h"
#include "engines/provider_entry.h"
#include "engines/vocabulary.h"

namespace glasopis {

namespace {

const QString kGladia = QStringLiteral("gladia");

using Json = nlohmann::ordered_json;

// The statuses of a pre-recorded job, as Gladia's API reference names them: queued, processing,
// done, error.
CloudJobState _state(const Json& reply) {
  const QString status = json_string(reply, "status");
  if (status == QLatin1String("done")) return {CloudJobState::Kind::done, {}, {}};
  if (status == QLatin1String("error")) {
    QString reason = json_string(reply, "error");
    if (reason.isEmpty()) {
      if (const std::optional<double> code = json_number(reply, "error_code")) {
        reason = QStringLiteral("код %1").arg(static_cast<int>(*code));
      }
    }
    return {CloudJobState::Kind::failed, {}, reason};
  }
  if (status == QLatin1String("queued")) return {CloudJobState::Kind::waiting, QStringLiteral("в очереди"), {}};
  if (status == QLatin1String("processing")) return {CloudJobState::Kind::waiting, QStringLiteral("распознает"), {}};
  return {CloudJobState::Kind::unknown, status, {}};
}

// Gladia gives an utterance's speaker beside its words, in whichever order: the words are taken
// as they come and get their speaker when the utterance ends.
void _take_word(const Json& item, ReplyWords& into) {
  if (auto word = timed_word(item, "word", "start", "end", 1.0, json_number(item, "confidence"), std::nullopt)) {
    into.result.words.push_back(std::move(*word));
  }
}

void _end_utterance(const Json& utterance, ReplyWords& into) {
  // Speakers come as numbers; numbered again here all the same, in order of first appearance.
  if (const std::optional<double> number = json_number(utterance, "speaker")) {
    if (const std::optional<int> speaker = into.speakers(QString::number(static_cast<long long>(*number)))) {
      for (size_t i = into.unit_start; i < into.result.words.size(); ++i) into.result.words[i]["speaker"] = *speaker;
    }
  }
  into.unit_start = into.result.words.size();
}

// `taken`: the reply's utterances, read as the reply came.
TranscriptionResult _result(const Json& reply, ReplyWords&& taken, const CloudService& service) {
  const Json* transcription = nullptr;
  if (const auto result = reply.find("result"); result != reply.end() && result->is_object()) {
    if (const auto t = result->find("transcription"); t != result->end() && t->is_object()) transcription = &*t;
  }
  const auto utterances = transcription ? transcription->find("utterances") : reply.end();
  if (!transcription || utterances == transcription->end() || !utterances->is_array()) {
    service.fail(QStringLiteral("ответ без транскрибации."));
  }
  TranscriptionResult result = std::move(taken.result);
  result.transcript = trim_unicode(json_string(*transcription, "full_transcript"));
  if (result.transcript.isEmpty()) result.transcript = text_of_words(result.words);
  if (const auto languages = transcription->find("languages"); languages != transcription->end() &&
                                                               languages->is_array() && !languages->empty() &&
                                                               languages->front().is_string()) {
    result.language = iso_language_code(from_utf8(languages->front().get<std::string>()));
  }
  return result;
}

}  // namespace

TranscriptionResult transcribe_gladia(const QString& audio_path, const LocalSettings& settings, const CloudRun& run) {
  const QString key = cloud_api_key(kGladia, settings.gladia_api_key);
  CloudService service(QStringLiteral("Gladia"),
                       cloud_api_root("GLADIA_API_URL", QStringLiteral("https://api.gladia.io")), key,
                       {{QStringLiteral("x-gladia-key"), key}}, run);
  return service.run([&] {
    service.report(QStringLiteral("загружаю запись"));
    const Json uploaded = service.post_multipart(QStringLiteral("/v2/upload"),
                                                 {CloudService::audio_field(QStringLiteral("audio"), audio_path)});
    const QString audio_url = json_string(uploaded, "audio_url");
    if (audio_url.isEmpty()) service.fail(QStringLiteral("ответ на загрузку без адреса записи."));
    // "detect_language" is gone from the current request schema: an empty list of languages is
    // detection, once for the whole file (code switching off: a lecture keeps its language).
    Json request = {{"audio_url", to_utf8(audio_url)},
                    {"diarization", true},
                    {"language_config", {{"languages", Json::array()}, {"code_switching", false}}}};
    if (Json vocabulary = gladia_custom_vocabulary(run.terms); !vocabulary.is_null()) {
      request["custom_vocabulary"] = true;
      request["custom_vocabulary_config"] = std::move(vocabulary);
    }
    const QString id = json_string(service.post_json(QStringLiteral("/v2/pre-recorded"), request), "id");
    if (id.isEmpty()) service.fail(QStringLiteral("ответ без номера задания."));
    const QString path = QStringLiteral("/v2/pre-recorded/") + CloudService::path_part(id);
    service.delete_when_abandoned(path);
    ReplyWords taken;
    const StreamedReply utterances =
        stream_words(taken, {{{"result", "transcription", "utterances", "words"}, _take_word},
                             {{"result", "transcription", "utterances"}, _end_utterance}});
    const Json reply = service.poll(path, _state, &utterances);
    return _result(reply, std::move(taken), service);
  });
}

ProviderEntry gladia_provider() {
  return cloud_provider(
      {
          .id = kGladia,
          .name = QStringLiteral("Gladia"),
          .state = QStringLiteral("активен"),
          .active = true,
          .description =
              QStringLiteral("API для длинных записей, диаризации и мультиязычных файлов. Аудио уходит в Gladia."),
          .settings = {QStringLiteral("gladiaApiKey")},
          .remote = true,
          .required = {QStringLiteral("gladiaApiKey")},
          .setup_hint = QStringLiteral("Чтобы выбрать Gladia, сохраните ключ Gladia на странице «Настройки»."),
          // Gladia: 1000 MB and 135 minutes (pre-recorded limits).
          .limits = {950 * kMegabyte, 135 * 60.0 - 60},
          .separates_speakers = true,
      },
      transcribe_gladia);
}

}  // namespace glasopis
