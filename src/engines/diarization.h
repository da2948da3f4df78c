#pragma once
// Local speaker diarization: who speaks when in a job's MP3. pyannote.audio does the work in
// an external worker process (`diarize_worker.py` run by the `.venv` interpreter in the root
// folder); every ordinary outcome, good or bad, comes back as a status message.
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/process.h"

namespace glasopis {

struct DiarizationResult {
  // Speaker turns, each with at least `start`, `end` (seconds) and `speaker`; worker turns are
  // passed on exactly as the worker wrote them.
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  // Russian status text for the user.
  QString message;
};

// The folder that holds the worker script installed with the program: share/glasopis beside the
// program's bin folder, or the program's own folder in the portable build.
QString installed_worker_dir();

// Diarizes `audio_path` with the Hugging Face `token` on `device` ("cpu", "cuda" or "auto").
// The worker script is the root folder's own copy when there is one, else the one in
// `installed_dir`; its interpreter is always the root folder's `.venv`.
// A missing token, a failed or confused worker and a missing pyannote.audio all return no
// segments and a message saying why. Throws only when the worker cannot be started
// (ProcessStartError). The token never appears in the message.
// How every message of a diarization that produced no turns begins.
QString diarization_not_done_prefix();

DiarizationResult diarize_audio_locally(ProcessRunner& runner, const QString& audio_path,
                                        const std::optional<QString>& token, const QString& device,
                                        const QString& root_dir, const QString& installed_dir = installed_worker_dir());

}  // namespace glasopis
