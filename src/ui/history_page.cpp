#include "ui/history_page.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStringList>
#include <QTabWidget>
#include <QTextBrowser>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "core/display_format.h"
#include "core/transcript_outputs.h"
#include "service/service.h"
#include "ui/find_bar.h"
#include "ui/history_row.h"
#include "ui/job_view.h"
#include "ui/style.h"

namespace glasopis {

namespace {

constexpr int kHistoryLimit = 200;
constexpr int kAnnouncementSnapshotLimit = 300;
constexpr int kJobIdRole = kHistoryJobIdRole;
constexpr int kSearchDelayMs = 200;
// Ticks of 1.8 s after which a standing search is asked again though nothing was written here.
constexpr int kSearchAgainTicks = 5;
// Rows of the hits panel added at a time.
constexpr int kHitsPage = 100;
constexpr int kHitRowsAtOnce = 20;
// A job whose texts are longer than this (in characters) has its hits found beside the window.
constexpr qsizetype kHitsBesideWindowChars = 200 * 1000;

QString _hits_text(int count) { return count_text(count, u"совпадение", u"совпадения", u"совпадений"); }

// What a hit is found in: the result tab's label, or the file name.
QString _hit_kind(const QString& field) {
  const OutputKind* kind = find_output_kind(field);
  return kind ? kind->label_text() : QStringLiteral("Имя файла");
}

// One row of the hits panel: kind, time and the snippet with its matched words marked.
QString _hit_html(const SearchHit& hit) {
  const QString open(QChar(0x1));
  const QString close(QChar(0x2));
  QString snippet = mark_highlights(hit.snippet, hit.highlights, open, close).toHtmlEscaped();
  snippet.replace(open, QStringLiteral("<span style=\"background-color:%1; color:%2;\">")
                            .arg(found_mark_background().name(), found_mark_text().name()));
  snippet.replace(close, QStringLiteral("</span>"));
  QString head = QStringLiteral("<b>%1</b>").arg(_hit_kind(hit.field).toHtmlEscaped());
  if (hit.start) head += QStringLiteral(" · ") + _format_clock(*hit.start);
  return head + QStringLiteral("<br>") + snippet;
}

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

HistoryPage::HistoryPage(AppContext& context, QWidget* parent)
    : QWidget(parent), context_(context), job_list_(context.store->database_path(), kHistoryLimit) {
  for (const LocalJobSummary& job : context_.store->list_job_summaries(kAnnouncementSnapshotLimit)) {
    if (job.status == QLatin1String("error"))
      known_error_updates_.insert(job.id, job.updated_at);
    else if (job.status == QLatin1String("done"))
      known_done_updates_.insert(job.id, job.updated_at);
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(12);
  search_input_ = new QLineEdit(this);
  search_input_->setPlaceholderText(QStringLiteral("Поиск по всем заданиям (Ctrl+K)"));
  search_input_->setClearButtonEnabled(true);
  layout->addWidget(search_input_);
  // Shown only while a search answers from an index that could not be brought up to date.
  search_notice_ = new QLabel(this);
  search_notice_->setObjectName(QStringLiteral("searchNotice"));
  search_notice_->setWordWrap(true);
  search_notice_->hide();
  layout->addWidget(search_notice_);
  search_timer_ = new QTimer(this);
  search_timer_->setSingleShot(true);
  search_timer_->setInterval(kSearchDelayMs);
  connect(search_input_, &QLineEdit::textChanged, search_timer_, qOverload<>(&QTimer::start));
  connect(search_timer_, &QTimer::timeout, this, [this] { context_.run_user_handler([this] { apply_search(); }); });
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);
  splitter_->setHandleWidth(8);
  layout->addWidget(splitter_, 1);

  auto* list_panel = new QFrame();
  list_panel->setObjectName(QStringLiteral("card"));
  // Room for a name's words and the date on a narrow window; the job beside it gives way.
  list_panel->setMinimumWidth(190);
  list_panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* list_layout = new QVBoxLayout(list_panel);
  list_layout->setContentsMargins(14, 14, 14, 14);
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
  // Rows are measured against the list's width (a long name takes two lines): laid out again
  // when it changes.
  jobs_list_->setResizeMode(QListView::Adjust);
  row_delegate_ = new HistoryRowDelegate(jobs_list_);
  jobs_list_->setItemDelegate(row_delegate_);
  list_layout->addWidget(jobs_list_, 1);
  // The list starts with the newest jobs and fetches older ones as it is scrolled to its end.
  connect(jobs_list_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this](int value) { context_.run_user_handler([&] { _fetch_more_at_end(value); }); });
  connect(jobs_list_, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* current) { context_.run_user_handler([&] { on_job_selected(current); }); });
  jobs_list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(jobs_list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
    context_.run_user_handler([&] {
      const std::unique_ptr<QMenu> menu(create_job_context_menu(jobs_list_->itemAt(position)));
      if (menu) menu->exec(jobs_list_->viewport()->mapToGlobal(position));
    });
  });

  job_view_ = new JobView(context_);
  connect(job_view_, &JobView::edit_saved, this, [this](const LocalJob& job) {
    if (job.status == QLatin1String("done")) known_done_updates_.insert(job.id, job.updated_at);
  });
  search_panel_ = new QFrame();
  search_panel_->setObjectName(QStringLiteral("card"));
  auto* search_layout = new QVBoxLayout(search_panel_);
  search_layout->setContentsMargins(18, 14, 18, 14);
  search_layout->setSpacing(8);
  auto* search_heading = new QLabel(QStringLiteral("Совпадения в этом задании"), search_panel_);
  search_heading->setObjectName(QStringLiteral("formLabel"));
  search_layout->addWidget(search_heading);
  search_results_ = new QListWidget(search_panel_);
  search_results_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  search_layout->addWidget(search_results_, 1);
  search_panel_->hide();
  const auto open_hit = [this](QListWidgetItem* item) {
    context_.run_user_handler([&] { open_search_hit(search_results_->row(item)); });
  };
  connect(search_results_, &QListWidget::itemActivated, this, open_hit);
  connect(search_results_, &QListWidget::itemClicked, this, open_hit);
  // The bar that finds words in the open result text sits right under it.
  auto* job_column = new QWidget();
  auto* job_column_layout = new QVBoxLayout(job_column);
  job_column_layout->setContentsMargins(0, 0, 0, 0);
  job_column_layout->setSpacing(6);
  job_column_layout->addWidget(job_view_, 1);
  find_bar_ = new FindBar(job_column);
  job_column_layout->addWidget(find_bar_);
  connect(job_view_->result_tabs(), &QTabWidget::currentChanged, this,
          [this] { find_bar_->set_view(qobject_cast<QTextBrowser*>(job_view_->result_tabs()->currentWidget())); });
  auto* job_side = new QSplitter(Qt::Vertical);
  job_splitter_ = job_side;
  job_side->setChildrenCollapsible(false);
  job_side->addWidget(job_column);
  job_side->addWidget(search_panel_);
  job_side->setStretchFactor(0, 3);
  job_side->setStretchFactor(1, 1);
  splitter_->addWidget(list_panel);
  splitter_->addWidget(job_side);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({230, 680});

  auto* focus_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), this);
  connect(focus_shortcut, &QShortcut::activated, this, [this] { _focus_search(); });
  // Ctrl+F finds in the open text while the job's side has the focus, and searches all jobs
  // from anywhere else on the page.
  find_shortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
  connect(find_shortcut_, &QShortcut::activated, this, [this] {
    if (_focus_on_job_side())
      open_find_bar();
    else
      _focus_search();
  });
  const auto step = [this](bool forward) {
    if (find_bar_->isHidden() || find_bar_->field()->text().isEmpty()) {
      open_find_bar();
    } else if (forward) {
      find_bar_->find_next();
    } else {
      find_bar_->find_previous();
    }
  };
  auto* next = new QShortcut(QKeySequence(Qt::Key_F3), this);
  connect(next, &QShortcut::activated, this, [step] { step(true); });
  auto* previous = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), this);
  connect(previous, &QShortcut::activated, this, [step] { step(false); });
  for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)}) {
    connect(new QShortcut(keys, this), &QShortcut::activated, this, [this] { step_result_tab(1); });
  }
  // Shift turns Tab into Backtab on its way in.
  for (const QKeySequence& keys :
       {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), QKeySequence(Qt::CTRL | Qt::Key_PageUp)}) {
    connect(new QShortcut(keys, this), &QShortcut::activated, this, [this] { step_result_tab(-1); });
  }
  auto* remove = new QShortcut(QKeySequence(Qt::Key_Delete), jobs_list_);
  remove->setContext(Qt::WidgetShortcut);
  connect(remove, &QShortcut::activated, this, [this] { context_.run_user_handler([this] { delete_current_job(); }); });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  connect(escape, &QShortcut::activated, this, [this] { context_.run_user_handler([this] { clear_search(); }); });
}

bool HistoryPage::_focus_on_job_side() const {
  const QWidget* focus = QApplication::focusWidget();
  return focus && (job_view_->isAncestorOf(focus) || find_bar_->isAncestorOf(focus));
}

void HistoryPage::open_find_bar() {
  find_bar_->open_for(qobject_cast<QTextBrowser*>(job_view_->result_tabs()->currentWidget()));
}

void HistoryPage::step_result_tab(int step) {
  QTabWidget* tabs = job_view_->result_tabs();
  const int count = tabs->count();
  if (count == 0) return;
  int index = tabs->currentIndex();
  for (int tried = 0; tried < count; ++tried) {
    index = ((index + step) % count + count) % count;
    // A tab whose button is hidden (a translation not made) is passed over, as the line shows it.
    if (!job_view_->result_tab_button(index)->isHidden()) break;
  }
  tabs->setCurrentIndex(index);
}

void HistoryPage::delete_current_job() {
  const std::optional<QString> job_id = _current_row_job_id();
  if (!job_id) return;
  const QString caption = QCoreApplication::applicationName();
  // The state and the name only: a lecture's words are megabytes the window would wait for.
  const LocalJobSummary job = context_.store->get_job_summary(*job_id);
  if (is_active_status(job.status)) {
    context_.dialogs->information(context_.window, caption,
                                  QStringLiteral("Задание еще идет. Остановите его, а потом удалите."));
    return;
  }
  const QString question =
      QStringLiteral(
          "Удалить задание «%1» полностью?\n\nАудио-кэш, полный транскрипт, скриншоты и запись из "
          "истории будут удалены. %2")
          .arg(job.original_filename, source_files_text(context_.store->job_source_files({*job_id}).size()));
  const std::optional<bool> trash =
      context_.dialogs->confirm_with_option(context_.window, caption, question, QStringLiteral("Удалить"),
                                            kTrashSourcesOption.toString(), kTrashSourcesKeyHistory.toString(), false);
  if (!trash) return;
  const DeletionTotals result = context_.store->delete_jobs_completely({*job_id}, *trash);
  on_jobs_deleted({*job_id});
  emit jobs_deleted({*job_id});
  const QString text = deletion_result_text(result);
  if (result.sources_kept.isEmpty()) {
    context_.dialogs->information(context_.window, caption, text);
  } else {
    context_.dialogs->warning(context_.window, caption, text);
  }
}

void HistoryPage::_focus_search() {
  search_input_->setFocus(Qt::ShortcutFocusReason);
  search_input_->selectAll();
}

void HistoryPage::apply_search() {
  search_timer_->stop();
  const SearchQuery query = parse_search_query(search_input_->text());
  if (query == search_query_) return;
  search_query_ = query;
  if (!search_query_.empty()) {
    // A new search shows its best match; the job chosen last stays shown when the search ends.
    const QSignalBlocker blocker(jobs_list_);
    jobs_list_->setCurrentRow(-1);
    context_.current_job_id.reset();
  }
  // The list is drawn anew for the new query even when nothing was written; a new query's
  // results replace the list when they come.
  history_list_signature_.reset();
  found_jobs_.reset();
  if (!search_query_.empty()) _start_search();
  refresh_history();
}

void HistoryPage::clear_search() {
  {
    const QSignalBlocker blocker(search_input_);
    search_input_->clear();
  }
  apply_search();
}

void HistoryPage::on_jobs_deleted(const QStringList& job_ids) {
  // The refresh rebuilds the list and picks the newest remaining job.
  if (context_.current_job_id && job_ids.contains(*context_.current_job_id)) context_.current_job_id.reset();
  forget_signatures();
  refresh_history();
}

void HistoryPage::refresh_history() {
  // Nothing written since the last tick: the list and the shown row are the ones already read.
  const bool list_changed = job_list_.poll();
  const std::vector<LocalJobSummary>& newest = job_list_.jobs();
  // The counts are the whole library's, however many rows the list has fetched.
  update_history_activity(job_list_.state_counts());
  notify_new_errors(newest);
  notify_new_done_jobs(newest);
  emit jobs_listed(newest);

  if (search_query_.empty()) {
    search_notice_->hide();
    if (list_changed || !history_list_signature_) _show_list(newest, {});
  } else {
    // The matching jobs may be older than the listed ones: the search is asked again when
    // something was written here, and now and then for what other programs wrote.
    if (list_changed || ++ticks_since_search_ >= kSearchAgainTicks) _start_search();
    // Until the query's first results are in, the list and the view stay as they are.
    if (!found_jobs_) return;
  }
  _show_current();
}

void HistoryPage::_show_list(const std::vector<LocalJobSummary>& jobs, const std::vector<int>& hit_counts) {
  HistoryListSignature signature = history_list_signature(jobs);
  if (!history_list_signature_ || *history_list_signature_ != signature || list_hit_counts_ != hit_counts) {
    _rebuild_list(jobs, hit_counts);
    history_list_signature_ = std::move(signature);
    list_hit_counts_ = hit_counts;
  }
}

void HistoryPage::_start_search() {
  ticks_since_search_ = 0;
  if (search_running_) {
    // One search at a time; the newest query goes next.
    search_again_ = true;
    return;
  }
  search_running_ = true;
  search_again_ = false;
  // Bringing the index up to date after a lecture was corrected, and ranking thousands of jobs,
  // take longer than a key press may: the search runs beside the window.
  QPointer<HistoryPage> self(this);
  QThreadPool::globalInstance()->start([self, query = search_query_, store = *context_.store] {
    std::optional<std::vector<SearchResult>> results;
    QString error;
    QString stale;
    try {
      results = search_jobs(store, query, kHistoryLimit, &stale);
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    QMetaObject::invokeMethod(
        self.data(),
        [self, query, results = std::move(results), error, stale] {
          if (self) self->_search_finished(query, results, error, stale);
        },
        Qt::QueuedConnection);
  });
}

void HistoryPage::_search_finished(const SearchQuery& query, const std::optional<std::vector<SearchResult>>& results,
                                   const QString& error, const QString& stale) {
  search_running_ = false;
  if (search_again_ && !search_query_.empty()) _start_search();
  // Results of a query the user has since changed are dropped.
  if (search_query_.empty() || query != search_query_) return;
  // The old index still answers when it cannot be brought up to date; the notice says why.
  if (search_notice_->text() != stale) search_notice_->setText(stale);
  search_notice_->setVisible(!stale.isEmpty());
  AppContext::run_timer_handler([&] {
    if (!results) throw Error(error);
    found_jobs_ = results;
    std::vector<LocalJobSummary> jobs;
    std::vector<int> hit_counts;
    for (const SearchResult& result : *found_jobs_) {
      jobs.push_back(result.job);
      hit_counts.push_back(result.hit_count);
    }
    _show_list(jobs, hit_counts);
    _show_current();
  });
}

void HistoryPage::_show_current() {
  std::optional<QString> keep = _current_row_job_id();
  if (!keep) keep = context_.current_job_id;
  if (jobs_list_->count() == 0) {
    context_.current_job_id.reset();
    job_view_->render_empty_job();
    if (!search_query_.empty() && found_jobs_) {
      job_view_->job_title()->setText(QStringLiteral("Ничего не найдено"));
      job_view_->job_meta()->setText(QStringLiteral("Измените запрос или нажмите Esc, чтобы вернуться к списку."));
    }
    _show_hits(nullptr);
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
  _show_job(*current);
}

// A job's row read beside the window, handed over when done.
struct HistoryPage::RowRead {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<LocalJob> job;
  std::exception_ptr failure;
  bool taken = false;  // the window's thread only
};

void HistoryPage::_show_job(const QString& job_id) {
  if (const LocalJob* kept = job_list_.fresh_job(job_id)) {
    // A read still under way is for a job no longer shown.
    ++row_request_;
    row_being_read_.reset();
    _render(*kept);
    return;
  }
  // Being read already: the view follows when it is in.
  if (row_being_read_ == job_id) return;
  const quint64 request = ++row_request_;
  row_being_read_ = job_id;
  auto read = std::make_shared<RowRead>();
  QPointer<HistoryPage> self(this);
  row_readers_.start([self, read, request, store = *context_.store, job_id] {
    std::optional<LocalJob> job;
    std::exception_ptr failure;
    try {
      job = store.get_job(job_id);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(read->mutex);
      read->job = std::move(job);
      read->failure = failure;
      read->done = true;
    }
    read->done_cv.notify_all();
    QMetaObject::invokeMethod(
        self.data(),
        [self, read, request] {
          if (self) self->context_.run_timer_handler([&] { self->_take_row(request, read); });
        },
        Qt::QueuedConnection);
  });
  // A short job is read well within the wait and shown at once; a lecture's megabytes of words
  // are not, and the view follows when they are in. A job known to take longer is not waited for
  // again (every saved correction changes it).
  if (row_read_wait_.count() <= 0 || slow_rows_.contains(job_id)) return;
  {
    std::unique_lock lock(read->mutex);
    if (!read->done_cv.wait_for(lock, row_read_wait_, [&] { return read->done; })) {
      slow_rows_.insert(job_id);
      return;
    }
  }
  _take_row(request, read);
}

void HistoryPage::_take_row(quint64 request, const std::shared_ptr<RowRead>& read) {
  if (read->taken || request != row_request_) return;
  read->taken = true;
  row_being_read_.reset();
  if (read->failure) std::rethrow_exception(read->failure);
  job_list_.keep_job(*read->job);
  _render(*read->job);
}

void HistoryPage::_render(const LocalJob& job) {
  job_view_->render_job(job);
  _show_hits(&job);
}

void HistoryPage::_rebuild_list(const std::vector<LocalJobSummary>& jobs, const std::vector<int>& hit_counts) {
  const QSignalBlocker blocker(jobs_list_);
  // Rows that still show the same job in the same place are updated where they are, so that rows
  // fetched further down, a changed row or a job that finished keep the scroll position; the rows
  // after the first difference are made again.
  const int scrolled = jobs_list_->verticalScrollBar()->value();
  const std::optional<QString> current = _current_row_job_id();
  int same = 0;
  while (same < jobs_list_->count() && same < static_cast<int>(jobs.size()) &&
         jobs_list_->item(same)->data(kJobIdRole).toString() == jobs[static_cast<std::size_t>(same)].id) {
    ++same;
  }
  while (jobs_list_->count() > same) delete jobs_list_->takeItem(jobs_list_->count() - 1);
  const double now = _now();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const LocalJobSummary& job = jobs[i];
    QString text = format_history_item_text(job);
    if (i < hit_counts.size()) text += QStringLiteral("\n") + _hits_text(hit_counts[i]);
    const bool kept = static_cast<int>(i) < same;
    QListWidgetItem* item = kept ? jobs_list_->item(static_cast<int>(i)) : new QListWidgetItem();
    if (item->text() != text) item->setText(text);
    // The whole name, which a narrow list shows shortened.
    item->setToolTip(job.original_filename + QLatin1Char('\n') + history_item_tooltip(job, now));
    item->setData(kJobIdRole, job.id);
    item->setData(kHistoryStatusRole, job.status);
    item->setData(kHistoryDetailsRole, history_row_details(job));
    item->setData(kHistoryMarkRole, static_cast<int>(job_status_mark(job)));
    if (!kept) jobs_list_->addItem(item);
    if (is_active_status(job.status))
      _add_row_progress(item, job);
    else if (jobs_list_->itemWidget(item))
      jobs_list_->removeItemWidget(item);
  }
  // The caller picks the row to show; a row made again is not current until then.
  const int current_row = _row_of(current);
  if (current_row < 0 || current_row >= same) jobs_list_->setCurrentRow(-1);
  if (jobs_list_->verticalScrollBar()->value() != scrolled) {
    // Rows made again: laid out now, so the list keeps its place instead of jumping to the top.
    const QSignalBlocker quiet(jobs_list_->verticalScrollBar());
    jobs_list_->doItemsLayout();
    jobs_list_->verticalScrollBar()->setValue(scrolled);
  }
}

void HistoryPage::_fetch_more_at_end(int scrolled) {
  // Only the plain list grows; a search lists its best matches.
  if (!search_query_.empty()) return;
  const QScrollBar* bar = jobs_list_->verticalScrollBar();
  if (bar->maximum() == 0 || scrolled < bar->maximum() - bar->pageStep() / 2) return;
  if (static_cast<int>(job_list_.jobs().size()) < job_list_.limit()) return;  // every job is listed
  job_list_.set_limit(job_list_.limit() + kHistoryLimit);
  refresh_history();
}

// A bar under the row's text, in the room the row's delegate leaves at its bottom; the bar is a
// widget of the list laid over the row.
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
  jobs_list_->setItemWidget(item, row);
}

void HistoryPage::set_colors(const ThemeColors& colors) {
  row_delegate_->set_colors(colors);
  jobs_list_->viewport()->update();
}

const ThemeColors& HistoryPage::colors() const { return row_delegate_->colors(); }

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
  job_list_.forget();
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
  _show_job(job_id);
}

void HistoryPage::_show_hits(const LocalJob* job) {
  search_panel_->setVisible(!search_query_.empty());
  if (search_query_.empty() || !job) {
    search_results_->clear();
    shown_hits_.clear();
    shown_hits_key_.reset();
    return;
  }
  auto key = std::make_tuple(job->id, job->updated_at, search_query_);
  if (shown_hits_key_ == key) return;
  shown_hits_key_ = key;
  search_results_->clear();
  shown_hits_.clear();
  qsizetype size = 0;
  for (const QString& key : output_keys()) size += job->text(key).size();
  if (size < kHitsBesideWindowChars) {
    _take_hits(key, search_hits(*job, search_query_));
    return;
  }
  // Finding every hit in a lecture's texts takes a while: beside the window.
  QPointer<HistoryPage> self(this);
  QThreadPool::globalInstance()->start([self, key, job = *job, query = search_query_] {
    auto hits = std::make_shared<std::vector<SearchHit>>(search_hits(job, query));
    QMetaObject::invokeMethod(
        self.data(),
        [self, key, hits] {
          if (self) self->_take_hits(key, std::move(*hits));
        },
        Qt::QueuedConnection);
  });
}

void HistoryPage::_take_hits(const HitsKey& key, std::vector<SearchHit> hits) {
  if (shown_hits_key_ != key) return;
  shown_hits_ = std::move(hits);
  search_results_->clear();
  _add_hit_rows(0);
}

void HistoryPage::_add_hit_rows(int from) {
  // A lecture can hold a word hundreds of times: the rows come a page at a time, and a row after
  // them offers the next page. A page's rows are made a few at each turn of the event loop.
  QListWidgetItem* more = from > 0 ? search_results_->item(from) : nullptr;
  const int until = std::min<int>(static_cast<int>(shown_hits_.size()), from + kHitsPage);
  const int left = static_cast<int>(shown_hits_.size()) - until;
  if (left > 0 && !more) more = new QListWidgetItem(search_results_);
  if (more) {
    more->setText(QStringLiteral("Показать еще: %1").arg(_hits_text(std::min(left, kHitsPage))));
    more->setData(Qt::UserRole, until);
    more->setHidden(true);
  }
  _add_hit_row_batch(from, until, shown_hits_key_);
}

void HistoryPage::_add_hit_row_batch(int from, int until, const std::optional<HitsKey>& key) {
  if (key != shown_hits_key_) return;
  const int batch_end = std::min(until, from + kHitRowsAtOnce);
  for (int i = from; i < batch_end; ++i) {
    const SearchHit& hit = shown_hits_[static_cast<std::size_t>(i)];
    auto* item = new QListWidgetItem();
    search_results_->insertItem(i, item);
    // Measured in the list's own style: measured before it, the row is a few pixels short of
    // the styled font's lines and cuts the last one in half.
    auto* label = new QLabel(_hit_html(hit), search_results_->viewport());
    label->setTextFormat(Qt::RichText);
    label->setContentsMargins(6, 4, 6, 4);
    label->ensurePolished();
    item->setSizeHint(label->sizeHint());
    item->setToolTip(hit.snippet);
    search_results_->setItemWidget(item, label);
  }
  if (batch_end < until) {
    QTimer::singleShot(0, this, [this, batch_end, until, key] { _add_hit_row_batch(batch_end, until, key); });
    return;
  }
  // The page is complete: the row for the next one shows if there is one.
  if (QListWidgetItem* more = search_results_->item(until); more && until < static_cast<int>(shown_hits_.size())) {
    more->setHidden(false);
  }
}

void HistoryPage::open_search_hit(int row) {
  if (QListWidgetItem* item = search_results_->item(row); item && item->data(Qt::UserRole).isValid()) {
    _add_hit_rows(item->data(Qt::UserRole).toInt());
    return;
  }
  if (row < 0 || row >= static_cast<int>(shown_hits_.size())) return;
  const SearchHit& hit = shown_hits_[static_cast<std::size_t>(row)];
  job_view_->show_search_hit(hit.field, hit.occurrence, search_query_);
}

QMenu* HistoryPage::create_job_context_menu(QListWidgetItem* item) {
  if (!item) return nullptr;
  const QString job_id = item->data(kJobIdRole).toString();
  if (!is_active_status(context_.store->get_job_summary(job_id).status)) return nullptr;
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

void HistoryPage::update_history_activity(const std::vector<JobStateCount>& counts) {
  const HistoryActivity activity = history_activity(counts);
  if (history_status_->text() != activity.text) history_status_->setText(activity.text);
  if (activity.busy && history_progress_->maximum() != 0) history_progress_->setRange(0, 0);
  if (history_progress_->isHidden() == activity.busy) history_progress_->setVisible(activity.busy);
}

void HistoryPage::notify_new_errors(const std::vector<LocalJobSummary>& jobs) {
  auto found = _unannounced(jobs, QLatin1String("error"), known_error_updates_);
  // A stop is the user's own doing: no failure to tell about.
  std::erase_if(found, [](const LocalJobSummary* job) { return job_was_stopped(job->status, job->error); });
  if (found.empty()) return;
  context_.dialogs->announce(context_.window, true, QStringLiteral("Окно ошибки"),
                             _joined_announcement(found, error_announcement_text, known_error_updates_));
}

void HistoryPage::notify_new_done_jobs(const std::vector<LocalJobSummary>& jobs) {
  auto found = _unannounced(jobs, QLatin1String("done"), known_done_updates_);
  // A correction being saved is no finished job: it is taken as known once it is stored.
  std::erase_if(found, [this](const LocalJobSummary* job) { return job_view_->edit_in_flight(job->id); });
  if (found.empty()) return;
  // A retry that failed and kept the earlier result is "done", but news of a failure.
  std::vector<const LocalJobSummary*> kept;
  std::vector<const LocalJobSummary*> done;
  for (const LocalJobSummary* job : found) (kept_previous_result(*job) ? kept : done).push_back(job);
  if (!kept.empty()) {
    context_.dialogs->announce(context_.window, true, QStringLiteral("Окно ошибки"),
                               _joined_announcement(kept, kept_result_announcement_text, known_done_updates_));
  }
  if (!done.empty()) {
    context_.dialogs->announce(context_.window, false, QStringLiteral("Транскрибация готова"),
                               _joined_announcement(done, done_announcement_text, known_done_updates_));
  }
}

}  // namespace glasopis
