#include "ui/history_page.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/job_view.h"

namespace glasopis {

namespace {

constexpr int kHistoryLimit = 200;
constexpr int kAnnouncementSnapshotLimit = 300;
constexpr int kJobIdRole = Qt::UserRole;

double _now() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// The listed jobs in `status` whose update time is not the one last seen for them, newest first.
std::vector<const LocalJobSummary*> _unannounced(const std::vector<LocalJobSummary>& jobs, QLatin1String status,
                                                 const QHash<QString, double>& known) {
  std::vector<const LocalJobSummary*> found;
  for (const LocalJobSummary& job : jobs) {
    if (job.status != status) continue;
    const auto seen = known.constFind(job.id);
    if (seen == known.constEnd() || *seen != job.updated_at) found.push_back(&job);
  }
  return found;
}

// One notice for every job of a kind that changed since the last refresh: the announcement of
// each, one after another.
QString _joined_announcement(const std::vector<const LocalJobSummary*>& jobs,
                             QString (*text_of)(const LocalJobSummary&), QHash<QString, double>& known) {
  QStringList texts;
  for (const LocalJobSummary* job : jobs) {
    known.insert(job->id, job->updated_at);
    texts << text_of(*job);
  }
  return texts.join(QStringLiteral("\n\n"));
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
  emit jobs_listed(jobs);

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
    if (is_active_status(job.status)) _add_row_progress(item, job);
  }
  // The caller picks the row to show; nothing is current until then.
  jobs_list_->setCurrentRow(-1);
}

// A bar under the row's name: the name moves to the top of a taller row and the bar, a widget
// of the list, fills the bottom.
void HistoryPage::_add_row_progress(QListWidgetItem* item, const LocalJobSummary& job) {
  auto* row = new QWidget();
  row->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(4, 0, 4, 4);
  layout->addStretch(1);
  auto* bar = new QProgressBar(row);
  bar->setObjectName(QStringLiteral("rowProgress"));
  bar->setFixedHeight(10);
  bar->setTextVisible(false);
  if (const std::optional<int> percent = job_progress_percent(job)) {
    bar->setRange(0, 100);
    bar->setValue(*percent);
  } else {
    bar->setRange(0, 0);
  }
  layout->addWidget(bar);
  item->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
  const QFontMetrics metrics = jobs_list_->fontMetrics();
  item->setSizeHint(QSize(metrics.horizontalAdvance(item->text()) + 24, metrics.height() + 20));
  jobs_list_->setItemWidget(item, row);
}

QProgressBar* HistoryPage::row_progress(int row) const {
  QListWidgetItem* item = jobs_list_->item(row);
  QWidget* widget = item ? jobs_list_->itemWidget(item) : nullptr;
  return widget ? widget->findChild<QProgressBar*>(QStringLiteral("rowProgress")) : nullptr;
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

void HistoryPage::update_history_activity(const std::vector<LocalJobSummary>& jobs) {
  const HistoryActivity activity = history_activity(jobs);
  if (history_status_->text() != activity.text) history_status_->setText(activity.text);
  if (activity.busy && history_progress_->maximum() != 0) history_progress_->setRange(0, 0);
  if (history_progress_->isHidden() == activity.busy) history_progress_->setVisible(activity.busy);
}

void HistoryPage::notify_new_errors(const std::vector<LocalJobSummary>& jobs) {
  const auto found = _unannounced(jobs, QLatin1String("error"), known_error_updates_);
  if (found.empty()) return;
  context_.dialogs->announce(context_.window, true, QStringLiteral("Окно ошибки"),
                             _joined_announcement(found, error_announcement_text, known_error_updates_));
}

void HistoryPage::notify_new_done_jobs(const std::vector<LocalJobSummary>& jobs) {
  const auto found = _unannounced(jobs, QLatin1String("done"), known_done_updates_);
  if (found.empty()) return;
  context_.dialogs->announce(context_.window, false, QStringLiteral("Транскрибация готова"),
                             _joined_announcement(found, done_announcement_text, known_done_updates_));
}

}  // namespace glasopis
