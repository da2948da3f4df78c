// ElevenLabs Scribe: one multipart POST that answers with the whole transcript once it is done.
#include "core/providers.h"
#include "core/text.h"
#include "engines/cloud_engines.h"

namespace glasopis {

namespace {

using Json = nlohmann::ordered_json;

// The request stays open while Scribe transcribes: an hour-long recording takes minutes.
constexpr int kAnswerWaitSeconds = 3600;

TranscriptionResult _result(const Json& reply, const CloudService& service) {
  const auto words = reply.is_object() ? reply.find("words") : reply.end();
  if (!reply.is_object() || !reply.contains("text") || words == reply.end() || !words->is_array()) {
    service.fail(QStringLiteral("ответ без транскрибации."));
  }
  TranscriptionResult result;
  SpeakerNumbers speakers;
  for (const Json& item : *words) {
    // Spaces between words and sounds such as (смех) are no words of the speech.
    if (json_string(item, "type") != QLatin1String("word")) continue;
    const std::optional<int> speaker = speakers(json_string(item, "speaker_id"));
    if (auto word = timed_word(item, "text", "start", "end", 1.0, std::nullopt, speaker)) result.words.push_back(*word);
  }
  result.transcript = trim_unicode(json_string(reply, "text"));
  result.language = iso_language_code(json_string(reply, "language_code"));
  result.language_probability = json_number(reply, "language_probability");
  return result;
}

}  // namespace

TranscriptionResult transcribe_elevenlabs(const QString& audio_path, const LocalSettings& settings, const CloudRun& run) {
  const QString key = cloud_api_key(provider::elevenlabs, settings.elevenlabs_api_key);
  CloudService service(QStringLiteral("ElevenLabs Scribe"), cloud_api_root("ELEVENLABS_API_URL", QStringLiteral("https://api.elevenlabs.io")),
                       key, {{QStringLiteral("xi-api-key"), key}}, run);
  return service.run([&] {
    const QString model = trim_unicode(settings.elevenlabs_model);
    std::vector<MultipartField> fields{CloudService::audio_field(QStringLiteral("file"), audio_path),
                                       {QStringLiteral("model_id"), (model.isEmpty() ? QStringLiteral("scribe_v1") : model).toUtf8()},
                                       {QStringLiteral("diarize"), "true"},
                                       {QStringLiteral("timestamps_granularity"), "word"}};
    service.report(QStringLiteral("отправляю запись и жду распознавания"));
    return _result(service.post_multipart(QStringLiteral("/v1/speech-to-text"), fields, kAnswerWaitSeconds), service);
  });
}

}  // namespace glasopis
