// ElevenLabs Scribe: one multipart POST that answers with the whole transcript once it is done.
#include "core/text.h"
#include "engines/cloud_engines.h"
#include "engines/provider_entry.h"
#include "engines/vocabulary.h"

namespace glasopis {

namespace {

const QString kElevenLabs = QStringLiteral("elevenlabs");

using Json = nlohmann::ordered_json;

// The request stays open while Scribe transcribes: an hour-long recording takes minutes.
constexpr int kAnswerWaitSeconds = 3600;
// ElevenLabs' API reference names scribe_v2 as the model of /v1/speech-to-text; scribe_v1 was
// announced for removal on 2026-07-09 (ElevenLabs changelog, 2026-06-08).
const QString kCurrentModel = QStringLiteral("scribe_v2");
const QString kRetiredModel = QStringLiteral("scribe_v1");

void _take_word(const Json& item, ReplyWords& into) {
  // Spaces between words and sounds such as (смех) are no words of the speech.
  if (json_string(item, "type") != QLatin1String("word")) return;
  const std::optional<int> speaker = into.speakers(json_string(item, "speaker_id"));
  if (auto word = timed_word(item, "text", "start", "end", 1.0, std::nullopt, speaker)) {
    into.result.words.push_back(std::move(*word));
  }
}

// `taken`: the reply's "words", read as the reply came.
TranscriptionResult _result(const Json& reply, ReplyWords&& taken, const CloudService& service) {
  const auto words = reply.is_object() ? reply.find("words") : reply.end();
  if (!reply.is_object() || !reply.contains("text") || words == reply.end() || !words->is_array()) {
    service.fail(QStringLiteral("ответ без транскрибации."));
  }
  TranscriptionResult result = std::move(taken.result);
  result.transcript = trim_unicode(json_string(reply, "text"));
  result.language = iso_language_code(json_string(reply, "language_code"));
  result.language_probability = json_number(reply, "language_probability");
  return result;
}

}  // namespace

TranscriptionResult transcribe_elevenlabs(const QString& audio_path, const LocalSettings& settings,
                                          const CloudRun& run) {
  const QString key = cloud_api_key(kElevenLabs, settings.elevenlabs_api_key);
  CloudService service(QStringLiteral("ElevenLabs Scribe"),
                       cloud_api_root("ELEVENLABS_API_URL", QStringLiteral("https://api.elevenlabs.io")), key,
                       {{QStringLiteral("xi-api-key"), key}}, run);
  return service.run([&] {
    const QString model =
        trim_unicode(settings.elevenlabs_model).isEmpty() ? kCurrentModel : trim_unicode(settings.elevenlabs_model);
    std::vector<MultipartField> fields{CloudService::audio_field(QStringLiteral("file"), audio_path),
                                       {QStringLiteral("model_id"), model.toUtf8()},
                                       {QStringLiteral("diarize"), "true"},
                                       {QStringLiteral("timestamps_granularity"), "word"}};
    for (const QString& term : elevenlabs_keyterms(run.terms, model))
      fields.push_back({QStringLiteral("keyterms"), term.toUtf8()});
    service.report(QStringLiteral("отправляю запись и жду распознавания"));
    try {
      ReplyWords taken;
      const StreamedReply words = stream_words(taken, {{{"words"}, _take_word}});
      const Json reply =
          service.post_multipart(QStringLiteral("/v1/speech-to-text"), fields, kAnswerWaitSeconds, &words);
      return _result(reply, std::move(taken), service);
    } catch (const ServiceStatusError& e) {
      // A setting saved while scribe_v1 was the default keeps it; once the service refuses that
      // model the user is told what to change rather than left with a bare 4xx.
      const bool refused = e.status() == 400 || e.status() == 404 || e.status() == 410 || e.status() == 422;
      if (!refused || model != kRetiredModel) throw;
      throw EngineError(
          e.message() +
          QStringLiteral(" Модель %1 ElevenLabs больше не принимает: укажите %2 в поле «Модель ElevenLabs Scribe» "
                         "в настройках (или оставьте его пустым).")
              .arg(kRetiredModel, kCurrentModel));
    }
  });
}

ProviderEntry elevenlabs_provider() {
  return cloud_provider(
      {
          .id = kElevenLabs,
          .name = QStringLiteral("ElevenLabs Scribe"),
          .state = QStringLiteral("активен"),
          .active = true,
          .description =
              QStringLiteral("Сильное распознавание речи для сложного аудио, с говорящими. Аудио уходит в ElevenLabs."),
          .settings = {QStringLiteral("elevenlabsApiKey"), QStringLiteral("elevenlabsModel")},
          .remote = true,
          .required = {QStringLiteral("elevenlabsApiKey")},
          .setup_hint =
              QStringLiteral("Чтобы выбрать ElevenLabs Scribe, сохраните ключ ElevenLabs на странице «Настройки»."),
          // ElevenLabs: files up to 3 GB and 10 hours (API reference of /v1/speech-to-text).
          .limits = {2900 * kMegabyte, 10 * 3600.0 - 60},
          .separates_speakers = true,
      },
      transcribe_elevenlabs);
}

}  // namespace glasopis
