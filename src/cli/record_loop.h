#pragma once
// The command line's recording: the recorder on an event loop of its own until Ctrl+C, the
// time asked for, or a fault ends it.
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "record/live_draft.h"
#include "record/recorder.h"

namespace glasopis::cli {

struct TerminalRecording {
  std::optional<UnfinishedRecording> recording;  // nothing when no sound was written
  QString problem;                               // why it ended on its own, if it did
};

// Makes the live draft for a recording in `format`; nothing for none.
using DraftMaker = std::function<std::unique_ptr<DraftSource>(const PcmFormat& format)>;

// Records until `interrupts` rises above zero, `options.max_seconds` of sound is written or the
// recorder ends on its own; `say` gets the lines for the user, `draft_line` the draft's lines
// (the draft's last stretch is waited for, a few seconds at most). Throws RecordingError when
// the recording cannot start.
TerminalRecording record_in_terminal(std::shared_ptr<const LocalSettings> settings, const Recorder::Options& options,
                                     const std::atomic<int>& interrupts, const std::function<void(const QString&)>& say,
                                     const DraftMaker& make_draft = {},
                                     const std::function<void(const QString&)>& draft_line = {});

}  // namespace glasopis::cli
