#pragma once
// Page 0: choose files and folders, pick the transcription provider, start.
#include <QHash>
#include <QPushButton>
#include <QStringList>
#include <QStringView>
#include <QWidget>
#include <array>
#include <optional>

#include "service/providers.h"
#include "store/storage.h"
#include "ui/app_context.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QListWidget;

namespace glasopis {

class RecordingPanel;

// The card of one provider: name and state on two lines, the description as its tooltip. A card
// whose provider lacks a required setting cannot be chosen and says on its tooltip what to enter.
class ProviderCard : public QPushButton {
  Q_OBJECT
 public:
  explicit ProviderCard(const ProviderInfo& provider, QWidget* parent = nullptr);
  const QString& provider_id() const { return provider_.id; }
  // Whether the provider's required settings hold values now.
  void set_configured(bool configured);
  // An engine runs the provider and its settings are complete.
  bool usable() const { return usable_; }
  QSize sizeHint() const override { return {210, 62}; }
  QSize minimumSizeHint() const override { return {140, 62}; }

 private:
  ProviderInfo provider_;
  bool usable_ = false;
};

// Why a path given to the page stays off its list ("такого файла или папки нет", "это не аудио- и
// не видеофайл"); nothing for an existing folder or media file.
std::optional<QString> why_left_out(const QString& path);

class NewTranscriptionPage : public QWidget {
  Q_OBJECT
 public:
  NewTranscriptionPage(AppContext& context, QWidget* parent = nullptr);

  // "Медиафайлы (*.aac *.aiff …)": every supported extension, sorted.
  static QString media_file_filter();

  void choose_files();
  void choose_folder();
  // Appends the paths not listed yet, in order. Paths that do not exist and files that are not
  // media stay off the list, and one warning names each of them with the reason.
  void add_selected_paths(const QStringList& paths);
  void clear_selected_paths();
  void render_selected_paths();
  // Hands the chosen paths that still exist to the service with the chosen provider and shows
  // the history with the first new job.
  void start_transcription();
  // Sets every card from the current settings: a provider whose required settings are empty
  // cannot be chosen.
  void refresh_provider_cards();
  // The status line after a start: how many of the jobs it queued are finished ("Готово 3 из 5.").
  void follow_started_jobs(const std::vector<LocalJobSummary>& jobs);
  // Refreshes the cards; a provider no engine runs or one not set up selects local Whisper.
  void _select_provider(const QString& provider_id);

  const QStringList& selected_paths() const { return selected_paths_; }
  const QString& selected_provider() const { return selected_provider_; }
  const QHash<QString, ProviderCard*>& provider_buttons() const { return provider_buttons_; }
  QListWidget* selected_files() const { return list_; }
  QLabel* status_label() const { return status_; }
  QPushButton* start_button() const { return start_button_; }
  // "Без словаря": the jobs of the next start hear no word list.
  QCheckBox* no_glossary_box() const { return no_glossary_; }
  // "≈ 25 мин" beside the status while local Whisper is chosen for files of known length and a
  // run with the current model has been measured; hidden otherwise.
  QLabel* expected_time_label() const { return expected_time_; }
  // Recording a lecture from a microphone (Ctrl+R).
  RecordingPanel* recording_panel() const { return recording_; }

 signals:
  // Jobs were queued; `first_job_id` is the one the user expects to see.
  void jobs_started(const QString& first_job_id);

 private:
  AppContext& context_;
  QStringList selected_paths_;
  QString selected_provider_;
  QHash<QString, ProviderCard*> provider_buttons_;
  QButtonGroup* provider_group_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QCheckBox* no_glossary_ = nullptr;
  QStringList started_job_ids_;
  QLabel* expected_time_ = nullptr;
  RecordingPanel* recording_ = nullptr;
  // Counts the estimates asked for: an answer to an older question is dropped.
  int estimate_request_ = 0;

  void _update_expected_time();
};

}  // namespace glasopis
