#pragma once
// The actions of the job view: export the open tab, edit the prompt behind it, process the job
// again through any transcription provider or only its AI stage again, separate the
// speakers, and stop a job in progress.
#include <QObject>
#include <QString>
#include <optional>

#include "ui/app_context.h"

namespace glasopis {

class JobView;

// The note the prompt editor shows above every prompt: the sentence about time references that
// the program adds to each request itself.
QString fixed_prompt_note();

class ResultActions : public QObject {
  Q_OBJECT
 public:
  // Connects the job view's buttons to the actions below.
  ResultActions(AppContext& context, JobView* view, QObject* parent = nullptr);

  // The key of the open tab ("transcript" when the index is outside the table).
  QString active_result_key() const;
  void export_active_result();
  void edit_active_prompt();
  // The job again through a provider of the "Повторить через…" menu when its settings are
  // complete; otherwise says what to enter.
  void retry_current_job_with(const QString& provider_id);
  // Goes on with a local Whisper job after the segments it stored.
  void resume_current_job();
  // Puts back the result a retry kept, after asking.
  void bring_back_previous_result();
  void generate_current_speakers();
  void stop_current_job();
  // The AI stage again on the stored transcript, with the AI provider chosen now.
  // Queues the translation of the shown job's subtitles into `language` ("en").
  void translate_current_subtitles(const QString& language);
  void retry_current_job_ai();

 signals:
  // A job was queued again or handed to the speaker stage: the history should show it.
  void job_changed();

 private:
  void _info(const QString& text) const;
  // Asks first when the shown job has a transcript; true when the retry may go ahead.
  // Whether to go on, and whether to keep the current result (with the user's corrections and
  // speaker names) beyond the retry; nothing when the user declined.
  std::optional<bool> _confirm_retry() const;
  void _retry(const QString& provider_id);

  AppContext& context_;
  JobView* view_;
  // A copy of the recording with chapters is being written beside the window.
  bool recording_export_running_ = false;
};

}  // namespace glasopis
