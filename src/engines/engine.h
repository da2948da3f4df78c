#pragma once
// One interface for every transcription engine, and the registry that picks one by provider id.
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "core/cancel.h"
#include "core/glossary.h"
#include "core/transcription.h"
#include "settings/config.h"
#include "store/storage.h"

namespace glasopis {

// Where an engine that can continue an interrupted run keeps what it has finished of one job.
struct SegmentJournal {
  // What earlier runs of the job stored, in order; the next run goes on after the last.
  std::vector<JobSegment> earlier;
  // Stores a batch of newly finished segments; called on the engine's thread while it works.
  std::function<void(const std::vector<JobSegment>&)> append;
};

class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;

  // The journal for the next transcribe(); an engine that cannot continue a run ignores it.
  virtual void keep_segments(SegmentJournal) {}
  // The word list for the next transcribe(), most used first: each engine sends what its own
  // vocabulary field takes of it (within the service's documented limits); one without such a
  // field ignores it.
  virtual void hear_terms(std::vector<GlossaryTerm>) {}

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
