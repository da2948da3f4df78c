#include "engines/whisper_models.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/http.h"
#include "platform/files.h"

namespace glasopis {

namespace {

// Quantized files in whisper.cpp's repository, by model (its models/download-ggml-model.sh).
const QHash<QString, QString>& _int8_variants() {
  static const QHash<QString, QString> variants = {
      {QStringLiteral("tiny"), QStringLiteral("q8_0")},           {QStringLiteral("tiny.en"), QStringLiteral("q5_1")},
      {QStringLiteral("base"), QStringLiteral("q8_0")},           {QStringLiteral("base.en"), QStringLiteral("q5_1")},
      {QStringLiteral("small"), QStringLiteral("q8_0")},          {QStringLiteral("small.en"), QStringLiteral("q5_1")},
      {QStringLiteral("medium"), QStringLiteral("q8_0")},         {QStringLiteral("medium.en"), QStringLiteral("q5_0")},
      {QStringLiteral("large-v2"), QStringLiteral("q8_0")},       {QStringLiteral("large-v3"), QStringLiteral("q5_0")},
      {QStringLiteral("large-v3-turbo"), QStringLiteral("q8_0")},
  };
  return variants;
}

bool _is_int8(const QString& compute_type) {
  const QString c = compute_type.trimmed().toLower();
  return c == QLatin1String("int8") || c.startsWith(QLatin1String("int8_"));
}

}  // namespace

QString whisper_model_file_name(const QString& model_name, const QString& compute_type) {
  QString name = model_name.trimmed();
  // A file name says which file it means.
  bool named_file = false;
  if (name.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive)) {
    name.chop(4);
    named_file = true;
  }
  if (name.startsWith(QLatin1String("ggml-"), Qt::CaseInsensitive)) {
    name.remove(0, 5);
    named_file = true;
  }
  const QString key = name.toLower();
  QString base = key == QLatin1String("large")   ? QStringLiteral("large-v3")
                 : key == QLatin1String("turbo") ? QStringLiteral("large-v3-turbo")
                                                 : name;
  // A name with a quantization or other suffix is a variant already.
  static const QRegularExpression variant(QStringLiteral("-(q\\d_\\d|q\\d_k|f16|f32|tdrz)$"),
                                          QRegularExpression::CaseInsensitiveOption);
  if (!named_file && !variant.match(base).hasMatch() && _is_int8(compute_type)) {
    const auto it = _int8_variants().constFind(base.toLower());
    if (it != _int8_variants().constEnd()) base += QLatin1Char('-') + *it;
  }
  return QStringLiteral("ggml-") + base + QStringLiteral(".bin");
}

QString huggingface_endpoint() {
  QString endpoint = qEnvironmentVariable("HF_ENDPOINT").trimmed();
  if (endpoint.isEmpty()) endpoint = QStringLiteral("https://huggingface.co");
  while (endpoint.endsWith(QLatin1Char('/'))) endpoint.chop(1);
  return endpoint;
}

QString huggingface_file_url(const QString& repository, const QString& file_name) {
  return huggingface_endpoint() + QLatin1Char('/') + repository + QStringLiteral("/resolve/main/") +
         QString::fromUtf8(QUrl::toPercentEncoding(file_name));
}

}  // namespace glasopis

// --- download ----------------------------------------------------------------------------------

namespace glasopis {

namespace {

constexpr int kMaxRedirects = 8;
constexpr int kMaxTries = 3;

// The transfer stopped before the announced end; what arrived is kept for a resumed request.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(const QString& why) : std::runtime_error(why.toStdString()) {}
};

std::optional<qint64> _number(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  bool ok = false;
  const qint64 value = text->trimmed().toLongLong(&ok);
  if (!ok || value < 0) return std::nullopt;
  return value;
}

// "bytes 100-199/1000" -> (100, 1000); "bytes */1000" -> (-1, 1000). Total -1 when "*".
std::optional<std::pair<qint64, qint64>> _content_range(const std::optional<QString>& header) {
  if (!header) return std::nullopt;
  static const QRegularExpression form(QStringLiteral("^\\s*bytes\\s+(?:(\\d+)-(\\d+)|\\*)/(\\d+|\\*)\\s*$"),
                                       QRegularExpression::CaseInsensitiveOption);
  const auto m = form.match(*header);
  if (!m.hasMatch()) return std::nullopt;
  const qint64 first = m.captured(1).isEmpty() ? -1 : m.captured(1).toLongLong();
  const qint64 total = m.captured(3) == QLatin1String("*") ? -1 : m.captured(3).toLongLong();
  return std::make_pair(first, total);
}

qint64 _file_size(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() ? info.size() : 0;
}

struct Transfer {
  HttpClient* http = nullptr;
  QString url;
  QString repository;
  QString part;
  QString file_name;
  QString label;
  const EngineProgressCallback* progress = nullptr;
};

[[noreturn]] void _fail(const Transfer& t, const QString& why) {
  throw ModelDownloadError(QStringLiteral("не удалось скачать модель «%1» (%2): %3").arg(t.label, t.file_name, why));
}

// Sizes that do not agree: nothing of this download can be trusted.
[[noreturn]] void _fail_size(const Transfer& t, qint64 announced, qint64 got) {
  QFile::remove(t.part);
  _fail(t, QStringLiteral("сервер объявил размер %1 байт, а передал %2").arg(announced).arg(got));
}

// One pass from the hub's address to the end of the body. Returns normally when the part file is
// complete; throws Interrupted when the body stopped early, HttpTransportError as it comes.
void _fetch_once(const Transfer& t) {
  QString url = t.url;
  std::optional<qint64> announced;  // X-Linked-Size from the hub's redirect
  bool restarted = false;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const qint64 have = _file_size(t.part);
    HttpRequest request;
    request.url = url;
    request.connect_timeout_seconds = 30;
    request.wait_timeout_seconds = 120;
    if (have > 0) request.headers.emplace_back(QStringLiteral("Range"), QStringLiteral("bytes=%1-").arg(have));

    // The status is known only after the body: bytes go where a 206 would put them, and a 200 to a
    // Range request (a server that ignores ranges) is undone below.
    QFile out(t.part);
    qint64 written = 0;
    const HttpBodySink sink = [&](const char* data, qsizetype size) {
      if (!out.isOpen()) {
        // Unbuffered: a full disk fails the write it happens in, and the part file on disk is
        // exactly what was written so far, for the next resumed request.
        if (!out.open(QIODevice::ReadWrite | QIODevice::Unbuffered) || !out.seek(have)) {
          throw ModelDownloadError(QStringLiteral("не удалось записать файл модели %1: %2")
                                       .arg(QDir::toNativeSeparators(t.part), out.errorString()));
        }
      }
      if (!write_fully(out, data, size)) {
        throw ModelDownloadError(QStringLiteral("не удалось записать файл модели %1: %2")
                                     .arg(QDir::toNativeSeparators(t.part), out.errorString()));
      }
      written += size;
    };
    const HttpProgressCallback on_progress = [&](const HttpProgress& p) {
      if (t.progress && *t.progress) {
        EngineProgress wp;
        wp.stage = EngineProgress::Stage::DownloadingModel;
        wp.file_name = t.file_name;
        wp.bytes_done = have + p.downloaded;
        wp.bytes_total = p.download_total > 0 ? have + p.download_total : (announced ? *announced : 0);
        wp.percent =
            wp.bytes_total > 0 ? static_cast<int>(std::min<qint64>(100, wp.bytes_done * 100 / wp.bytes_total)) : 0;
        (*t.progress)(wp);
      }
      return true;
    };

    HttpResponse response;
    try {
      response = t.http->send_streaming(request, sink, on_progress);
    } catch (...) {
      if (out.isOpen()) out.close();
      throw;
    }
    if (out.isOpen()) out.close();
    const int status = response.status;

    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      const auto location = response.header(u"Location");
      if (!location || location->trimmed().isEmpty()) _fail(t, QStringLiteral("перенаправление без адреса"));
      const QUrl next = QUrl(url).resolved(QUrl(location->trimmed()));
      if (QUrl(url).scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")) {
        _fail(t, QStringLiteral("перенаправление на незащищённый адрес %1").arg(next.toString(QUrl::RemoveQuery)));
      }
      if (const auto linked = _number(response.header(u"X-Linked-Size"))) announced = linked;
      url = next.toString(QUrl::FullyEncoded);
      continue;
    }
    if (status == 404) {
      throw ModelDownloadError(QStringLiteral("модель «%1» не найдена: в репозитории %2 нет файла %3 (HTTP 404)")
                                   .arg(t.label, t.repository, t.file_name));
    }
    if (status == 416) {
      // Nothing left to send from where the part ends: done if the part is the whole file.
      const auto range = _content_range(response.header(u"Content-Range"));
      const qint64 total = range ? range->second : -1;
      if (have > 0 && total == have && (!announced || *announced == have)) return;
      if (restarted) _fail(t, QStringLiteral("HTTP 416 %1").arg(response.reason));
      QFile::remove(t.part);
      restarted = true;
      url = t.url;
      hop = -1;
      continue;
    }
    if (!response.is_success()) _fail(t, QStringLiteral("HTTP %1 %2").arg(status).arg(response.reason).trimmed());

    qint64 expected = -1;
    if (status == 206) {
      const auto range = _content_range(response.header(u"Content-Range"));
      if (!range || range->first != have) {
        // Not the piece that was asked for: start over once from the first byte.
        if (restarted) _fail(t, QStringLiteral("сервер прислал не тот фрагмент файла"));
        QFile::remove(t.part);
        restarted = true;
        url = t.url;
        hop = -1;
        continue;
      }
      expected = range->second;
    } else {
      if (have > 0) {
        // The whole file arrived although only its end was asked for; it was written after the
        // part. Throw it all away and take the full file again.
        if (restarted) _fail(t, QStringLiteral("сервер не поддерживает докачку"));
        QFile::remove(t.part);
        restarted = true;
        url = t.url;
        hop = -1;
        continue;
      }
      if (const auto length = _number(response.header(u"Content-Length"))) expected = *length;
    }
    if (expected < 0 && announced) expected = *announced;
    if (announced && expected != *announced) _fail_size(t, *announced, expected);

    const qint64 size = _file_size(t.part);
    if (expected >= 0 && size > expected) _fail_size(t, expected, size);
    if (expected >= 0 && size < expected) {
      throw Interrupted(QStringLiteral("передано %1 из %2 байт").arg(size).arg(expected));
    }
    return;
  }
  _fail(t, QStringLiteral("слишком много перенаправлений"));
}

}  // namespace

namespace {

// The download itself, into the part file, with its resumed tries.
void _download(const Transfer& t) {
  for (int attempt = 1;; ++attempt) {
    try {
      _fetch_once(t);
      return;
    } catch (const Interrupted& e) {
      if (attempt >= kMaxTries)
        _fail(t, QStringLiteral("передача обрывалась %1 раза, %2").arg(kMaxTries).arg(QString::fromUtf8(e.what())));
    } catch (const HttpTransportError& e) {
      const bool broke_off =
          e.kind() == HttpTransportError::Kind::connection_lost || e.kind() == HttpTransportError::Kind::timeout;
      if (!broke_off || attempt >= kMaxTries) _fail(t, e.message());
    }
  }
}

// Whether `check` turns the file at `path` down.
bool _rejected(const ModelFileCheck& check, const QString& path) {
  if (!check) return false;
  try {
    check(path);
  } catch (const std::exception&) {
    return true;
  }
  return false;
}

}  // namespace

QString download_model_file(HttpClient& http, const QString& models_dir, const QString& repository,
                            const QString& file_name, const QString& label, const EngineProgressCallback& progress,
                            const ModelFileCheck& check) {
  const QString final_path = QDir(models_dir).filePath(file_name);
  // A file already there is the user's business: the engine checks it before loading and says
  // how to get a fresh one.
  if (QFileInfo(final_path).isFile()) return final_path;
  if (!QDir().mkpath(models_dir)) {
    throw ModelDownloadError(
        QStringLiteral("не удалось создать папку моделей %1").arg(QDir::toNativeSeparators(models_dir)));
  }
  Transfer t;
  t.http = &http;
  t.url = huggingface_file_url(repository, file_name);
  t.repository = repository;
  t.part = final_path + QStringLiteral(".part");
  t.file_name = file_name;
  t.label = label;
  t.progress = &progress;

  // A server can answer 200 with something else entirely (an HTML page, no length at all): such
  // a file never takes the model's name. It is thrown away and fetched once more.
  for (int round = 1;; ++round) {
    _download(t);
    if (!_rejected(check, t.part)) break;
    QFile::remove(t.part);
    if (round >= 2) _fail(t, QStringLiteral("сервер дважды прислал не файл модели"));
  }
  QFile::remove(final_path);  // a file that appeared meanwhile is replaced by the checked one
  if (!QFile::rename(t.part, final_path)) {
    throw ModelDownloadError(QStringLiteral("не удалось переименовать %1 в %2")
                                 .arg(QDir::toNativeSeparators(t.part), QDir::toNativeSeparators(final_path)));
  }
  return final_path;
}

}  // namespace glasopis
