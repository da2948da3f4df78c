#pragma once
// Whisper inside the program's own process (whisper.cpp).
#include <QString>
#include <atomic>
#include <functional>
#include <vector>

#include "core/transcription.h"
#include "store/storage.h"

namespace glasopis {

// The name under which the in-process engine is installed, for the not-installed message.
QString whisper_engine_package_name();

// What the check for repetition loops did in one run.
struct WhisperLoopStats {
  int segments = 0;   // segments whisper.cpp wrote in the first pass
  int looping = 0;    // ... that looked like a loop
  int redecoded = 0;  // windows of looping segments decoded again
  int replaced = 0;   // ... where the second decoding was kept
};

// How a run of whisper.cpp decodes.
struct WhisperOptions {
  // The "Скорость и точность" setting: "accurate" (beam search of 5), "fast" (greedy decoding,
  // best of 1) or "auto" (greedy for models from medium up on the CPU, beam search otherwise).
  QString speed = QStringLiteral("auto");
  // Segments an earlier run of the same job finished. The run goes on from the end of the last
  // one, in the language they were found in, and the result joins them with the new segments.
  std::vector<JobSegment> earlier;
  // Called on the engine's thread with every batch of segments whisper.cpp finishes, on the
  // recording's timeline. A throw stops the run and reaches the caller.
  std::function<void(const std::vector<JobSegment>&)> on_segments;
  // Set from another thread to stop the run; the segments finished so far have been handed out.
  const std::atomic<bool>* cancel = nullptr;
  // A segment that repeats a short phrase over and over, or the segment before it, has its window
  // decoded again (see whisper_loops.h); off only to measure what that costs.
  bool redecode_loops = true;
  // Filled at the end of a finished run when set.
  WhisperLoopStats* loop_stats = nullptr;
  // The word list, most used first: as many terms as whisper.cpp's prompt takes, counted with the
  // model's own tokenizer, go into the initial prompt of every window.
  QStringList prompt_terms;
};

// The one result the pipeline expects from a run's segments (earlier ones first): their texts
// joined by spaces, their words in order, the language of the first that names one.
TranscriptionResult join_whisper_segments(const std::vector<JobSegment>& segments);

// Whether a run decodes with beam search: `model_width` is the model's audio state size (1024 from
// medium up).
bool whisper_uses_beam_search(const QString& speed, int model_width, bool on_gpu);

// The processor cores of this machine, not their hardware threads: whisper.cpp gains nothing from
// a core's second thread and loses to the contention. At least 1.
int physical_core_count();
// The same from a Linux sysfs CPU folder (/sys/devices/system/cpu); 0 when it tells nothing.
int physical_cores_from_sysfs(const QString& cpu_dir);

// Transcribes `audio_path` in process. Throws EngineError with the program's messages (not
// installed, CUDA libraries missing, failed to start), CancelledError soon after `options.cancel` is set
// (whisper.cpp's abort callback; downloads and FFmpeg stop through `tools`).
TranscriptionResult transcribe_whisper_in_process(const QString& audio_path, const QString& models_dir,
                                                  const QString& model_name, const QString& device,
                                                  const QString& compute_type, EngineTools tools,
                                                  const EngineProgressCallback& progress = {},
                                                  const WhisperOptions& options = {});

}  // namespace glasopis
