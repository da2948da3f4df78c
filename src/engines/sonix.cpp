// Sonix: the recording is posted as new media with its language (Sonix does not find it itself),
// the media polled by id until it is completed, and its transcript fetched as JSON.
#include <QFileInfo>

#include "core/text.h"
#include "engines/cloud_engines.h"
#include "engines/provider_entry.h"
#include "engines/vocabulary.h"

namespace glasopis {

namespace {

const QString kSonix = QStringLiteral("sonix");

using Json = nlohmann::ordered_json;

// The statuses of a media file, as Sonix's API documentation (sonix.ai/docs/api) names them:
// preparing, transcribing, completed, failed, blocked, and duplicate (the same file was uploaded
// before: "duplicate_media_id" names it).
CloudJobState _state(const Json& reply) {
  const QString status = json_string(reply, "status");
  if (status == QLatin1String("completed") || status == QLatin1String("duplicate"))
    return {CloudJobState::Kind::done, {}, {}};
  if (status == QLatin1String("failed") || status == QLatin1String("blocked")) {
    const QString reason = json_string(reply, "error_message");
    return {CloudJobState::Kind::failed, {}, reason.isEmpty() ? status : reason};
  }
  if (status == QLatin1String("transcribing")) return {CloudJobState::Kind::waiting, QStringLiteral("распознает"), {}};
  if (status == QLatin1String("preparing")) return {CloudJobState::Kind::waiting, QStringLiteral("готовит запись"), {}};
  return {CloudJobState::Kind::unknown, status, {}};
}

// A block of the transcript is one speaker's words; its speaker may come before or after them,
// so the words get it when the block ends.
void _take_word(const Json& item, ReplyWords& into) {
  if (auto word = timed_word(item, "text", "start_time", "end_time", 1.0, std::nullopt, std::nullopt)) {
    into.result.words.push_back(std::move(*word));
  }
}

void _end_block(const Json& block, ReplyWords& into) {
  if (const std::optional<int> speaker = into.speakers(json_string(block, "speaker"))) {
    for (size_t i = into.unit_start; i < into.result.words.size(); ++i) into.result.words[i]["speaker"] = *speaker;
  }
  into.unit_start = into.result.words.size();
}

// `taken`: the reply's blocks, read as the reply came.
TranscriptionResult _result(const Json& reply, ReplyWords&& taken, const CloudService& service) {
  const auto blocks = reply.is_object() ? reply.find("transcript") : reply.end();
  if (!reply.is_object() || blocks == reply.end() || !blocks->is_array())
    service.fail(QStringLiteral("ответ без транскрибации."));
  TranscriptionResult result = std::move(taken.result);
  result.transcript = text_of_words(result.words);
  return result;
}

}  // namespace

TranscriptionResult transcribe_sonix(const QString& audio_path, const LocalSettings& settings, const CloudRun& run) {
  const QString key = cloud_api_key(kSonix, settings.sonix_api_key);
  CloudService service(QStringLiteral("Sonix"), cloud_api_root("SONIX_API_URL", QStringLiteral("https://api.sonix.ai")),
                       key, {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + key}}, run);
  const QString language =
      trim_unicode(settings.sonix_language).isEmpty() ? QStringLiteral("ru") : trim_unicode(settings.sonix_language);
  return service.run([&] {
    service.report(QStringLiteral("загружаю запись"));
    std::vector<MultipartField> fields{CloudService::audio_field(QStringLiteral("file"), audio_path),
                                       {QStringLiteral("language"), language.toUtf8(), {}, {}},
                                       {QStringLiteral("name"), QFileInfo(audio_path).fileName().toUtf8(), {}, {}}};
    if (const QString keywords = sonix_keywords(run.terms); !keywords.isEmpty())
      fields.push_back({QStringLiteral("keywords"), keywords.toUtf8(), {}, {}});
    const Json created = service.post_multipart(QStringLiteral("/v1/media"), fields);
    const QString id = json_string(created, "id");
    if (id.isEmpty()) service.fail(QStringLiteral("ответ без номера задания."));
    QString path = QStringLiteral("/v1/media/") + CloudService::path_part(id);
    service.delete_when_abandoned(path);
    const Json finished = service.poll(path, _state);
    if (json_string(finished, "status") == QLatin1String("duplicate")) {
      // Sonix answers a second upload of the same file with the first one's id: its transcript
      // is this one's. The earlier media is the user's own, so a stop from here on deletes nothing.
      const QString earlier = json_string(finished, "duplicate_media_id");
      if (earlier.isEmpty()) {
        service.fail(
            QStringLiteral("эту запись уже загружали в Sonix раньше, но сервис не назвал прежнюю. "
                           "Удалите её в Sonix или отправьте запись другим сервисом."));
      }
      service.report(QStringLiteral("эту запись уже загружали раньше, беру прежнюю транскрибацию"));
      path = QStringLiteral("/v1/media/") + CloudService::path_part(earlier);
      service.delete_when_abandoned(QString());
      service.poll(path, [](const Json& reply) {
        // A duplicate of a duplicate would go round in circles.
        if (json_string(reply, "status") == QLatin1String("duplicate")) {
          return CloudJobState{CloudJobState::Kind::unknown, QStringLiteral("duplicate"), {}};
        }
        return _state(reply);
      });
    }
    ReplyWords taken;
    const StreamedReply blocks =
        stream_words(taken, {{{"transcript", "words"}, _take_word}, {{"transcript"}, _end_block}});
    const Json reply = service.get_json(path + QStringLiteral("/transcript.json"), &blocks);
    TranscriptionResult result = _result(reply, std::move(taken), service);
    result.language = iso_language_code(language);
    return result;
  });
}

ProviderEntry sonix_provider() {
  return cloud_provider(
      {
          .id = kSonix,
          .name = QStringLiteral("Sonix"),
          .state = QStringLiteral("активен"),
          .active = true,
          .description = QStringLiteral(
              "Платный API с удобной транскрибацией и разметкой говорящих. Язык записи задаётся в настройках."),
          .settings = {QStringLiteral("sonixApiKey"), QStringLiteral("sonixLanguage")},
          .remote = true,
          .required = {QStringLiteral("sonixApiKey")},
          .setup_hint = QStringLiteral("Чтобы выбрать Sonix, сохраните ключ Sonix на странице «Настройки»."),
          // Sonix: 100 MB in a multipart upload (API documentation, "Upload media").
          .limits = {.max_bytes = 95 * kMegabyte},
          .separates_speakers = true,
      },
      transcribe_sonix);
}

}  // namespace glasopis
