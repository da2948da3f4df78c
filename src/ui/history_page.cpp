#include "ui/history_page.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "service/service.h"
#include "ui/job_view.h"

namespace glasopis {

namespace {

constexpr int kHistoryLimit = 200;
constexpr int kAnnouncementSnapshotLimit = 300;
constexpr int kJobIdRole = Qt::UserRole;

double _now() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// The first listed job in `status` whose update time is not the one last seen for it.
const LocalJobSummary* _first_unannounced(const std::vector<LocalJobSummary>& jobs, QLatin1String status,
                                          const QHash<QString, double>& known) {
  for (const LocalJobSummary& job : jobs) {
    if (job.status != status) continue;
    const auto seen = known.constFind(job.id);
    if (seen == known.constEnd() || *seen != job.updated_at) return &job;
  }
  return nullptr;
}

}  // namespace

HistoryPage::HistoryPage(AppContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  for (const LocalJobSummary& job : context_.store->list_job_summaries(kAnnouncementSnapshotLimit)) {
    if (job.status == QLatin1String("error")) known_error_updates_.insert(job.id, job.updated_at);
    else if (job.status == QLatin1String("done")) known_done_updates_.insert(job.id, job.updated_at);
  }

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(32, 28, 32, 28);
  layout->setSpacing(18);
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);
  splitter_->setHandleWidth(8);
  layout->addWidget(splitter_, 1);

  auto* list_panel = new QFrame();
  list_panel->setObjectName(QStringLiteral("card"));
  list_panel->setMinimumWidth(180);
  list_panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* list_layout = new QVBoxLayout(list_panel);
  list_layout->setContentsMargins(18, 18, 18, 18);
  list_layout->setSpacing(12);
  auto* heading = new QLabel(QStringLiteral("История"), list_panel);
  heading->setObjectName(QStringLiteral("sectionTitle"));
  list_layout->addWidget(heading);
  history_status_ = new QLabel(list_panel);
  history_status_->setObjectName(QStringLiteral("statusText"));
  history_status_->setWordWrap(true);
  list_layout->addWidget(history_status_);
  history_progress_ = new QProgressBar(list_panel);
  history_progress_->setTextVisible(true);
  history_progress_->setFormat(QStringLiteral("Идет обработка"));
  history_progress_->hide();
  list_layout->addWidget(history_progress_);
  jobs_list_ = new QListWidget(list_panel);
  jobs_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_layout->addWidget(jobs_list_, 1);
  connect(jobs_list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
    context_.run_user_handler([&] { on_job_selected(current); });
  });
  jobs_list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(jobs_list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
    context_.run_user_handler([&] {
      const std::unique_ptr<QMenu> menu(create_job_context_menu(jobs_list_->itemAt(position)));
      if (menu) menu->exec(jobs_list_->viewport()->mapToGlobal(position));
    });
  });

  job_view_ = new JobView(context_);
  splitter_->addWidget(list_panel);
  splitter_->addWidget(job_view_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({260, 650});
}

void HistoryPage::on_jobs_deleted(const QStringList& job_ids) {
  // The refresh rebuilds the list and picks the newest remaining job.
  if (context_.current_job_id && job_ids.contains(*context_.current_job_id)) context_.current_job_id.reset();
  forget_signatures();
  refresh_history();
}

void HistoryPage::refresh_history() {
  std::optional<QString> keep = _current_row_job_id();
  if (!keep) keep = context_.current_job_id;
  const std::vector<LocalJobSummary> jobs = context_.store->list_job_summaries(kHistoryLimit);
  update_history_activity(jobs);
  notify_new_errors(jobs);
  notify_new_done_jobs(jobs);

  HistoryListSignature signature = history_list_signature(jobs);
  if (!history_list_signature_ || *history_list_signature_ != signature) {
    _rebuild_list(jobs);
    history_list_signature_ = std::move(signature);
  }

  if (jobs_list_->count() == 0) {
    context_.current_job_id.reset();
    job_view_->render_empty_job();
    return;
  }
  std::optional<QString> current = _current_row_job_id();
  if (!current) {
    const int row = std::max(0, _row_of(keep));
    {
      // The view is drawn just below; the selection handler would only draw it twice.
      const QSignalBlocker blocker(jobs_list_);
      jobs_list_->setCurrentRow(row);
    }
    current = jobs_list_->item(row)->data(kJobIdRole).toString();
  }
  context_.current_job_id = current;
  job_view_->render_job(context_.store->get_job(*current));
}

void HistoryPage::_rebuild_list(const std::vector<LocalJobSummary>& jobs) {
  const QSignalBlocker blocker(jobs_list_);
  jobs_list_->clear();
  const double now = _now();
  for (const LocalJobSummary& job : jobs) {
    auto* item = new QListWidgetItem(format_history_item_text(job));
    item->setToolTip(history_item_tooltip(job, now));
    item->setData(kJobIdRole, job.id);
    jobs_list_->addItem(item);
  }
  // The caller picks the row to show; nothing is current until then.
  jobs_list_->setCurrentRow(-1);
}

std::optional<QString> HistoryPage::_current_row_job_id() const {
  const QListWidgetItem* item = jobs_list_->currentItem();
  if (!item) return std::nullopt;
  return item->data(kJobIdRole).toString();
}

int HistoryPage::_row_of(const std::optional<QString>& job_id) const {
  if (!job_id) return -1;
  for (int row = 0; row < jobs_list_->count(); ++row) {
    if (jobs_list_->item(row)->data(kJobIdRole).toString() == *job_id) return row;
  }
  return -1;
}

void HistoryPage::select_job(const QString& job_id) {
  context_.current_job_id = job_id;
  const QSignalBlocker blocker(jobs_list_);
  jobs_list_->setCurrentRow(-1);
}

void HistoryPage::forget_signatures() {
  history_list_signature_.reset();
  job_view_->forget_rendered_job();
}

void HistoryPage::on_job_selected(QListWidgetItem* current) {
  if (!current) {
    job_view_->render_empty_job();
    return;
  }
  const QString job_id = current->data(kJobIdRole).toString();
  context_.current_job_id = job_id;
  job_view_->render_job(context_.store->get_job(job_id));
}

QMenu* HistoryPage::create_job_context_menu(QListWidgetItem* item) {
  if (!item) return nullptr;
  const QString job_id = item->data(kJobIdRole).toString();
  if (!is_active_status(context_.store->get_job(job_id).status)) return nullptr;
  auto* menu = new QMenu(jobs_list_);
  QAction* stop = menu->addAction(QStringLiteral("Остановить"));
  connect(stop, &QAction::triggered, this, [this, job_id] {
    context_.run_user_handler([&] {
      context_.service->stop_job(job_id);
      refresh_history();
    });
  });
  return menu;
}

void HistoryPage::update_history_activity(const std::vector<LocalJobSummary>& jobs) {
  const HistoryActivity activity = history_activity(jobs);
  if (history_status_->text() != activity.text) history_status_->setText(activity.text);
  if (activity.busy && history_progress_->maximum() != 0) history_progress_->setRange(0, 0);
  if (history_progress_->isHidden() == activity.busy) history_progress_->setVisible(activity.busy);
}

void HistoryPage::notify_new_errors(const std::vector<LocalJobSummary>& jobs) {
  const LocalJobSummary* job = _first_unannounced(jobs, QLatin1String("error"), known_error_updates_);
  if (!job) return;
  // Remembered before the box opens: refreshes keep running inside its event loop.
  known_error_updates_.insert(job->id, job->updated_at);
  context_.dialogs->warning(context_.window, QStringLiteral("Окно ошибки"), error_announcement_text(*job));
}

void HistoryPage::notify_new_done_jobs(const std::vector<LocalJobSummary>& jobs) {
  const LocalJobSummary* job = _first_unannounced(jobs, QLatin1String("done"), known_done_updates_);
  if (!job) return;
  known_done_updates_.insert(job->id, job->updated_at);
  if (kept_previous_result(*job)) {
    context_.dialogs->warning(context_.window, QStringLiteral("Окно ошибки"), kept_result_announcement_text(*job));
    return;
  }
  context_.dialogs->information(context_.window, QStringLiteral("Транскрибация готова"),
                                done_announcement_text(*job));
}

}  // namespace glasopis
