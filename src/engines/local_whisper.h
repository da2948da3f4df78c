#pragma once
// Local Whisper: the external worker beside the program, or whisper.cpp in process.
#include <QString>
#include <QStringList>

#include "core/process.h"
#include "core/transcription.h"
#include "engines/whisper_inprocess.h"

namespace glasopis {

// Transcribes `audio_path` with the worker when both worker files exist under `root_dir`, else in
// process. Throws EngineError with the program's messages; other failures (the worker cannot be
// started, its result file is missing or not JSON) reach the caller as they are.
// `options.cancel` stops whisper.cpp in process; the worker is stopped through `tools.runner`.
TranscriptionResult transcribe_whisper(const QString& audio_path, const QString& models_dir, const QString& model_name,
                                       const QString& device, const QString& compute_type, const QString& root_dir,
                                       EngineTools tools, const EngineProgressCallback& progress = {},
                                       const WhisperOptions& options = {});

// The worker's files under the root folder.
QString whisper_worker_script(const QString& root_dir);
QString whisper_worker_python(const QString& root_dir);

// Existing CUDA library folders in candidate order: cuda-bin, cuda and
// .venv/Lib/site-packages/ctranslate2 under the root folder, then the folders listed in the
// environment variable GLASOPIS_CUDA_LIBRARY_DIRS (separated like PATH).
QStringList cuda_library_dirs(const QString& root_dir);

// Runs the worker. The result file is removed in every case once the worker has started.
TranscriptionResult _run_whisper_worker(ProcessRunner& runner, const QString& audio_path, const QString& models_dir,
                                        const QString& model_name, const QString& device, const QString& compute_type,
                                        const QString& root_dir);

// The last 1200 characters of stderr, else stdout, else `fallback`, trimmed before the cut.
QString _failure_tail(const QByteArray& stderr_bytes, const QByteArray& stdout_bytes, const QString& fallback);

}  // namespace glasopis
