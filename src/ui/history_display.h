#pragma once
// What the history page shows for stored jobs (list tooltips, the activity line, the job's meta
// line, the announcement texts) and the two signatures that tell a refresh whether anything it
// shows has changed since the last one.
#include <QString>
#include <QStringView>
#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "store/storage.h"

namespace glasopis {

struct StatusLabel {
  QStringView status;
  QStringView label;
};

// The Russian label of every status the program writes.
extern const std::array<StatusLabel, 6> STATUS_LABELS;

// The label of `status`, or the status itself when the program does not know it.
QString status_label(const QString& status);
// "queued", "extracting_audio", "transcribing" or "processing".
bool is_active_status(const QString& status);

// The states a history row's coloured mark tells apart.
enum class StatusMark { queued, running, done, warning, stopped, failed };
// "queued" waits; the other active statuses run; "done" is done; "error" and anything the
// program does not know count as failed.
StatusMark status_mark(const QString& status);
// The mark of a job, which also looks at how it ended: stopped by the user (grey, no failure),
// or done with something missing (its AI stage failed, or a retry failed and the earlier result
// was kept) — the warning mark.
StatusMark job_status_mark(const LocalJobSummary& job);
// The state a person reads for a job: the status label, "остановлено" for a stopped job, and for a
// done job with a warning what went wrong ("готово, AI-обработка не удалась").
QString job_state_label(const LocalJobSummary& job);

// The second line of a job's row: when it was added and its state,
// "07.03.2025 09:05 · идет транскрибация".
QString history_row_details(const LocalJobSummary& job);

// The text of a job's row in the history list: its original file name.
QString format_history_item_text(const LocalJobSummary& job);
// "{provider} · {status label} · обновлено {age} назад", the age counted up to `now`
// (wall-clock seconds since the Unix epoch).
QString history_item_tooltip(const LocalJobSummary& job, double now);

// The line above the history list, and whether work is going on (the busy indicator).
struct HistoryActivity {
  QString text;
  bool busy = false;
};
HistoryActivity history_activity(const std::vector<JobStateCount>& counts);
HistoryActivity history_activity(const std::vector<LocalJobSummary>& jobs);

// How far a running job has got, when its message tells ("Отправляю аудио в Deepgram: 45%",
// "Транскрибация Local Whisper: 37%, осталось ~4 мин"); nothing for other jobs.
std::optional<int> job_progress_percent(const LocalJobSummary& job);

// The bodies of the "Окно ошибки" and "Транскрибация готова" boxes.
QString error_announcement_text(const LocalJobSummary& job);
QString done_announcement_text(const LocalJobSummary& job);
// A "done" job whose retried run failed and that kept its earlier result: announced as a failure.
bool kept_previous_result(const LocalJobSummary& job);
// "{file}\n\n{error}\n\nПовтор не удался, сохранен прежний результат."
QString kept_result_announcement_text(const LocalJobSummary& job);

// The job view's line under the title: provider, status, update time, audio, language,
// durations, progress message and error, joined by " · ". Looks at the disk for the audio file.
QString job_meta_line(const LocalJob& job);
// Who works on an active job right now: FFmpeg while the audio is extracted, the transcription
// service while it transcribes, then the AI provider being asked (named by the job's progress
// message, `ai_model` when it names none). Nothing for a job that waits or has ended.
std::optional<QString> stage_actor(const LocalJob& job, const QString& ai_model);
// The check box of a deletion's question, and the keys its answer is remembered under: one for
// the history's Delete key (off at first: a recording is not trashed by a slip of the fingers),
// one for the cleanup of many jobs (on at first, as that page says).
inline constexpr QStringView kTrashSourcesOption = u"Переместить исходные записи в корзину";
inline constexpr QStringView kTrashSourcesKeyHistory = u"trashSourcesOnDelete";
inline constexpr QStringView kTrashSourcesKeyCleanup = u"trashSourcesOnCleanup";
// The sentence of the question about the originals the check box would trash: "На диске есть
// 2 исходные записи." or "Исходных записей на диске нет.".
QString source_files_text(qsizetype sources);
// A transcript to work on and its audio still on disk.
bool can_run_speaker_diarization(const LocalJob& job);

// For each listed job, in list order: id, original file name, provider, status, update time,
// error, message.
using HistoryListEntry =
    std::tuple<QString, QString, QString, QString, double, std::optional<QString>, std::optional<QString>>;
using HistoryListSignature = std::vector<HistoryListEntry>;
HistoryListSignature history_list_signature(const std::vector<LocalJobSummary>& jobs);

// Everything of a job that its view shows, in a fixed order: the row without its source path and
// creation time (the word list is the timed text's).
using JobRenderSignature =
    std::tuple<QString, QString, QString, QString, double, std::optional<QString>, QString, OutputTexts,
               std::optional<QString>, std::optional<QString>, std::optional<QString>, std::optional<double>,
               std::optional<double>, std::optional<double>, std::optional<QString>, QString, std::optional<double>,
               QString, QString, QString>;
JobRenderSignature job_render_signature(const LocalJob& job);

}  // namespace glasopis
