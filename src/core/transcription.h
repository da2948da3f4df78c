#pragma once
// What every transcription engine gives back.
#include <QString>
#include <QStringList>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/http.h"
#include "core/process.h"

namespace glasopis {

struct TranscriptionResult {
  QString transcript;
  // Word records as the engine made them: objects with "word", "start", "end" and maybe more.
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  std::optional<QString> language;
  std::optional<double> language_probability;
  // Seconds of the recording this run transcribed, where the engine knows (a continued run
  // counts only what it did itself).
  std::optional<double> audio_seconds;
  // What the user should know about how the result came about (times spread over words, words
  // dropped for impossible times, pieces sent): sentences for the job's message.
  QStringList notes;
};

// The MP3 an engine sends, read whole. Error naming the file when it cannot be read.
QByteArray read_audio_file(const QString& path);

// Progress of a long engine run, for the job's message.
struct EngineProgress {
  // Uploading: the audio on its way to a cloud service, `percent` of its bytes sent.
  enum class Stage { DownloadingModel, Uploading, Transcribing };
  Stage stage = Stage::Transcribing;
  QString file_name;       // the model file being downloaded
  QString service;         // uploading: the service the audio goes to
  qint64 bytes_done = 0;   // download: bytes so far
  qint64 bytes_total = 0;  // download: announced size, 0 when unknown
  int percent = 0;         // 0..100
  // When not empty, the job's message as it is (pieces sent so far, a wait the service asked for).
  QString message;
};
using EngineProgressCallback = std::function<void(const EngineProgress&)>;

// What an engine uses of the outside world: handed down by the service, never a singleton.
struct EngineTools {
  HttpClient& http;
  ProcessRunner& runner;
};

}  // namespace glasopis
