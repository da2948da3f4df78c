#pragma once
// The command line's recording: the recorder on an event loop of its own until Ctrl+C, the
// time asked for, or a fault ends it.
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "record/recorder.h"

namespace glasopis::cli {

struct TerminalRecording {
  std::optional<UnfinishedRecording> recording;  // nothing when no sound was written
  QString problem;                               // why it ended on its own, if it did
};

// Records until `interrupts` rises above zero, `options.max_seconds` of sound is written or the
// recorder ends on its own; `say` gets the lines for the user. Throws RecordingError when the
// recording cannot start.
TerminalRecording record_in_terminal(std::shared_ptr<const LocalSettings> settings, const Recorder::Options& options,
                                     const std::atomic<int>& interrupts,
                                     const std::function<void(const QString&)>& say);

}  // namespace glasopis::cli
