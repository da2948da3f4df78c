#pragma once
// A recording's pieces become an ordinary job: joined by FFmpeg, added to the service with the
// chosen engine, and the pieces removed once the job holds the joined file.
#include <optional>

#include "record/pieces.h"
#include "service/service.h"

namespace glasopis {

// Joins the pieces (join_recording_pieces) and queues the joined file as a job with `provider`,
// else the provider the recording was begun with (when it still runs), else the default. The
// folder of pieces goes once the job exists; on any failure it stays, marker and all, for the
// next start to offer again. Throws RecordingError or FfmpegError.
LocalJob save_recording_as_job(LocalTranscriberService& service, ProcessRunner& runner,
                               const UnfinishedRecording& recording,
                               const std::optional<QString>& provider = std::nullopt);

}  // namespace glasopis
