// Speechmatics: one multipart POST creates the job with the recording and its configuration; the
// job is polled by id, and the transcript fetched as json-v2.
#include <QRegularExpression>

#include "core/text.h"
#include "engines/cloud_engines.h"
#include "engines/provider_entry.h"
#include "engines/vocabulary.h"

namespace glasopis {

namespace {

const QString kSpeechmatics = QStringLiteral("speechmatics");

using Json = nlohmann::ordered_json;

// The statuses of a job, as Speechmatics' batch API reference names them: running, done,
// rejected, deleted, expired.
CloudJobState _state(const Json& reply) {
  const Json job = reply.is_object() && reply.contains("job") ? reply["job"] : Json::object();
  const QString status = json_string(job, "status");
  if (status == QLatin1String("done")) return {CloudJobState::Kind::done, {}, {}};
  if (status == QLatin1String("rejected") || status == QLatin1String("deleted") || status == QLatin1String("expired")) {
    // The reasons come as a list of {timestamp, message}; the last one is the latest.
    QString reason;
    if (const auto errors = job.find("errors"); errors != job.end() && errors->is_array() && !errors->empty()) {
      reason = json_string(errors->back(), "message");
    }
    return {CloudJobState::Kind::failed, {}, reason.isEmpty() ? status : reason};
  }
  if (status == QLatin1String("running")) return {CloudJobState::Kind::waiting, QStringLiteral("распознает"), {}};
  return {CloudJobState::Kind::unknown, status, {}};
}

// The languages of the setting ("ru, en"), as codes; the service's own list when it is empty.
QStringList _expected_languages(const LocalSettings& settings) {
  QStringList codes;
  for (const QString& part :
       settings.speechmatics_languages.split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts)) {
    const QString code = part.trimmed().toLower();
    if (!code.isEmpty() && !codes.contains(code)) codes << code;
  }
  return codes;
}

// The results of a reply, read one by one as it comes.
struct Results {
  ReplyWords words;
  QString waiting_mark;  // punctuation that belongs to the word after it
  QString language;
};

void _take_result(const Json& item, Results& into) {
  TranscriptionResult& result = into.words.result;
  const QString type = json_string(item, "type");
  const auto alternatives = item.find("alternatives");
  if (alternatives == item.end() || !alternatives->is_array() || alternatives->empty()) return;
  const Json& best = alternatives->front();
  const QString content = json_string(best, "content");
  if (type == QLatin1String("punctuation")) {
    if (json_string(item, "attaches_to") == QLatin1String("next") || result.words.empty()) {
      into.waiting_mark += content;
    } else {
      Json& previous = result.words.back();
      previous["punctuated_word"] = previous["punctuated_word"].get<std::string>() + to_utf8(content);
    }
    return;
  }
  if (type != QLatin1String("word")) return;
  const std::optional<double> start = json_number(item, "start_time");
  const std::optional<double> end = json_number(item, "end_time");
  if (!start || !end || trim_unicode(content).isEmpty()) return;
  if (into.language.isEmpty()) into.language = json_string(best, "language");
  // "UU" is the speaker Speechmatics could not tell: no one of the lecture's speakers.
  const QString label = json_string(best, "speaker");
  const std::optional<int> speaker = label == QLatin1String("UU") ? std::nullopt : into.words.speakers(label);
  result.words.push_back(
      cloud_word(into.waiting_mark + content, *start, *end, json_number(best, "confidence"), speaker));
  into.waiting_mark.clear();
}

// `taken`: the reply's results, read as the reply came.
TranscriptionResult _result(const Json& reply, Results&& taken, const CloudService& service) {
  const auto results = reply.is_object() ? reply.find("results") : reply.end();
  if (!reply.is_object() || results == reply.end() || !results->is_array()) {
    service.fail(QStringLiteral("ответ без транскрибации."));
  }
  TranscriptionResult result = std::move(taken.words.result);
  QString language = taken.language;
  result.transcript = text_of_words(result.words);
  // Words carry the language found; without them the metadata names the one asked for.
  if (language.isEmpty() && reply.contains("metadata")) {
    const Json& metadata = reply["metadata"];
    if (metadata.is_object() && metadata.contains("transcription_config")) {
      language = json_string(metadata["transcription_config"], "language");
    }
  }
  if (language != QLatin1String("auto")) result.language = iso_language_code(language);
  return result;
}

}  // namespace

TranscriptionResult transcribe_speechmatics(const QString& audio_path, const LocalSettings& settings,
                                            const CloudRun& run) {
  const QString key = cloud_api_key(kSpeechmatics, settings.speechmatics_api_key);
  CloudService service(QStringLiteral("Speechmatics"),
                       cloud_api_root("SPEECHMATICS_API_URL", QStringLiteral("https://asr.api.speechmatics.com")), key,
                       {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + key}}, run);
  return service.run([&] {
    Json transcription = {{"language", "auto"}, {"diarization", "speaker"}};
    const QString model = trim_unicode(settings.speechmatics_model);
    if (!model.isEmpty()) transcription["operating_point"] = to_utf8(model);
    if (Json vocab = speechmatics_additional_vocab(run.terms); !vocab.empty())
      transcription["additional_vocab"] = std::move(vocab);
    // Identification among the languages the user expects; a short recording it is unsure of is
    // transcribed anyway instead of rejected (docs.speechmatics.com, batch language identification).
    Json expected = Json::array();
    for (const QString& language : _expected_languages(settings)) expected.push_back(to_utf8(language));
    Json identification = {{"low_confidence_action", "allow"}};
    if (!expected.empty()) identification["expected_languages"] = std::move(expected);
    const Json config = {{"type", "transcription"},
                         {"transcription_config", transcription},
                         {"language_identification_config", identification}};
    service.report(QStringLiteral("загружаю запись"));
    const Json created = service.post_multipart(
        QStringLiteral("/v2/jobs"), {CloudService::audio_field(QStringLiteral("data_file"), audio_path),
                                     {QStringLiteral("config"), QByteArray::fromStdString(config.dump()), {}, {}}});
    const QString id = json_string(created, "id");
    if (id.isEmpty()) service.fail(QStringLiteral("ответ без номера задания."));
    const QString path = QStringLiteral("/v2/jobs/") + CloudService::path_part(id);
    // A running job is deleted only when forced.
    service.delete_when_abandoned(path + QStringLiteral("?force=true"));
    service.poll(path, _state);
    Results taken;
    StreamedReply results;
    results.arrays.push_back({{"results"}, [&taken](Json&& item) { _take_result(item, taken); }});
    results.restart = [&taken] { taken = Results(); };
    const Json reply = service.get_json(path + QStringLiteral("/transcript?format=json-v2"), &results);
    return _result(reply, std::move(taken), service);
  });
}

ProviderEntry speechmatics_provider() {
  return cloud_provider(
      {
          .id = kSpeechmatics,
          .name = QStringLiteral("Speechmatics"),
          .state = QStringLiteral("активен"),
          .active = true,
          .description = QStringLiteral(
              "Хороший вариант для разных языков, включая русский, с говорящими. Аудио уходит в Speechmatics."),
          .settings = {QStringLiteral("speechmaticsApiKey"), QStringLiteral("speechmaticsModel")},
          .remote = true,
          .required = {QStringLiteral("speechmaticsApiKey")},
          .setup_hint =
              QStringLiteral("Чтобы выбрать Speechmatics, сохраните ключ Speechmatics на странице «Настройки»."),
          // Speechmatics: 1 GB sent with the job (batch limits).
          .limits = {.max_bytes = 950 * kMegabyte},
          .separates_speakers = true,
      },
      transcribe_speechmatics);
}

}  // namespace glasopis
