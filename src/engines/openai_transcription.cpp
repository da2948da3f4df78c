#include "engines/openai_transcription.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include "core/display_format.h"
#include "core/errors.h"
#include "core/text.h"
#include "engines/cloud_job.h"
#include "engines/provider_entry.h"
#include "engines/vocabulary.h"
#include "engines/whisper_transcript.h"
#include "media/audio_split.h"

namespace glasopis {

namespace {

using Json = nlohmann::ordered_json;

// The three providers this client serves.
const QString kGroqWhisper = QStringLiteral("groq_whisper");
const QString kOpenAiWhisper = QStringLiteral("openai_whisper");
const QString kWhisperServer = QStringLiteral("whisper_server");

constexpr int kConnectTimeoutSeconds = 30;
// A self-hosted server on modest hardware may think about a long piece in silence for a while.
constexpr int kServerWaitTimeoutSeconds = 3600;
// How far past the last matched word the next one is looked for in the text, in letters.
constexpr qsizetype kAlignmentLookahead = 48;

double _round_ms(double seconds) { return std::nearbyint(seconds * 1000.0) / 1000.0; }

Json _word(const QString& word, double start, double end) {
  Json record = Json::object();
  record["word"] = to_utf8(word);
  record["start"] = _round_ms(start);
  record["end"] = _round_ms(std::max(start, end));
  return record;
}

// Words of whisper.cpp's server: tokens, a new word wherever a token begins with a space.
Json _words_from_segment_tokens(const Json& segments) {
  std::vector<TokenPiece> tokens;
  for (const Json& segment : segments) {
    const auto list = segment.is_object() ? segment.find("words") : segment.end();
    if (!segment.is_object() || list == segment.end() || !list->is_array()) continue;
    for (const Json& token : *list) {
      const std::optional<double> start = json_number(token, "start");
      const std::optional<double> end = json_number(token, "end");
      if (!start || !end || !token.contains("word") || !token["word"].is_string()) return Json::array();
      tokens.push_back(TokenPiece{token["word"].get<std::string>(), *start, *end});
    }
  }
  Json words = Json::array();
  for (const WordTiming& timing : words_from_tokens(tokens))
    words.push_back(_word(timing.word, timing.start, timing.end));
  return words;
}

// Without timed words (servers that give only segments) each segment's words share its time in
// proportion to their length.
Json _words_spread_over_segments(const Json& segments) {
  Json words = Json::array();
  for (const Json& segment : segments) {
    const QStringList parts = trim_unicode(from_utf8(segment["text"].get<std::string>()))
                                  .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    qsizetype letters = 0;
    for (const QString& part : parts) letters += part.size();
    if (letters == 0) continue;
    const double start = segment["start"].get<double>();
    const double span = std::max(0.0, segment["end"].get<double>() - start);
    qsizetype before = 0;
    for (const QString& part : parts) {
      const double from = start + span * static_cast<double>(before) / static_cast<double>(letters);
      before += part.size();
      words.push_back(_word(part, from, start + span * static_cast<double>(before) / static_cast<double>(letters)));
    }
  }
  return words;
}

// Gives every word its form in `text`, with the punctuation that stands around it there
// ("Привет," for "Привет"), and keeps the bare word. Words are found in order, by their letters
// and digits regardless of case; a word not found close after the previous one keeps its own
// form. A word that is only punctuation is dropped: the text's punctuation reaches the words
// around it anyway.
Json _punctuated(const Json& words, const QString& text) {
  QString letters;                  // the text's letters and digits, folded
  std::vector<qsizetype> position;  // where each of them stands in `text`
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!text.at(i).isLetterOrNumber()) continue;
    letters += text.at(i).toCaseFolded();
    position.push_back(i);
  }
  Json out = Json::array();
  qsizetype cursor = 0;   // in `letters`
  qsizetype claimed = 0;  // in `text`: what earlier words took
  for (Json word : words) {
    const QString bare = bare_word(trim_unicode(from_utf8(word["word"].get<std::string>())));
    if (bare.isEmpty()) continue;
    QString key;
    for (const QChar c : bare) {
      if (c.isLetterOrNumber()) key += c.toCaseFolded();
    }
    word["word"] = to_utf8(bare);
    const qsizetype found = letters.indexOf(key, cursor);
    if (found < 0 || found - cursor > kAlignmentLookahead) {
      word["punctuated_word"] = to_utf8(bare);
      out.push_back(std::move(word));
      continue;
    }
    qsizetype from = position[static_cast<size_t>(found)];
    qsizetype to = position[static_cast<size_t>(found + key.size() - 1)] + 1;
    const auto is_mark = [&](qsizetype i) { return !text.at(i).isSpace() && !text.at(i).isLetterOrNumber(); };
    while (from > claimed && is_mark(from - 1)) --from;
    while (to < text.size() && is_mark(to)) ++to;
    word["punctuated_word"] = to_utf8(text.mid(from, to - from));
    out.push_back(std::move(word));
    cursor = found + key.size();
    claimed = to;
  }
  return out;
}

QString _clock(double seconds) {
  const qint64 whole = std::max<qint64>(0, static_cast<qint64>(std::floor(seconds)));
  const QString minutes_seconds = QStringLiteral("%1:%2")
                                      .arg((whole / 60) % 60, whole >= 3600 ? 2 : 1, 10, QLatin1Char('0'))
                                      .arg(whole % 60, 2, 10, QLatin1Char('0'));
  return whole >= 3600 ? QString::number(whole / 3600) + QLatin1Char(':') + minutes_seconds : minutes_seconds;
}

}  // namespace

WhisperApiEndpoint whisper_api_endpoint(const QString& provider_id, const LocalSettings& settings) {
  WhisperApiEndpoint endpoint;
  const ProviderEntry* entry = find_provider_entry(provider_id);
  const ProviderInfo* info = entry ? &entry->info : nullptr;
  if (info) endpoint.service = info->name;
  const auto key_or_fail = [&](const std::optional<QString>& key) {
    if (!key || trim_unicode(*key).isEmpty()) throw EngineError(info->setup_hint);
    return trim_unicode(*key);
  };
  if (provider_id == kGroqWhisper) {
    endpoint.base_url = groq_openai_base_url();
    endpoint.api_key = key_or_fail(settings.groq_api_key);
    endpoint.model = settings.groq_whisper_model;
  } else if (provider_id == kOpenAiWhisper) {
    endpoint.base_url = openai_base_url();
    endpoint.api_key = key_or_fail(settings.openai_api_key);
    endpoint.model = settings.openai_whisper_model;
  } else if (provider_id == kWhisperServer) {
    QString url = trim_unicode(settings.whisper_server_url);
    while (url.endsWith(u'/')) url.chop(1);
    if (url.isEmpty()) throw EngineError(info->setup_hint);
    if (!url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
      throw EngineError(QStringLiteral("Адрес Whisper-сервера должен начинаться с http:// или https://: %1").arg(url));
    }
    endpoint.base_url = url;
    endpoint.api_key = trim_unicode(settings.whisper_server_api_key.value_or(QString()));
    endpoint.model = settings.whisper_server_model;
    endpoint.wait_timeout_seconds = kServerWaitTimeoutSeconds;
  } else {
    throw EngineError(QStringLiteral("Провайдер пока не подключен: %1").arg(provider_id));
  }
  return endpoint;
}

bool whisper_api_model_gives_word_times(const QString& model) {
  return !trim_unicode(model).startsWith(QLatin1String("gpt-"), Qt::CaseInsensitive);
}

WhisperApiTranscript parse_whisper_api_reply(const Json& reply, const QString& service,
                                             std::optional<double> audio_seconds) {
  if (!reply.is_object() || !(reply.contains("text") || reply.contains("segments"))) {
    throw HttpBodyError(QStringLiteral("%1 прислал ответ без транскрибации.").arg(service));
  }
  WhisperApiTranscript result;
  for (const Json& segment : reply.value("segments", Json::array())) {
    const std::optional<double> start = json_number(segment, "start");
    const std::optional<double> end = json_number(segment, "end");
    if (!start || !end) continue;
    Json kept = Json::object();
    kept["start"] = *start;
    kept["end"] = *end;
    kept["text"] = to_utf8(trim_unicode(json_string(segment, "text")));
    result.segments.push_back(std::move(kept));
  }
  result.text = trim_unicode(json_string(reply, "text"));
  if (result.text.isEmpty()) {
    QStringList texts;
    for (const Json& segment : result.segments) texts << from_utf8(segment["text"].get<std::string>());
    result.text = trim_unicode(texts.join(QLatin1Char(' ')));
  }

  Json words = Json::array();
  for (const Json& word : reply.value("words", Json::array())) {
    const std::optional<double> start = json_number(word, "start");
    const std::optional<double> end = json_number(word, "end");
    if (start && end) words.push_back(_word(json_string(word, "word"), *start, *end));
  }
  if (words.empty()) words = _words_from_segment_tokens(reply.value("segments", Json::array()));
  if (words.empty() && !result.text.isEmpty()) {
    if (result.segments.empty()) {
      // Text alone (a "json" answer): the whole piece is one segment.
      const std::optional<double> length =
          json_number(reply, "duration") ? json_number(reply, "duration") : audio_seconds;
      if (length && *length > 0) {
        Json whole = Json::object();
        whole["start"] = 0.0;
        whole["end"] = *length;
        whole["text"] = to_utf8(result.text);
        words = _words_spread_over_segments(Json::array({whole}));
      }
    } else {
      words = _words_spread_over_segments(result.segments);
    }
    result.words_spread = !words.empty();
  }
  result.words = _punctuated(words, result.text);

  if (const QString language = json_string(reply, "language"); !trim_unicode(language).isEmpty()) {
    result.language = whisper_language_code(language);
  }
  result.language_probability = json_number(reply, "detected_language_probability");
  result.duration = json_number(reply, "duration");
  return result;
}

HttpRequest whisper_api_request(const WhisperApiEndpoint& endpoint, const QByteArray& audio, const QString& file_name) {
  HttpRequest request;
  request.method = QStringLiteral("POST");
  request.url = endpoint.base_url + QStringLiteral("/audio/transcriptions");
  if (!endpoint.api_key.isEmpty()) {
    request.headers.emplace_back(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + endpoint.api_key);
  }
  std::vector<MultipartField> fields = {
      {QStringLiteral("file"), audio, file_name, QStringLiteral("audio/mpeg")},
      {QStringLiteral("model"), endpoint.model.toUtf8(), {}, {}},
  };
  if (whisper_api_model_gives_word_times(endpoint.model)) {
    fields.push_back({QStringLiteral("response_format"), QByteArrayLiteral("verbose_json"), {}, {}});
    fields.push_back({QStringLiteral("timestamp_granularities[]"), QByteArrayLiteral("word"), {}, {}});
    fields.push_back({QStringLiteral("timestamp_granularities[]"), QByteArrayLiteral("segment"), {}, {}});
  } else if (trim_unicode(endpoint.model).endsWith(QLatin1String("-diarize"), Qt::CaseInsensitive)) {
    // OpenAI's API reference: the diarizing model gives segments with times in "diarized_json" and
    // needs a chunking strategy for anything over 30 s.
    fields.push_back({QStringLiteral("response_format"), QByteArrayLiteral("diarized_json"), {}, {}});
    fields.push_back({QStringLiteral("chunking_strategy"), QByteArrayLiteral("auto"), {}, {}});
  } else {
    // The other gpt-4o models answer "json" only: the text without times.
    fields.push_back({QStringLiteral("response_format"), QByteArrayLiteral("json"), {}, {}});
  }
  if (endpoint.language && !endpoint.language->isEmpty()) {
    fields.push_back({QStringLiteral("language"), endpoint.language->toUtf8(), {}, {}});
  }
  if (!endpoint.prompt.isEmpty()) fields.push_back({QStringLiteral("prompt"), endpoint.prompt.toUtf8(), {}, {}});
  set_multipart_body(request, fields);
  request.connect_timeout_seconds = kConnectTimeoutSeconds;
  request.wait_timeout_seconds = endpoint.wait_timeout_seconds;
  return request;
}

WhisperApiTranscript transcribe_whisper_api_file(const QString& path, const WhisperApiEndpoint& endpoint,
                                                 HttpClient& http, const Sleeper& sleep,
                                                 const std::function<void(const QString&)>& notice,
                                                 std::optional<double> audio_seconds) {
  const HttpRequest request = whisper_api_request(endpoint, read_audio_file(path), QFileInfo(path).fileName());
  const Json reply =
      service_json(send_to_service(http, request, endpoint.service, endpoint.api_key, sleep, notice), endpoint.service);
  try {
    return parse_whisper_api_reply(reply, endpoint.service, audio_seconds);
  } catch (const HttpBodyError& e) {
    throw EngineError(e.message());
  }
}

WhisperApiTranscript join_whisper_api_transcripts(const std::vector<std::pair<double, WhisperApiTranscript>>& pieces) {
  WhisperApiTranscript joined;
  QStringList texts;
  const auto shifted = [](Json record, double offset) {
    for (const char* key : {"start", "end"}) record[key] = std::max(0.0, _round_ms(record[key].get<double>() + offset));
    return record;
  };
  for (const auto& [offset, piece] : pieces) {
    if (!piece.text.isEmpty()) texts << piece.text;
    for (const Json& word : piece.words) joined.words.push_back(shifted(word, offset));
    for (const Json& segment : piece.segments) joined.segments.push_back(shifted(segment, offset));
    if (!joined.language && piece.language) {
      joined.language = piece.language;
      joined.language_probability = piece.language_probability;
    }
    if (piece.duration) joined.duration = std::max(joined.duration.value_or(0.0), offset + *piece.duration);
    joined.words_spread = joined.words_spread || piece.words_spread;
  }
  joined.text = texts.join(QLatin1Char(' '));
  return joined;
}

TranscriptionResult transcribe_whisper_api(const QString& audio_path, const WhisperApiEndpoint& endpoint,
                                           EngineTools tools, const EngineProgressCallback& progress,
                                           const CancelFlag& cancel, const WhisperApiOptions& options) {
  std::mutex reporting;
  const auto report = [&](int percent, const QString& message) {
    if (!progress) return;
    std::lock_guard lock(reporting);
    EngineProgress p;
    p.percent = percent;
    p.message = message;
    progress(p);
  };

  std::optional<QTemporaryDir> folder;
  std::vector<AudioPiece> pieces{AudioPiece{audio_path, 0.0, 0.0}};
  if (QFileInfo(audio_path).size() > options.max_piece_bytes) {
    // Beside the recording rather than in the system's temporary folder, which may be in memory.
    folder.emplace(QDir(QFileInfo(audio_path).absolutePath()).filePath(QStringLiteral("pieces-XXXXXX")));
    if (!folder->isValid()) {
      throw Error(QStringLiteral("Не удалось создать папку для частей аудио: %1").arg(folder->errorString()));
    }
    report(0,
           QStringLiteral("Запись больше, чем %1 принимает за раз: режу её на части по паузам.").arg(endpoint.service));
    pieces = split_audio(tools.runner, audio_path, folder->path(), options.max_piece_bytes);
  }

  // A model that gives no times at all has its words spread over the piece: that needs its length.
  if (!whisper_api_model_gives_word_times(endpoint.model)) {
    for (AudioPiece& piece : pieces) {
      if (piece.duration > 0) continue;
      try {
        piece.duration = probe_audio_file(tools.runner, piece.path).duration;
      } catch (const FfmpegError&) {
        // Without a length the words stay without times; the transcript is whole all the same.
      }
    }
  }

  const size_t total = pieces.size();
  std::vector<WhisperApiTranscript> results(total);
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex failing;
  std::optional<std::pair<size_t, QString>> failure;  // the first piece that failed, and why

  const auto work = [&] {
    for (;;) {
      if (stop || cancel) return;
      const size_t index = next++;
      if (index >= total) return;
      try {
        const double length = pieces[index].duration;
        results[index] = transcribe_whisper_api_file(
            pieces[index].path, endpoint, tools.http, options.sleep,
            [&](const QString& notice) { report(static_cast<int>(done * 100 / total), notice); },
            length > 0 ? std::optional<double>(length) : std::nullopt);
      } catch (const std::exception& e) {
        std::lock_guard lock(failing);
        if (!failure) failure.emplace(index, QString::fromUtf8(e.what()));
        stop = true;
        return;
      }
      const size_t finished = ++done;
      if (total > 1) {
        report(static_cast<int>(finished * 100 / total),
               QStringLiteral("%1: готово частей %2 из %3.").arg(endpoint.service).arg(finished).arg(total));
      }
    }
  };
  const size_t workers = std::min<size_t>(total, static_cast<size_t>(std::max(1, options.pieces_at_once)));
  if (workers == 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
  }

  if (failure) {
    if (total == 1) throw EngineError(failure->second);
    const AudioPiece& piece = pieces[failure->first];
    throw EngineError(
        QStringLiteral("Часть %1 из %2 (%3–%4): %5")
            .arg(failure->first + 1)
            .arg(total)
            .arg(_clock(std::max(0.0, piece.offset)), _clock(piece.offset + piece.duration), failure->second));
  }
  if (cancel) throw EngineError(QStringLiteral("Транскрибация остановлена."));

  std::vector<std::pair<double, WhisperApiTranscript>> timed;
  for (size_t i = 0; i < total; ++i) timed.emplace_back(pieces[i].offset, std::move(results[i]));
  WhisperApiTranscript joined = join_whisper_api_transcripts(timed);
  TranscriptionResult result;
  result.transcript = std::move(joined.text);
  result.words = std::move(joined.words);
  result.language = std::move(joined.language);
  result.language_probability = joined.language_probability;
  if (joined.words_spread) {
    result.notes << QStringLiteral(
                        "Модель %1 не даёт времени слов: время каждого фрагмента поделено между его словами "
                        "по их длине, поэтому время слов приблизительное.")
                        .arg(endpoint.model);
  }
  return result;
}

namespace {

// Groq, OpenAI and self-hosted Whisper servers: one client, the endpoint chosen by provider id.
class WhisperApiEngine : public TranscriptionEngine {
 public:
  WhisperApiEngine(EngineTools tools, QString provider_id, qint64 max_piece_bytes)
      : tools_(tools), provider_id_(std::move(provider_id)) {
    options_.max_piece_bytes = max_piece_bytes;
  }

  QString starting_message(const LocalSettings&) const override { return provider_sending_message(provider_id_); }
  void hear_terms(std::vector<GlossaryTerm> terms) override { prompt_ = whisper_vocabulary_prompt(terms); }

  TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                 const EngineProgressCallback& progress, const CancelFlag& cancel) override {
    WhisperApiEndpoint endpoint = whisper_api_endpoint(provider_id_, settings);
    endpoint.prompt = prompt_;
    return transcribe_whisper_api(audio_path, endpoint, tools_, progress, cancel, options_);
  }

 private:
  EngineTools tools_;
  QString provider_id_;
  WhisperApiOptions options_;
  QString prompt_;
};

ProviderEntry _whisper_api_provider(ProviderInfo info) {
  // Groq and OpenAI refuse uploads over 25 MB; servers such as vLLM keep the same limit.
  info.limits.max_bytes = WhisperApiOptions{}.max_piece_bytes;
  ProviderEntry entry{std::move(info), {}};
  entry.make = [id = entry.info.id, bytes = entry.info.limits.max_bytes](EngineTools tools) {
    return std::make_unique<WhisperApiEngine>(tools, id, bytes);
  };
  return entry;
}

}  // namespace

ProviderEntry groq_whisper_provider() {
  return _whisper_api_provider({
      .id = kGroqWhisper,
      .name = QStringLiteral("Groq Whisper"),
      .state = QStringLiteral("активен"),
      .active = true,
      .description = QStringLiteral(
          "Очень быстрый Whisper через Groq API. Аудио уходит в Groq, используется ключ Groq из настроек."),
      .settings = {QStringLiteral("groqApiKey"), QStringLiteral("groqWhisperModel")},
      .remote = true,
      .required = {QStringLiteral("groqApiKey")},
      .setup_hint = QStringLiteral("Чтобы выбрать Groq Whisper, сохраните ключ Groq на странице «Настройки»."),
  });
}

ProviderEntry openai_whisper_provider() {
  return _whisper_api_provider({
      .id = kOpenAiWhisper,
      .name = QStringLiteral("OpenAI Whisper"),
      .state = QStringLiteral("активен"),
      .active = true,
      .description =
          QStringLiteral("Whisper через OpenAI API. Аудио уходит в OpenAI, используется ключ OpenAI из настроек."),
      .settings = {QStringLiteral("openaiApiKey"), QStringLiteral("openaiWhisperModel")},
      .remote = true,
      .required = {QStringLiteral("openaiApiKey")},
      .setup_hint = QStringLiteral("Чтобы выбрать OpenAI Whisper, сохраните ключ OpenAI на странице «Настройки»."),
  });
}

ProviderEntry whisper_server_provider() {
  return _whisper_api_provider({
      .id = kWhisperServer,
      .name = QStringLiteral("Whisper-сервер"),
      .state = QStringLiteral("активен"),
      .active = true,
      .description = QStringLiteral("Ваш сервер Whisper с API в духе OpenAI (whisper.cpp, faster-whisper, vLLM). "
                                    "Аудио уходит на адрес из настроек."),
      .settings = {QStringLiteral("whisperServerUrl"), QStringLiteral("whisperServerApiKey"),
                   QStringLiteral("whisperServerModel")},
      .remote = true,
      .required = {QStringLiteral("whisperServerUrl")},
      .setup_hint = QStringLiteral("Чтобы выбрать Whisper-сервер, укажите его адрес на странице «Настройки», "
                                   "например http://gpu-box:8080/v1."),
  });
}

}  // namespace glasopis
