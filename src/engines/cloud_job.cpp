#include "engines/cloud_job.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>
#include <limits>
#include <utility>

#include "core/display_format.h"
#include "core/errors.h"
#include "core/service_replies.h"
#include "core/text.h"
#include "engines/provider_entry.h"
#include "media/audio_split.h"

namespace glasopis {

namespace {

using Json = nlohmann::ordered_json;

// A clean-up after a stop must not hold the job for long.
constexpr int kDeleteTimeoutSeconds = 15;
// Status replies in a row that say nothing the client knows before the job is given up: a
// service that changed its replies must not keep a job waiting for hours.
constexpr int kUnknownRepliesAllowed = 5;

// A run given up on this side: the remote job is deleted before the failure goes on.
class AbandonedError : public EngineError {
 public:
  using EngineError::EngineError;
};

// ISO 639-3 (and 639-2/B) codes of the languages the services name that way, with their 639-1 codes.
const std::vector<std::pair<QStringView, QStringView>>& _three_letter_codes() {
  static const std::vector<std::pair<QStringView, QStringView>> codes = {
      {u"afr", u"af"}, {u"amh", u"am"}, {u"ara", u"ar"}, {u"hye", u"hy"}, {u"arm", u"hy"}, {u"asm", u"as"},
      {u"aze", u"az"}, {u"bak", u"ba"}, {u"bel", u"be"}, {u"ben", u"bn"}, {u"bos", u"bs"}, {u"bul", u"bg"},
      {u"mya", u"my"}, {u"bur", u"my"}, {u"cat", u"ca"}, {u"zho", u"zh"}, {u"chi", u"zh"}, {u"cmn", u"zh"},
      {u"yue", u"zh"}, {u"hrv", u"hr"}, {u"ces", u"cs"}, {u"cze", u"cs"}, {u"dan", u"da"}, {u"nld", u"nl"},
      {u"dut", u"nl"}, {u"eng", u"en"}, {u"est", u"et"}, {u"fil", u"tl"}, {u"tgl", u"tl"}, {u"fin", u"fi"},
      {u"fra", u"fr"}, {u"fre", u"fr"}, {u"glg", u"gl"}, {u"kat", u"ka"}, {u"geo", u"ka"}, {u"deu", u"de"},
      {u"ger", u"de"}, {u"ell", u"el"}, {u"gre", u"el"}, {u"guj", u"gu"}, {u"hau", u"ha"}, {u"heb", u"he"},
      {u"hin", u"hi"}, {u"hun", u"hu"}, {u"isl", u"is"}, {u"ice", u"is"}, {u"ind", u"id"}, {u"gle", u"ga"},
      {u"ita", u"it"}, {u"jpn", u"ja"}, {u"jav", u"jv"}, {u"kan", u"kn"}, {u"kaz", u"kk"}, {u"khm", u"km"},
      {u"kor", u"ko"}, {u"kir", u"ky"}, {u"lao", u"lo"}, {u"lav", u"lv"}, {u"lit", u"lt"}, {u"ltz", u"lb"},
      {u"mkd", u"mk"}, {u"mac", u"mk"}, {u"msa", u"ms"}, {u"may", u"ms"}, {u"mal", u"ml"}, {u"mlt", u"mt"},
      {u"mri", u"mi"}, {u"mao", u"mi"}, {u"mar", u"mr"}, {u"mon", u"mn"}, {u"nep", u"ne"}, {u"nor", u"no"},
      {u"nob", u"nb"}, {u"nno", u"nn"}, {u"oci", u"oc"}, {u"ori", u"or"}, {u"pus", u"ps"}, {u"fas", u"fa"},
      {u"per", u"fa"}, {u"pol", u"pl"}, {u"por", u"pt"}, {u"pan", u"pa"}, {u"ron", u"ro"}, {u"rum", u"ro"},
      {u"rus", u"ru"}, {u"srp", u"sr"}, {u"snd", u"sd"}, {u"sin", u"si"}, {u"slk", u"sk"}, {u"slo", u"sk"},
      {u"slv", u"sl"}, {u"som", u"so"}, {u"spa", u"es"}, {u"swa", u"sw"}, {u"swe", u"sv"}, {u"tgk", u"tg"},
      {u"tam", u"ta"}, {u"tat", u"tt"}, {u"tel", u"te"}, {u"tha", u"th"}, {u"tur", u"tr"}, {u"tuk", u"tk"},
      {u"ukr", u"uk"}, {u"urd", u"ur"}, {u"uig", u"ug"}, {u"uzb", u"uz"}, {u"vie", u"vi"}, {u"cym", u"cy"},
      {u"wel", u"cy"}, {u"wol", u"wo"}, {u"xho", u"xh"}, {u"yid", u"yi"}, {u"yor", u"yo"}, {u"zul", u"zu"},
      {u"eus", u"eu"}, {u"baq", u"eu"}, {u"bre", u"br"}, {u"fao", u"fo"}, {u"hat", u"ht"}, {u"lin", u"ln"},
      {u"san", u"sa"}, {u"sna", u"sn"}, {u"nya", u"ny"}, {u"ibo", u"ig"}, {u"ful", u"ff"}, {u"lug", u"lg"},
      {u"orm", u"om"}, {u"kin", u"rw"},
  };
  return codes;
}

}  // namespace

HttpResponse send_to_service(HttpClient& http, const HttpRequest& request, const QString& service,
                             const QString& secret, const Sleeper& sleep,
                             const std::function<void(const QString&)>& notice) {
  for (int attempt = 1;; ++attempt) {
    HttpResponse response;
    try {
      response = http.send(request);
    } catch (const HttpTransportError& e) {
      throw EngineError(QStringLiteral("%1: %2").arg(service, e.message()));
    } catch (const HttpBodyError& e) {
      throw EngineError(QStringLiteral("%1: %2").arg(service, e.message()));
    }
    if (response.status == 429 && attempt < kServiceAttempts) {
      const double wait = rate_limit_wait(response);
      if (wait > kLongestRateLimitWait) {
        throw EngineError(QStringLiteral("%1: превышен лимит запросов, сервис просит подождать %2 с. Попробуйте позже.")
                              .arg(service)
                              .arg(std::ceil(wait)));
      }
      if (notice) {
        notice(
            QStringLiteral("%1: превышен лимит запросов, жду %2 с и пробую снова.").arg(service).arg(std::ceil(wait)));
      }
      sleep(wait);
      continue;
    }
    if (!response.is_success()) {
      throw ServiceStatusError(response.status, service_status_message(response, service, secret));
    }
    return response;
  }
}

Json service_json(HttpResponse response, const QString& service, const StreamedReply* streamed) {
  Json reply = streamed ? parse_reply_json(response.body, *streamed) : parse_reply_json(response.body);
  // The text is not needed once it is read: a long transcript is not kept twice.
  response.body = QByteArray();
  if (reply.is_discarded()) throw EngineError(QStringLiteral("%1 прислал ответ не в формате JSON.").arg(service));
  return reply;
}

CloudService::CloudService(QString name, QString root, QString key, HttpHeaders key_headers, const CloudRun& run)
    : name_(std::move(name)),
      root_(std::move(root)),
      key_(std::move(key)),
      key_headers_(std::move(key_headers)),
      run_(run) {
  while (root_.endsWith(u'/')) root_.chop(1);
}

QString CloudService::url(const QString& path) const { return root_ + path; }

QString CloudService::path_part(const QString& id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); }

HttpResponse CloudService::_send(HttpRequest request) {
  throw_if_cancelled(&run_.cancel);
  for (const auto& header : key_headers_) request.headers.push_back(header);
  request.cancel = &run_.cancel;
  const Sleeper sleep = [this](double seconds) { _wait(seconds); };
  return send_to_service(run_.http, request, name_, key_, sleep, [this](const QString& notice) {
    if (!run_.progress) return;
    EngineProgress p;
    p.message = notice;
    run_.progress(p);
  });
}

void CloudService::_wait(double seconds) const {
  if (run_.timing.sleep) {
    run_.timing.sleep(seconds);
    throw_if_cancelled(&run_.cancel);
  } else {
    sleep_unless_cancelled(seconds, &run_.cancel);
  }
}

Json CloudService::get_json(const QString& path, const StreamedReply* streamed) {
  HttpRequest request;
  request.url = url(path);
  return service_json(_send(request), name_, streamed);
}

Json CloudService::post_json(const QString& path, const Json& body) {
  HttpRequest request;
  request.method = QStringLiteral("POST");
  request.url = url(path);
  request.headers.emplace_back(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  request.body = QByteArray::fromStdString(body.dump());
  return service_json(_send(request), name_, nullptr);
}

Json CloudService::post_multipart(const QString& path, const std::vector<MultipartField>& fields,
                                  int wait_timeout_seconds, const StreamedReply* streamed) {
  HttpRequest request;
  request.wait_timeout_seconds = wait_timeout_seconds;
  request.method = QStringLiteral("POST");
  request.url = url(path);
  set_multipart_body(request, fields);
  return service_json(_send(request), name_, streamed);
}

Json CloudService::post_bytes(const QString& path, const QByteArray& body, const QString& content_type) {
  HttpRequest request;
  request.method = QStringLiteral("POST");
  request.url = url(path);
  request.headers.emplace_back(QStringLiteral("Content-Type"), content_type);
  request.body = body;
  return service_json(_send(request), name_, nullptr);
}

Json CloudService::poll(const QString& path, const std::function<CloudJobState(const Json&)>& state,
                        const StreamedReply* streamed) {
  QString shown;
  double waited = 0;
  int unknown = 0;
  for (;;) {
    const Json reply = get_json(path, streamed);
    const CloudJobState now = state(reply);
    if (now.kind == CloudJobState::Kind::done) return reply;
    if (now.kind == CloudJobState::Kind::failed) {
      fail(now.reason.isEmpty() ? QStringLiteral("распознавание не удалось.")
                                : QStringLiteral("распознавание не удалось: %1").arg(now.reason));
    }
    if (now.kind == CloudJobState::Kind::unknown) {
      if (++unknown >= kUnknownRepliesAllowed) {
        const QString status = cp_left(trim_unicode(now.status), 80);
        throw AbandonedError(_without_secret(
            QStringLiteral("%1: сервис %2 раз подряд ответил о задании непонятно (%3); ждать дальше бессмысленно. "
                           "Задание на сервисе удалено.")
                .arg(name_)
                .arg(unknown)
                .arg(status.isEmpty() ? QStringLiteral("без состояния") : QStringLiteral("состояние «%1»").arg(status)),
            key_));
      }
    } else {
      unknown = 0;
      if (!now.status.isEmpty() && now.status != shown) {
        shown = now.status;
        report(now.status);
      }
    }
    // The limit counts the waits between polls: the requests themselves take moments.
    if (waited >= run_.timing.time_limit_seconds) {
      throw AbandonedError(QStringLiteral("%1 не закончил распознавание за %2 ч. Задание на сервисе удалено.")
                               .arg(name_)
                               .arg(run_.timing.time_limit_seconds / 3600.0));
    }
    _wait(run_.timing.poll_seconds);
    waited += run_.timing.poll_seconds;
  }
}

TranscriptionResult CloudService::run(const std::function<TranscriptionResult()>& body) {
  const auto forget_remote_job = [this] {
    if (abandon_path_.isEmpty()) return;
    HttpRequest request;
    request.method = QStringLiteral("DELETE");
    request.url = url(abandon_path_);
    request.headers = key_headers_;
    request.wait_timeout_seconds = kDeleteTimeoutSeconds;
    request.connect_timeout_seconds = kDeleteTimeoutSeconds;
    // Its own flag, never set: the run's flag is what stopped it.
    static const CancelFlag never{false};
    request.cancel = &never;
    try {
      run_.http.send(request);
    } catch (const std::exception&) {
      // The service deletes what it keeps after a while anyway.
    }
  };
  try {
    return body();
  } catch (const CancelledError&) {
    forget_remote_job();
    throw;
  } catch (const AbandonedError&) {
    forget_remote_job();
    throw;
  }
}

MultipartField CloudService::audio_field(const QString& field, const QString& audio_path) {
  return MultipartField{field, read_audio_file(audio_path), QFileInfo(audio_path).fileName(),
                        QStringLiteral("audio/mpeg")};
}

void CloudService::report(const QString& text) const {
  if (!run_.progress) return;
  EngineProgress p;
  p.message = QStringLiteral("%1: %2").arg(name_, text);
  run_.progress(p);
}

void CloudService::fail(const QString& text) const {
  throw EngineError(_without_secret(QStringLiteral("%1: %2").arg(name_, text), key_));
}

TranscriptionResult transcribe_within_limits(const QString& audio_path, const CloudLimits& limits,
                                             const QString& service, ProcessRunner& runner,
                                             const EngineProgressCallback& progress,
                                             const TranscribePiece& transcribe_piece) {
  const qint64 size = QFileInfo(audio_path).size();
  qint64 max_bytes = limits.max_bytes > 0 ? limits.max_bytes : std::numeric_limits<qint64>::max();
  if (limits.max_seconds > 0) {
    // A length limit becomes a size limit at the file's own rate, with room for a rate that varies.
    // A file FFmpeg cannot measure goes whole: the service says if it is too long.
    double seconds = 0;
    try {
      seconds = probe_audio_file(runner, audio_path).duration;
    } catch (const FfmpegError&) {
    }
    if (seconds > limits.max_seconds) {
      max_bytes =
          std::min(max_bytes, static_cast<qint64>(static_cast<double>(size) * limits.max_seconds * 0.95 / seconds));
    }
  }
  if (size <= max_bytes) return transcribe_piece(audio_path);

  const auto tell = [&](const QString& text) {
    if (!progress) return;
    EngineProgress p;
    p.message = text;
    progress(p);
  };
  // Beside the recording rather than in the system's temporary folder, which may be in memory.
  QTemporaryDir folder(QDir(QFileInfo(audio_path).absolutePath()).filePath(QStringLiteral("pieces-XXXXXX")));
  if (!folder.isValid())
    throw Error(QStringLiteral("Не удалось создать папку для частей аудио: %1").arg(folder.errorString()));
  tell(QStringLiteral("%1: запись длиннее, чем сервис принимает за раз, режу её на части по паузам.").arg(service));
  const std::vector<AudioPiece> pieces = split_audio(runner, audio_path, folder.path(), max_bytes);

  TranscriptionResult joined;
  QStringList texts;
  int speakers_before = 0;
  double end = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const AudioPiece& piece = pieces[i];
    tell(QStringLiteral("%1: отправляю часть %2 из %3.").arg(service).arg(i + 1).arg(pieces.size()));
    TranscriptionResult part;
    try {
      part = transcribe_piece(piece.path);
    } catch (const CancelledError&) {
      throw;
    } catch (const Error& e) {
      throw EngineError(QStringLiteral("Часть %1 из %2: %3").arg(i + 1).arg(pieces.size()).arg(e.message()));
    }
    int speakers_here = 0;
    for (Json& word : part.words) {
      for (const char* key : {"start", "end"}) {
        if (const std::optional<double> time = json_number(word, key)) {
          word[key] = std::max(0.0, std::nearbyint((*time + piece.offset) * 1000.0) / 1000.0);
        }
      }
      if (const auto speaker = word.find("speaker"); speaker != word.end() && speaker->is_number_integer()) {
        const int number = speaker->get<int>();
        speakers_here = std::max(speakers_here, number + 1);
        *speaker = speakers_before + number;
      }
      joined.words.push_back(std::move(word));
    }
    speakers_before += speakers_here;
    if (!part.transcript.isEmpty()) texts << part.transcript;
    if (!joined.language && part.language) {
      joined.language = part.language;
      joined.language_probability = part.language_probability;
    }
    for (const QString& note : part.notes) {
      if (!joined.notes.contains(note)) joined.notes << note;
    }
    end = std::max(end, piece.offset + piece.duration);
  }
  joined.transcript = texts.join(u' ');
  if (end > 0) joined.audio_seconds = end;
  joined.notes.prepend(
      QStringLiteral("Запись отправлена в %1 частях: %2 не принимает её целиком; говорящие разных частей "
                     "пронумерованы отдельно.")
          .arg(pieces.size())
          .arg(service));
  return joined;
}

QString cloud_api_root(const char* variable, const QString& fallback) {
  QString root = trim_unicode(qEnvironmentVariable(variable));
  if (root.isEmpty()) root = fallback;
  while (root.endsWith(u'/')) root.chop(1);
  return root;
}

QString cloud_api_key(const QString& provider_id, const std::optional<QString>& key) {
  if (!key || trim_unicode(*key).isEmpty()) {
    const ProviderEntry* entry = find_provider_entry(provider_id);
    throw EngineError(entry ? entry->info.setup_hint : QStringLiteral("Нужен ключ API: %1").arg(provider_id));
  }
  return trim_unicode(*key);
}

std::optional<int> SpeakerNumbers::operator()(const QString& label) {
  const QString key = label.trimmed();
  if (key.isEmpty()) return std::nullopt;
  qsizetype index = seen_.indexOf(key);
  if (index < 0) {
    index = seen_.size();
    seen_ << key;
  }
  return static_cast<int>(index);
}

std::optional<QString> iso_language_code(const QString& language) {
  QString code = language.trimmed().toLower();
  if (code.isEmpty()) return std::nullopt;
  // Regional forms: "en_us", "pt-BR".
  static const QRegularExpression regional(QStringLiteral("^([a-z]{2,3})[-_][a-z0-9]+$"));
  if (const QRegularExpressionMatch match = regional.match(code); match.hasMatch()) code = match.captured(1);
  if (code.size() == 3) {
    for (const auto& [three, two] : _three_letter_codes()) {
      if (three == code) return two.toString();
    }
    return code;
  }
  if (code.size() == 2) return code;
  return whisper_language_code(code);
}

QString bare_word(const QString& display) {
  qsizetype start = 0;
  qsizetype end = display.size();
  while (start < end && !display.at(start).isLetterOrNumber()) ++start;
  while (end > start && !display.at(end - 1).isLetterOrNumber()) --end;
  return display.mid(start, end - start);
}

StreamedReply stream_words(ReplyWords& into, std::vector<std::pair<std::vector<std::string>, WordTaker>> arrays) {
  StreamedReply streamed;
  for (auto& [path, take] : arrays) {
    streamed.arrays.push_back(
        {std::move(path), [&into, take = std::move(take)](Json&& element) { take(element, into); }});
  }
  streamed.restart = [&into] { into = ReplyWords(); };
  return streamed;
}

Json cloud_word(const QString& display, double start, double end, std::optional<double> confidence,
                std::optional<int> speaker) {
  const auto round_ms = [](double seconds) { return std::nearbyint(seconds * 1000.0) / 1000.0; };
  const QString shown = trim_unicode(display);
  Json record = Json::object();
  // Exactly the members below: a long transcript keeps a million of these.
  record.get_ref<Json::object_t&>().reserve(6);
  record["word"] = to_utf8(bare_word(shown));
  record["punctuated_word"] = to_utf8(shown);
  record["start"] = round_ms(start);
  record["end"] = round_ms(std::max(start, end));
  if (confidence) record["confidence"] = *confidence;
  if (speaker) record["speaker"] = *speaker;
  return record;
}

std::optional<Json> timed_word(const Json& item, const char* text_key, const char* start_key, const char* end_key,
                               double seconds_per_unit, std::optional<double> confidence, std::optional<int> speaker) {
  const QString text = json_string(item, text_key);
  const std::optional<double> start = json_number(item, start_key);
  const std::optional<double> end = json_number(item, end_key);
  if (bare_word(text).isEmpty() || !start || !end) return std::nullopt;
  return cloud_word(text, *start * seconds_per_unit, *end * seconds_per_unit, confidence, speaker);
}

QString text_of_words(const Json& words) {
  QStringList parts;
  for (const Json& word : words) parts << from_utf8(word["punctuated_word"].get<std::string>());
  return parts.join(u' ');
}

std::optional<double> json_number(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

QString json_string(const Json& object, const char* key) {
  if (!object.is_object()) return QString();
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return QString();
  return from_utf8(it->get_ref<const std::string&>());
}

}  // namespace glasopis
