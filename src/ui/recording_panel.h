#pragma once
// The record section of the first page: the microphone (remembered), a level meter, record
// (Ctrl+R), pause and resume, stop. At stop the pieces become a job with the page's engine; at
// the window's start a recording a crash left is offered for saving.
#include <QFrame>
#include <QString>
#include <functional>
#include <memory>

#include "record/pieces.h"
#include "ui/app_context.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace glasopis {

class DraftSource;
class Recorder;

class RecordingPanel : public QFrame {
  Q_OBJECT
 public:
  // `provider` gives the engine chosen on the page when a recording is saved.
  RecordingPanel(AppContext& context, std::function<QString()> provider, QWidget* parent = nullptr);
  ~RecordingPanel() override;

  // Starts recording from the chosen microphone; with none, says so (status line and a box).
  void start_recording();
  void toggle_pause();
  // Stops and saves the recording as a job (the joining runs off the GUI thread).
  void stop_recording();
  // Asks about each recording the last run left unsaved; a Yes saves it as a job.
  void offer_unfinished();
  // The system's microphones again, the remembered one chosen.
  void refresh_inputs();

  bool is_recording() const;
  QPushButton* record_button() const { return record_; }
  QPushButton* pause_button() const { return pause_; }
  QPushButton* stop_button() const { return stop_; }
  QComboBox* input_choice() const { return inputs_; }
  QProgressBar* level_meter() const { return level_; }
  QLabel* status_label() const { return status_; }
  // The live words while local Whisper is the chosen engine; hidden until the first line. The
  // saved job's result takes its place.
  QPlainTextEdit* draft() const { return draft_; }

 signals:
  // A recording became a job.
  void job_saved(const QString& job_id);

 private:
  void _save(const UnfinishedRecording& recording, const QString& problem);
  void _remember_input();
  void _render();
  void _start_draft();

  AppContext& context_;
  std::function<QString()> provider_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<DraftSource> live_;
  QPlainTextEdit* draft_ = nullptr;
  QComboBox* inputs_ = nullptr;
  QPushButton* record_ = nullptr;
  QPushButton* pause_ = nullptr;
  QPushButton* stop_ = nullptr;
  QProgressBar* level_ = nullptr;
  QLabel* time_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* clock_ = nullptr;
  int saving_ = 0;
};

}  // namespace glasopis
