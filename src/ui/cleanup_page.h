#pragma once
// Page 2: every job with the number and size of its files on disk, and complete deletion of the
// checked ones. Checks survive the periodic rebuilds of the table.
#include <QSet>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/app_context.h"
#include "ui/cleanup_signature.h"

class QPushButton;
class QTableWidget;

namespace glasopis {

class CleanupPage : public QWidget {
  Q_OBJECT
 public:
  explicit CleanupPage(AppContext& context, QWidget* parent = nullptr);

  // Re-reads the cleanup listing and rebuilds the table only when it changed.
  void refresh_audio_cleanup();
  void set_audio_checks(Qt::CheckState state);
  void remember_audio_checks();
  void delete_selected_audio();

  QTableWidget* audio_table() const { return audio_table_; }
  QPushButton* refresh_audio_button() const { return refresh_audio_button_; }
  QPushButton* select_all_audio_button() const { return select_all_audio_button_; }
  QPushButton* unselect_all_audio_button() const { return unselect_all_audio_button_; }
  QPushButton* delete_selected_audio_button() const { return delete_selected_audio_button_; }
  const QSet<QString>& cleanup_checked_job_ids() const { return cleanup_checked_job_ids_; }

 signals:
  // Jobs were removed from the store; the cleanup tables already show it.
  void jobs_deleted(const QStringList& job_ids);

 private:
  QPushButton* _add_button(const QString& label, const std::function<void()>& action);

  AppContext& context_;
  QTableWidget* audio_table_ = nullptr;
  QPushButton* refresh_audio_button_ = nullptr;
  QPushButton* select_all_audio_button_ = nullptr;
  QPushButton* unselect_all_audio_button_ = nullptr;
  QPushButton* delete_selected_audio_button_ = nullptr;
  std::optional<CleanupSignature> cleanup_list_signature_;
  QSet<QString> cleanup_checked_job_ids_;
};

}  // namespace glasopis
