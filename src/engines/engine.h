#pragma once
// One interface for every transcription engine, and the registry that picks one by provider id.
#include <QString>
#include <functional>
#include <memory>

#include "core/cancel.h"
#include "core/transcription.h"
#include "settings/config.h"

namespace glasopis {

class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;

  // The job's message while the engine works, before any progress arrives.
  virtual QString starting_message(const LocalSettings& settings) const = 0;
  // Transcribes the MP3 at `audio_path`. Progress may be reported from the calling thread.
  // Throws EngineError (or another Error) with a message for the user, CancelledError soon after
  // `cancel` is set.
  virtual TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                         const EngineProgressCallback& progress, const CancelFlag& cancel) = 0;
  // Whether the speaker stage should run after a job of this engine (the engine itself knows no
  // speakers).
  virtual bool wants_speaker_stage() const { return false; }
};

// The engine for a provider id; nullptr when no engine runs that provider.
std::unique_ptr<TranscriptionEngine> make_engine(const QString& provider_id, EngineTools tools);

}  // namespace glasopis
