// The in-process engine: whisper.cpp linked into the program.
#include "engines/whisper_inprocess.h"

#include <whisper.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/errors.h"
#include "core/glossary.h"
#include "core/process.h"
#include "core/text.h"
#include "engines/whisper_loops.h"
#include "engines/whisper_models.h"
#include "engines/whisper_transcript.h"
#include "media/ffmpeg_tools.h"

namespace glasopis {

namespace {

Q_LOGGING_CATEGORY(lcWhisper, "glasopis.whisper", QtWarningMsg)

constexpr int kSampleRate = WHISPER_SAMPLE_RATE;

// A failure while the model is loaded or the transcription is started; its text is what the
// user reads after "Local Whisper не запустился: ".
class StartFailure : public std::runtime_error {
 public:
  explicit StartFailure(const QString& text) : std::runtime_error(to_utf8(text)) {}
};

EngineError _start_error(const QString& text) {
  const QString lower = text.toLower();
  if (lower.contains(QLatin1String("cublas")) || lower.contains(QLatin1String("cuda"))) {
    return EngineError(
        QStringLiteral("Local Whisper попытался использовать CUDA/NVIDIA, но нужные библиотеки не "
                       "найдены. Выберите режим Whisper: CPU и тип вычислений int8."));
  }
  return EngineError(QStringLiteral("Local Whisper не запустился: ") + text);
}

// --- whisper.cpp's log goes through Qt's logging -----------------------------------------------

// whisper.cpp and ggml write a line in several calls (GGML_LOG_LEVEL_CONT continues the last
// one); lines are put together per thread and logged whole.
void _log_to_qt(ggml_log_level level, const char* text, void*) {
  thread_local std::string line;
  thread_local ggml_log_level line_level = GGML_LOG_LEVEL_INFO;
  if (level != GGML_LOG_LEVEL_CONT) {
    if (!line.empty()) line += '\n';  // a new message before the last one ended its line
    line_level = level;
  }
  line += text ? text : "";
  const auto newline = line.rfind('\n');
  if (newline == std::string::npos) return;
  std::string complete = line.substr(0, newline);
  line.erase(0, newline + 1);
  if (complete.empty()) return;
  const QString message = from_utf8(complete);
  switch (line_level) {
    case GGML_LOG_LEVEL_ERROR:
      qCWarning(lcWhisper).noquote() << message;
      break;
    case GGML_LOG_LEVEL_WARN:
      qCWarning(lcWhisper).noquote() << message;
      break;
    case GGML_LOG_LEVEL_INFO:
      qCInfo(lcWhisper).noquote() << message;
      break;
    default:
      qCDebug(lcWhisper).noquote() << message;
      break;
  }
}

void _install_logging() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(_log_to_qt, nullptr); });
}

// --- model files ---------------------------------------------------------------------------------

// whisper.cpp's loaders trust the file: a cut or damaged header makes them read garbage sizes
// (and, with no tensor read at all, even report success with uninitialised weights). So the
// layout is walked here first, every size checked against the file, before whisper.cpp sees it.
class ModelFileReader {
 public:
  explicit ModelFileReader(const QString& path) : file_(path) {
    if (!file_.open(QIODevice::ReadOnly))
      throw StartFailure(QStringLiteral("не удалось открыть файл модели %1: %2")
                             .arg(QDir::toNativeSeparators(path), file_.errorString()));
    size_ = file_.size();
  }
  qint64 size() const { return size_; }
  qint64 pos() const { return file_.pos(); }
  bool at_end() const { return file_.pos() >= size_; }

  qint32 i32() {
    char bytes[4];
    read(bytes, 4);
    quint32 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return static_cast<qint32>(v);
  }
  // An int32 that must lie in [lo, hi].
  qint32 i32_in(qint32 lo, qint32 hi) {
    const qint32 v = i32();
    if (v < lo || v > hi) damaged();
    return v;
  }
  QByteArray bytes(qint64 count) {
    if (count < 0 || count > size_ - file_.pos()) damaged();
    QByteArray out(count, Qt::Uninitialized);
    read(out.data(), count);
    return out;
  }
  void skip(qint64 count) {
    if (count < 0 || count > size_ - file_.pos() || !file_.seek(file_.pos() + count)) damaged();
  }
  [[noreturn]] void damaged() const {
    throw StartFailure(QStringLiteral("файл модели повреждён или скачан не полностью: %1. Удалите его, чтобы "
                                      "скачать модель заново.")
                           .arg(QDir::toNativeSeparators(file_.fileName())));
  }

 private:
  void read(char* out, qint64 count) {
    if (count > size_ - file_.pos() || file_.read(out, count) != count) damaged();
  }
  QFile file_;
  qint64 size_ = 0;
};

struct TensorInfo {
  std::string name;
  qint64 ne[4] = {1, 1, 1, 1};
};

// Walks the tensor records that end both kinds of model file, up to the end of the file.
std::vector<TensorInfo> _read_tensors(ModelFileReader& in) {
  std::vector<TensorInfo> tensors;
  std::set<std::string> names;
  while (!in.at_end()) {
    TensorInfo t;
    const qint32 n_dims = in.i32_in(1, 4);
    const qint32 name_length = in.i32_in(1, 512);
    const qint32 type = in.i32_in(0, GGML_TYPE_COUNT - 1);
    const auto gtype = static_cast<ggml_type>(type);
    const qint64 block = ggml_blck_size(gtype);
    const qint64 type_size = static_cast<qint64>(ggml_type_size(gtype));
    if (block <= 0 || type_size <= 0) in.damaged();
    qint64 elements = 1;
    for (int i = 0; i < n_dims; ++i) {
      t.ne[i] = in.i32_in(1, INT_MAX);
      elements *= t.ne[i];
      if (elements > (qint64(1) << 40)) in.damaged();
    }
    if (t.ne[0] % block != 0) in.damaged();
    t.name = in.bytes(name_length).toStdString();
    if (!names.insert(t.name).second) in.damaged();
    in.skip(elements / block * type_size);
    tensors.push_back(std::move(t));
  }
  return tensors;
}

const TensorInfo* _find(const std::vector<TensorInfo>& tensors, const std::string& name) {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

void _expect_shape(ModelFileReader& in, const std::vector<TensorInfo>& tensors, const std::string& name,
                   std::initializer_list<qint64> shape) {
  const TensorInfo* t = _find(tensors, name);
  if (!t) in.damaged();
  int i = 0;
  for (qint64 n : shape)
    if (t->ne[i++] != n) in.damaged();
}

void _check_whisper_model_file(const QString& path) {
  ModelFileReader in(path);
  if (static_cast<quint32>(in.i32()) != GGML_FILE_MAGIC) in.damaged();
  const qint32 n_vocab = in.i32_in(1, 1 << 20);
  // The encoder always sees 30 s of mel frames, halved by its second convolution.
  const qint32 n_audio_ctx = in.i32_in(WHISPER_CHUNK_SIZE * 50, WHISPER_CHUNK_SIZE * 50);
  const qint32 n_audio_state = in.i32_in(1, 1 << 16);
  const qint32 n_audio_head = in.i32_in(1, 1 << 10);
  const qint32 n_audio_layer = in.i32_in(1, 1 << 10);
  const qint32 n_text_ctx = in.i32_in(1, 1 << 16);
  const qint32 n_text_state = in.i32_in(1, 1 << 16);
  const qint32 n_text_head = in.i32_in(1, 1 << 10);
  const qint32 n_text_layer = in.i32_in(1, 1 << 10);
  const qint32 n_mels = in.i32_in(1, 1 << 10);
  in.i32();  // ftype: whisper.cpp checks it itself
  if (n_text_state != n_audio_state || n_audio_state % n_audio_head != 0 || n_text_state % n_text_head != 0) {
    in.damaged();
  }
  // Mel filters: the spectrogram code needs exactly the bins of its FFT.
  if (in.i32() != n_mels || in.i32() != 1 + WHISPER_N_FFT / 2) in.damaged();
  in.skip(qint64(n_mels) * (1 + WHISPER_N_FFT / 2) * 4);
  const qint32 n_tokens = in.i32_in(0, n_vocab);
  for (qint32 i = 0; i < n_tokens; ++i) in.skip(in.i32_in(0, 1 << 16));

  const auto tensors = _read_tensors(in);
  // All tensors present once: whisper.cpp sizes its buffers from the header before it reads them,
  // so the header must agree with what the file holds.
  if (static_cast<qint64>(tensors.size()) != 11 + 15 * qint64(n_audio_layer) + 24 * qint64(n_text_layer)) in.damaged();
  _expect_shape(in, tensors, "encoder.positional_embedding", {n_audio_state, n_audio_ctx});
  _expect_shape(in, tensors, "encoder.conv1.weight", {3, n_mels, n_audio_state});
  _expect_shape(in, tensors, "decoder.positional_embedding", {n_text_state, n_text_ctx});
  _expect_shape(in, tensors, "decoder.token_embedding.weight", {n_text_state, n_vocab});
  _expect_shape(in, tensors, "encoder.blocks." + std::to_string(n_audio_layer - 1) + ".mlp.0.weight",
                {n_audio_state, 4 * qint64(n_audio_state)});
  _expect_shape(in, tensors, "decoder.blocks." + std::to_string(n_text_layer - 1) + ".mlp.0.weight",
                {n_text_state, 4 * qint64(n_text_state)});
}

// The Silero model's shape is fixed: whisper.cpp's graph assumes it.
void _check_vad_model_file(const QString& path) {
  ModelFileReader in(path);
  if (static_cast<quint32>(in.i32()) != GGML_FILE_MAGIC) in.damaged();
  in.skip(in.i32_in(1, 64));                            // model type
  in.skip(3 * 4);                                       // version
  if (in.i32() != 512 || in.i32() != 64) in.damaged();  // window, context
  if (in.i32() != 4) in.damaged();
  const qint32 expected[4][3] = {{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}};
  for (const auto& layer : expected)
    for (qint32 v : layer)
      if (in.i32() != v) in.damaged();
  for (qint32 v : {128, 128, 128, 1})
    if (in.i32() != v) in.damaged();
  if (_read_tensors(in).size() != 15) in.damaged();
}

QByteArray _native_path(const QString& path) {
#ifdef _WIN32
  return path.toUtf8();  // whisper.cpp widens UTF-8 paths on Windows
#else
  return QFile::encodeName(path);
#endif
}

// A file name of whisper.cpp's repository, never a path: a model name cannot reach outside the
// models folder.
bool _is_plain_file_name(const QString& name) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._+-]*$"));
  return plain.match(name).hasMatch() && !name.contains(QLatin1String(".."));
}

QString _model_path(HttpClient& http, const QString& models_dir, const QString& model_name, const QString& compute_type,
                    const EngineProgressCallback& progress) {
  const QString name = model_name.trimmed();
  if (QDir::isAbsolutePath(name)) {
    if (!QFileInfo(name).isFile()) {
      throw StartFailure(QStringLiteral("файл модели не найден: %1").arg(QDir::toNativeSeparators(name)));
    }
    return name;
  }
  const QString file_name = whisper_model_file_name(name, compute_type);
  if (name.isEmpty() || !_is_plain_file_name(file_name)) {
    throw StartFailure(QStringLiteral("недопустимое имя модели Whisper: «%1»").arg(name));
  }
  return download_model_file(http, models_dir, QString::fromLatin1(kWhisperModelRepository), file_name, name, progress,
                             &_check_whisper_model_file);
}

QString _vad_model_path(HttpClient& http, const QString& models_dir, const EngineProgressCallback& progress) {
  return download_model_file(http, models_dir, QString::fromLatin1(kWhisperVadRepository),
                             QString::fromLatin1(kWhisperVadFileName), QStringLiteral("Silero VAD"), progress,
                             &_check_vad_model_file);
}

// --- audio ---------------------------------------------------------------------------------------

// The recording as 16 kHz mono samples: FFmpeg writes raw 32-bit floats to its standard output.
std::vector<float> _decode_audio(ProcessRunner& runner, const QString& audio_path) {
  ProcessRequest request;
  request.program = ffmpeg_executable();
  request.arguments = {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                       QStringLiteral("error"),    QStringLiteral("-i"),           audio_path,
                       QStringLiteral("-vn"),      QStringLiteral("-ac"),          QStringLiteral("1"),
                       QStringLiteral("-ar"),      QString::number(kSampleRate),   QStringLiteral("-f"),
                       QStringLiteral("f32le"),    QStringLiteral("pipe:1")};
  const ProcessResult result = runner.run(request);
  if (!result.succeeded()) {
    QString why = trim_unicode(decode_process_output(result.stderr_bytes));
    if (why.isEmpty())
      why = result.crashed ? QStringLiteral("FFmpeg аварийно завершился")
                           : QStringLiteral("код выхода %1").arg(result.exit_code);
    throw StartFailure(QStringLiteral("FFmpeg не смог прочитать аудио: ") + cp_right(why, 1200));
  }
  const QByteArray& pcm = result.stdout_bytes;
  std::vector<float> samples(static_cast<size_t>(pcm.size()) / sizeof(float));
  // f32le is the machine's own float layout on every platform the program is built for.
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
  std::memcpy(samples.data(), pcm.constData(), samples.size() * sizeof(float));
  return samples;
}

// --- whisper.cpp handles -------------------------------------------------------------------------

struct ContextFree {
  void operator()(whisper_context* c) const { whisper_free(c); }
};
struct VadFree {
  void operator()(whisper_vad_context* c) const { whisper_vad_free(c); }
};
struct VadSegmentsFree {
  void operator()(whisper_vad_segments* s) const { whisper_vad_free_segments(s); }
};
using ContextPtr = std::unique_ptr<whisper_context, ContextFree>;

bool _build_has_gpu() {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
  }
  return false;
}

bool _use_gpu(const QString& device) {
  const QString d = device.trimmed().toLower();
  if (d == QLatin1String("cpu")) return false;
  if (d == QLatin1String("cuda")) {
    if (!_build_has_gpu()) {
      throw StartFailure(QStringLiteral("устройство cuda недоступно: эта сборка whisper.cpp без поддержки CUDA/GPU"));
    }
    return true;
  }
  if (d == QLatin1String("auto")) return _build_has_gpu();
  throw StartFailure(QStringLiteral("неизвестное устройство Whisper: «%1»").arg(device));
}

// Speech stretches of the recording, as sample ranges.
std::vector<std::pair<qint64, qint64>> _speech_ranges(const QString& vad_path, const std::vector<float>& samples,
                                                      int threads) {
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = threads;
  params.use_gpu = false;
  std::unique_ptr<whisper_vad_context, VadFree> vad(
      whisper_vad_init_from_file_with_params(_native_path(vad_path).constData(), params));
  if (!vad)
    throw StartFailure(QStringLiteral("не удалось загрузить модель VAD %1").arg(QDir::toNativeSeparators(vad_path)));
  std::unique_ptr<whisper_vad_segments, VadSegmentsFree> segments(whisper_vad_segments_from_samples(
      vad.get(), whisper_vad_default_params(), samples.data(), static_cast<int>(samples.size())));
  if (!segments) throw StartFailure(QStringLiteral("не удалось найти речь в записи (VAD)"));
  std::vector<std::pair<qint64, qint64>> ranges;
  const int n = whisper_vad_segments_n_segments(segments.get());
  for (int i = 0; i < n; ++i) {
    // Segment times are in centiseconds.
    const double t0 = whisper_vad_segments_get_segment_t0(segments.get(), i);
    const double t1 = whisper_vad_segments_get_segment_t1(segments.get(), i);
    ranges.emplace_back(std::llround(t0 * kSampleRate / 100.0), std::llround(t1 * kSampleRate / 100.0));
  }
  return ranges;
}

struct ProgressRelay {
  const EngineProgressCallback* callback = nullptr;
  int last = -1;
  static void on_progress(whisper_context*, whisper_state*, int percent, void* self) {
    auto* relay = static_cast<ProgressRelay*>(self);
    percent = std::clamp(percent, 0, 100);
    if (percent == relay->last || !relay->callback || !*relay->callback) return;
    relay->last = percent;
    EngineProgress p;
    p.stage = EngineProgress::Stage::Transcribing;
    p.percent = percent;
    (*relay->callback)(p);
  }
};

double _round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// Where a run's segments land: the packed speech, mapped back onto the recording from which
// `offset` seconds were cut off before the run, and the language the run decodes in.
struct SegmentPlace {
  const PackedSpeech* packed = nullptr;
  double offset = 0;
  double audio_seconds = 0;
  QByteArray language;
  double language_probability = 0;
};

// One segment of whisper.cpp's output: as the program keeps it (its text and words on the
// recording's timeline), and what choosing between two decodings of its window reads.
struct DecodedSegment {
  JobSegment segment;
  QString text;
  double packed_t0 = 0;  // seconds on the packed speech
  double packed_t1 = 0;
  double logprob_sum = 0;  // over its text tokens
  int text_tokens = 0;
};

// Segment `i` of a decoding held in `state`, whose samples began `shift` seconds into the packed
// speech.
DecodedSegment _segment(whisper_context* ctx, whisper_state* state, int i, double shift, const SegmentPlace& place) {
  const whisper_token eot = whisper_token_eot(ctx);
  const double seg_t0 = shift + whisper_full_get_segment_t0_from_state(state, i) / 100.0;
  const double seg_t1 = std::max(seg_t0, shift + whisper_full_get_segment_t1_from_state(state, i) / 100.0);
  DecodedSegment out;
  out.packed_t0 = seg_t0;
  out.packed_t1 = seg_t1;
  std::vector<TokenPiece> tokens;
  const int n_tokens = whisper_full_n_tokens_from_state(state, i);
  for (int j = 0; j < n_tokens; ++j) {
    if (whisper_full_get_token_id_from_state(state, i, j) >= eot) continue;  // special and timestamp tokens
    const whisper_token_data data = whisper_full_get_token_data_from_state(state, i, j);
    out.logprob_sum += data.plog;
    ++out.text_tokens;
    const double start = std::clamp(shift + data.t0 / 100.0, seg_t0, seg_t1);
    const double end = std::clamp(shift + data.t1 / 100.0, start, seg_t1);
    tokens.push_back({whisper_full_get_token_text_from_state(ctx, state, i, j), start, end});
  }
  auto on_recording = [&](double packed_seconds, bool is_end) {
    return std::clamp(place.offset + place.packed->source_time(packed_seconds, is_end), 0.0, place.audio_seconds);
  };
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  for (const WordTiming& w : words_from_tokens(tokens)) {
    double start = on_recording(w.start, false);
    const double end = on_recording(w.end, true);
    // A word wholly inside a pause would map past its own end: it stays where the speech ended.
    if (end < start) start = end;
    nlohmann::ordered_json word;
    word["word"] = to_utf8(w.word);
    word["start"] = _round_ms(start);
    word["end"] = _round_ms(end);
    words.push_back(std::move(word));
  }
  out.text = trim_unicode(QString::fromUtf8(whisper_full_get_segment_text_from_state(state, i)));
  nlohmann::ordered_json data;
  data["text"] = to_utf8(out.text);
  data["words"] = std::move(words);
  data["language"] = place.language.toStdString();
  data["language_probability"] = place.language_probability;
  out.segment.start = _round_ms(on_recording(seg_t0, false));
  out.segment.end = std::max(out.segment.start, _round_ms(on_recording(seg_t1, true)));
  out.segment.data = from_utf8(data.dump());
  return out;
}

WindowDecoding _window_decoding(const std::vector<DecodedSegment>& segments) {
  WindowDecoding decoding;
  double sum = 0;
  int tokens = 0;
  for (const DecodedSegment& s : segments) {
    decoding.segment_texts.push_back(s.text);
    sum += s.logprob_sum;
    tokens += s.text_tokens;
  }
  decoding.mean_logprob = tokens > 0 ? sum / tokens : -INFINITY;
  return decoding;
}

struct StateFree {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

// whisper.cpp reads at most n_text_ctx / 2 prompt tokens (224) and drops the start of a longer
// prompt, where the most used terms stand: the terms that fit are chosen here, counted by the
// model's own tokenizer (a Cyrillic name is a few tokens, not one per byte).
QString _prompt_of(whisper_context* ctx, const QStringList& terms) {
  if (terms.isEmpty()) return {};
  std::vector<whisper_token> tokens(1024);
  const auto count = [&](const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return whisper_tokenize(ctx, utf8.constData(), tokens.data(), static_cast<int>(tokens.size()));
  };
  return whisper_prompt_within_tokens(terms, count, whisper_n_text_ctx(ctx) / 2 - 1);
}

// Decodes the window of a looping segment once more, on a state of its own: the main run is in
// the middle of its own decoding on the context's state and goes on afterwards. The model is
// shared, so the second state costs only its caches, made the first time a loop is found.
class WindowRedecoder {
 public:
  WindowRedecoder(whisper_context* ctx, const whisper_full_params& main, const std::vector<float>& speech)
      : ctx_(ctx), speech_(speech), params_(main) {
    params_.new_segment_callback = nullptr;
    params_.new_segment_callback_user_data = nullptr;
    params_.progress_callback = nullptr;
    params_.progress_callback_user_data = nullptr;
    // Without the text before the window: the main run feeds each window the text of the ones
    // before it, which is how one loop carries on into the next window.
    params_.no_context = true;
    params_.n_max_text_ctx = 0;
    params_.initial_prompt = nullptr;
    // Temperature fallback, stricter than the main run's whisper.cpp defaults (entropy 2.4,
    // log-probability -1.0): a candidate whose last tokens repeat themselves (low entropy) or
    // that the model itself doubts is dropped for one sampled at the next temperature.
    params_.temperature = 0.0f;
    params_.temperature_inc = 0.2f;
    params_.entropy_thold = 2.8f;
    params_.logprob_thold = -0.8f;
  }

  // The window [t0, t1) of the packed speech, decoded again; empty when whisper.cpp found no
  // text in it. A stop of the main run (its abort check) ends this one too.
  std::vector<DecodedSegment> decode(double t0, double t1, const SegmentPlace& place) {
    std::vector<DecodedSegment> out;
    if (!state_) {
      state_.reset(whisper_init_state(ctx_));
      // Without memory for a second state the first decoding stays, as after a failed one.
      if (!state_) return out;
    }
    const auto total = static_cast<qint64>(speech_.size());
    const qint64 begin = std::clamp<qint64>(std::llround(t0 * kSampleRate), 0, total);
    const qint64 end = std::clamp<qint64>(std::llround(t1 * kSampleRate), begin, total);
    // Only the window's own samples: whisper.cpp makes the spectrogram of everything it is
    // given, and an hour of it to decode half a minute would cost more than the decoding.
    const int rc =
        whisper_full_with_state(ctx_, state_.get(), params_, speech_.data() + begin, static_cast<int>(end - begin));
    if (rc != 0) return out;  // aborted or failed: the first decoding stays
    const double shift = static_cast<double>(begin) / kSampleRate;
    const int n = whisper_full_n_segments_from_state(state_.get());
    for (int i = 0; i < n; ++i) out.push_back(_segment(ctx_, state_.get(), i, shift, place));
    return out;
  }

 private:
  whisper_context* ctx_;
  const std::vector<float>& speech_;
  whisper_full_params params_;
  std::unique_ptr<whisper_state, StateFree> state_;
};

// Takes each batch of segments whisper.cpp finishes, decodes the window of a looping one again
// and keeps the better decoding, and hands the batch on while the run goes on; a failure of the
// receiver stops the run through the abort check.
struct SegmentRelay {
  SegmentPlace place;
  const WhisperOptions* options = nullptr;
  WindowRedecoder* redecoder = nullptr;
  QString previous_text;  // of the last segment kept, for the check against repeats
  std::vector<JobSegment> segments;
  int first_pass = 0;  // segments of the first pass
  int looping = 0;     // ... that the check found looping
  int redecoded = 0;   // windows decoded again
  int replaced = 0;    // ... where the second decoding was kept
  std::exception_ptr failure;

  // The segment as it is, or what a second decoding of its window gave when that is better.
  std::vector<DecodedSegment> checked(DecodedSegment first) {
    const SegmentLoop loop = find_segment_loops({first.text}, previous_text).front();
    if (!loop.found()) return {std::move(first)};
    ++looping;
    if (!redecoder) return {std::move(first)};
    ++redecoded;
    std::vector<DecodedSegment> second = redecoder->decode(first.packed_t0, first.packed_t1, place);
    const bool better = second_decoding_is_better(_window_decoding({first}), _window_decoding(second), previous_text);
    qCInfo(lcWhisper).noquote() << QStringLiteral(
                                       "the window %1-%2 s repeats itself (%3 extra words): decoded again, %4")
                                       .arg(first.segment.start)
                                       .arg(first.segment.end)
                                       .arg(loop.extra_words)
                                       .arg(better ? QStringLiteral("the second decoding kept")
                                                   : QStringLiteral("the first decoding kept"));
    if (!better) return {std::move(first)};
    ++replaced;
    return second;
  }

  static void on_new_segments(whisper_context* ctx, whisper_state* state, int n_new, void* self) {
    auto* relay = static_cast<SegmentRelay*>(self);
    if (relay->failure) return;
    std::vector<JobSegment> batch;
    try {
      const int n = whisper_full_n_segments_from_state(state);
      for (int i = std::max(0, n - n_new); i < n; ++i) {
        ++relay->first_pass;
        for (DecodedSegment& kept : relay->checked(_segment(ctx, state, i, 0.0, relay->place))) {
          relay->previous_text = kept.text;
          batch.push_back(std::move(kept.segment));
        }
      }
      if (relay->options->on_segments) relay->options->on_segments(batch);
    } catch (...) {
      relay->failure = std::current_exception();
    }
    relay->segments.insert(relay->segments.end(), batch.begin(), batch.end());
  }
  static bool should_abort(void* self) {
    const auto* relay = static_cast<SegmentRelay*>(self);
    return relay->failure || (relay->options->cancel && relay->options->cancel->load());
  }
};

// The language an earlier run found, from its first segment that names one.
std::optional<std::pair<QString, double>> _earlier_language(const std::vector<JobSegment>& earlier) {
  const TranscriptionResult joined = join_whisper_segments(earlier);
  if (!joined.language) return std::nullopt;
  return std::make_pair(*joined.language, joined.language_probability.value_or(0.0));
}

std::timed_mutex g_engine_mutex;  // one model in memory at a time

}  // namespace

QString whisper_engine_package_name() { return QStringLiteral("whisper.cpp"); }

TranscriptionResult transcribe_whisper_in_process(const QString& audio_path, const QString& models_dir,
                                                  const QString& model_name, const QString& device,
                                                  const QString& compute_type, EngineTools tools,
                                                  const EngineProgressCallback& progress,
                                                  const WhisperOptions& options) {
  // Waiting for another job's model to leave memory is part of the run: a stop is honoured here.
  std::unique_lock lock(g_engine_mutex, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(100))) throw_if_cancelled(options.cancel);
  _install_logging();
  if (!QDir().mkpath(models_dir)) {
    throw _start_error(QStringLiteral("не удалось создать папку моделей %1").arg(QDir::toNativeSeparators(models_dir)));
  }
  // Set explicitly: whisper.cpp's own default is four threads whatever the machine.
  const int threads = physical_core_count();
  ContextPtr ctx;
  PackedSpeech packed;
  std::optional<QString> language;
  std::optional<double> language_probability;
  double audio_seconds = 0;
  // A continued run starts where the last stored segment ended.
  const double offset = options.earlier.empty() ? 0.0 : options.earlier.back().end;
  const auto earlier_language = _earlier_language(options.earlier);
  SegmentRelay relay_segments;
  relay_segments.options = &options;
  if (!options.earlier.empty())
    relay_segments.previous_text = join_whisper_segments({options.earlier.back()}).transcript;
  bool stopped = false;
  try {
    const bool use_gpu = _use_gpu(device);
    const QString model_path = _model_path(tools.http, models_dir, model_name, compute_type, progress);
    const QString vad_path = _vad_model_path(tools.http, models_dir, progress);
    _check_whisper_model_file(model_path);
    _check_vad_model_file(vad_path);

    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = use_gpu;
    // Every backend of whisper.cpp 1.9 has the fused attention, the CPU included; it is only
    // incompatible with DTW token times, which the program does not use.
    cparams.flash_attn = true;
    ctx.reset(whisper_init_from_file_with_params(_native_path(model_path).constData(), cparams));
    if (!ctx) {
      throw StartFailure(
          QStringLiteral("whisper.cpp не смог загрузить модель %1").arg(QDir::toNativeSeparators(model_path)));
    }

    throw_if_cancelled(options.cancel);
    std::vector<float> samples = _decode_audio(tools.runner, audio_path);
    if (samples.size() > static_cast<size_t>(INT_MAX)) {
      throw StartFailure(QStringLiteral("запись слишком длинная для whisper.cpp"));
    }
    audio_seconds = static_cast<double>(samples.size()) / kSampleRate;
    const auto skipped = std::min(samples.size(), static_cast<size_t>(std::llround(offset * kSampleRate)));
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(skipped));
    if (!samples.empty()) packed = PackedSpeech::pack(samples, _speech_ranges(vad_path, samples, threads), kSampleRate);
    throw_if_cancelled(options.cancel);

    if (!packed.empty()) {
      const auto& speech = packed.samples();
      const int n_speech = static_cast<int>(speech.size());
      if (earlier_language) {
        // The rest of a recording is in the language its beginning was found in.
        language = earlier_language->first;
        language_probability = earlier_language->second;
      } else if (whisper_is_multilingual(ctx.get())) {
        // The language of the first 30 s of speech, as whisper.cpp would detect it itself, but
        // with its probability.
        const int n_detect = std::min(n_speech, WHISPER_CHUNK_SIZE * kSampleRate);
        if (whisper_pcm_to_mel(ctx.get(), speech.data(), n_detect, threads) != 0) {
          throw StartFailure(QStringLiteral("whisper.cpp не смог подготовить спектрограмму"));
        }
        std::vector<float> probs(static_cast<size_t>(whisper_lang_max_id()) + 1, 0.0f);
        const int id = whisper_lang_auto_detect(ctx.get(), 0, threads, probs.data());
        if (id < 0) throw StartFailure(QStringLiteral("whisper.cpp не смог определить язык"));
        language = QString::fromUtf8(whisper_lang_str(id));
        language_probability = probs[static_cast<size_t>(id)];
      } else {
        language = QStringLiteral("en");  // an English-only model
        language_probability = 1.0;
      }
      const QByteArray language_code = language->toUtf8();

      const bool beam = whisper_uses_beam_search(options.speed, whisper_model_n_audio_state(ctx.get()), use_gpu);
      whisper_full_params params =
          whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
      params.n_threads = threads;
      params.beam_search.beam_size = beam ? 5 : 1;
      params.greedy.best_of = beam ? 5 : 1;  // candidates when falling back to sampling
      params.language = language_code.constData();
      params.detect_language = false;
      // The word list before every 30 s window, not only the first: a lecture's names come up
      // throughout, and the text of the windows before would soon push the list out.
      const QByteArray prompt = _prompt_of(ctx.get(), options.prompt_terms).toUtf8();
      if (!prompt.isEmpty()) {
        params.initial_prompt = prompt.constData();
        params.carry_initial_prompt = true;
      }
      params.token_timestamps = true;
      params.print_progress = false;
      params.print_realtime = false;
      params.print_timestamps = false;
      params.print_special = false;
      params.vad = false;  // done above, so token times can be mapped back to the recording
      ProgressRelay relay{&progress};
      params.progress_callback = &ProgressRelay::on_progress;
      params.progress_callback_user_data = &relay;
      relay_segments.place = {&packed, offset, audio_seconds, language_code, language_probability.value_or(0.0)};
      params.new_segment_callback = &SegmentRelay::on_new_segments;
      params.new_segment_callback_user_data = &relay_segments;
      params.abort_callback = &SegmentRelay::should_abort;
      params.abort_callback_user_data = &relay_segments;
      WindowRedecoder redecoder(ctx.get(), params, speech);
      if (options.redecode_loops) relay_segments.redecoder = &redecoder;
      const int rc = whisper_full(ctx.get(), params, speech.data(), n_speech);
      // A run that ended anyway before it noticed the stop has finished: its result counts.
      stopped = rc != 0 && (relay_segments.failure || (options.cancel && options.cancel->load()));
      if (rc != 0 && !stopped)
        throw StartFailure(QStringLiteral("whisper.cpp завершил распознавание с кодом %1").arg(rc));
    }
  } catch (const CancelledError&) {
    throw;
  } catch (const Error& e) {
    throw _start_error(e.message());
  } catch (const std::exception& e) {
    throw _start_error(QString::fromUtf8(e.what()));
  }

  // The segments finished before the stop have been handed out already and stay where they went.
  if (relay_segments.failure) std::rethrow_exception(relay_segments.failure);
  if (stopped) throw CancelledError();
  std::vector<JobSegment> segments = options.earlier;
  segments.insert(segments.end(), relay_segments.segments.begin(), relay_segments.segments.end());
  TranscriptionResult result = join_whisper_segments(segments);
  result.audio_seconds = std::max(0.0, audio_seconds - offset);
  if (QString note = whisper_redecoding_note(relay_segments.redecoded, relay_segments.replaced); !note.isEmpty()) {
    result.notes << note;
  }
  if (options.loop_stats) {
    *options.loop_stats = {relay_segments.first_pass, relay_segments.looping, relay_segments.redecoded,
                           relay_segments.replaced};
  }
  // With nothing left to transcribe after the earlier segments, theirs is the language.
  if (language) {
    result.language = language;
    result.language_probability = language_probability;
  }
  if (progress) {
    EngineProgress done;
    done.stage = EngineProgress::Stage::Transcribing;
    done.percent = 100;
    progress(done);
  }
  return result;
}

}  // namespace glasopis
