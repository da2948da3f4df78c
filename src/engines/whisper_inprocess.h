#pragma once
// Whisper inside the program's own process (whisper.cpp).
#include <QString>
#include <atomic>
#include <functional>

#include "core/transcription.h"

namespace glasopis {

// The name under which the in-process engine is installed, for the not-installed message.
QString whisper_engine_package_name();

// Transcribes `audio_path` in process. Throws EngineError with the program's messages (not
// installed, CUDA libraries missing, failed to start), CancelledError soon after `cancel` is set
// (whisper.cpp's abort callback; downloads and FFmpeg stop through `tools`).
TranscriptionResult transcribe_whisper_in_process(const QString& audio_path, const QString& models_dir,
                                                  const QString& model_name, const QString& device,
                                                  const QString& compute_type, EngineTools tools,
                                                  const EngineProgressCallback& progress = {},
                                                  const std::atomic<bool>* cancel = nullptr);

}  // namespace glasopis
