#pragma once
// Whisper inside the program's own process (whisper.cpp).
#include <QString>
#include <functional>

#include "core/transcription.h"

namespace glasopis {

// Progress of a long in-process run, for the job's message.
struct WhisperProgress {
  enum class Stage { DownloadingModel, Transcribing };
  Stage stage = Stage::Transcribing;
  QString file_name;       // the model file being downloaded
  qint64 bytes_done = 0;   // download: bytes so far
  qint64 bytes_total = 0;  // download: announced size, 0 when unknown
  int percent = 0;         // 0..100
};
using WhisperProgressCallback = std::function<void(const WhisperProgress&)>;

// The name under which the in-process engine is installed, for the not-installed message.
QString whisper_engine_package_name();

// Transcribes `audio_path` in process. Throws EngineError with the program's messages (not
// installed, CUDA libraries missing, failed to start).
TranscriptionResult transcribe_whisper_in_process(const QString& audio_path, const QString& models_dir,
                                                  const QString& model_name, const QString& device,
                                                  const QString& compute_type,
                                                  const WhisperProgressCallback& progress = {});

}  // namespace glasopis
