#include "record/saving.h"

#include <QFile>

#include "service/providers.h"

namespace glasopis {

LocalJob save_recording_as_job(LocalTranscriberService& service, ProcessRunner& runner,
                               const UnfinishedRecording& recording, const std::optional<QString>& provider) {
  const QString joined = join_recording_pieces(runner, recording);
  std::optional<QString> chosen = provider;
  if (!chosen && active_provider_ids().contains(recording.folder.provider)) chosen = recording.folder.provider;
  std::vector<LocalJob> jobs;
  try {
    jobs = service.add_paths({joined}, chosen);
  } catch (...) {
    QFile::remove(joined);
    throw;
  }
  if (jobs.empty()) {
    QFile::remove(joined);
    throw RecordingError(QStringLiteral("Не удалось поставить запись в очередь."));
  }
  remove_recording_folder(recording.folder.dir);
  return jobs.front();
}

}  // namespace glasopis
