#include "ui/transcriber_window.h"

#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "service/service.h"
#include "store/storage.h"
#include "ui/cleanup_page.h"
#include "ui/history_page.h"
#include "ui/new_transcription_page.h"
#include "ui/result_actions.h"
#include "ui/settings_page.h"
#include "ui/style.h"
#include "platform/tools.h"

namespace glasopis {

TranscriberWindow::TranscriberWindow(std::shared_ptr<Dialogs> dialogs, const std::optional<QString>& root_dir,
                                     std::shared_ptr<CredentialStore> credentials)
    : dialogs_(std::move(dialogs)) {
  context_.settings = std::make_shared<const LocalSettings>(LocalSettings::load(root_dir, std::move(credentials)));
  store_ = std::make_unique<LocalJobStore>(context_.settings->database_path);
  service_ = std::make_unique<LocalTranscriberService>(context_.settings, *store_, shared_default_http_client(), shared_default_process_runner());
  context_.store = store_.get();
  context_.service = service_.get();
  context_.dialogs = dialogs_.get();
  context_.window = this;

  setWindowTitle(QStringLiteral("Гласопис"));
  setMinimumSize(760, 520);
  setAcceptDrops(true);

  auto* central = new QWidget(this);
  auto* layout = new QHBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(_build_sidebar());
  pages_ = new QStackedWidget(central);
  new_page_ = new NewTranscriptionPage(context_);
  history_page_ = new HistoryPage(context_);
  result_actions_ = new ResultActions(context_, history_page_->job_view(), this);
  cleanup_page_ = new CleanupPage(context_);
  settings_page_ = new SettingsPage(context_);
  connect(settings_page_, &SettingsPage::default_provider_changed, new_page_, &NewTranscriptionPage::_select_provider);
  connect(cleanup_page_, &CleanupPage::jobs_deleted, history_page_, &HistoryPage::on_jobs_deleted);
  connect(result_actions_, &ResultActions::job_changed, history_page_, &HistoryPage::refresh_history);
  connect(history_page_, &HistoryPage::jobs_listed, new_page_, &NewTranscriptionPage::follow_started_jobs);
  connect(new_page_, &NewTranscriptionPage::jobs_started, this, [this](const QString& first_job_id) {
    // Whoever just started expects to see their file, not the job that happened to be selected.
    if (!first_job_id.isEmpty()) history_page_->select_job(first_job_id);
    show_page(1);
  });
  pages_->addWidget(_wrap_scroll(new_page_));
  pages_->addWidget(_wrap_scroll(history_page_));
  pages_->addWidget(_wrap_scroll(cleanup_page_));
  pages_->addWidget(_wrap_scroll(settings_page_));
  layout->addWidget(pages_, 1);
  setCentralWidget(central);

  setStyleSheet(window_style_sheet());
  new_page_->_select_provider(context_.settings->default_provider);
  refresh_all();
  resize(980, 720);

  refresh_timer_ = new QTimer(this);
  refresh_timer_->setInterval(1800);
  connect(refresh_timer_, &QTimer::timeout, this, &TranscriberWindow::refresh_all);
  refresh_timer_->start();
}

JobView* TranscriberWindow::job_view() const { return history_page_->job_view(); }

TranscriberWindow::~TranscriberWindow() {
  // The pages go first; then the service finishes whatever is still queued.
  delete takeCentralWidget();
}

QWidget* TranscriberWindow::_build_sidebar() {
  auto* sidebar = new QFrame(this);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setFixedWidth(188);
  auto* layout = new QVBoxLayout(sidebar);
  layout->setContentsMargins(14, 20, 14, 16);
  layout->setSpacing(14);
  auto* title = new QLabel(QStringLiteral("Гласопис"), sidebar);
  title->setObjectName(QStringLiteral("sidebarTitle"));
  layout->addWidget(title);
  auto* subtitle = new QLabel(QStringLiteral("аудио и видео в текст"), sidebar);
  subtitle->setObjectName(QStringLiteral("sidebarSubtitle"));
  layout->addWidget(subtitle);
  layout->addSpacing(18);
  const QStringList labels = {QStringLiteral("Новая транскрибация"), QStringLiteral("История"),
                              QStringLiteral("Очистка"), QStringLiteral("Настройки")};
  for (int i = 0; i < labels.size(); ++i) {
    auto* button = new QPushButton(labels[i], sidebar);
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setChecked(i == 0);
    connect(button, &QPushButton::clicked, this, [this, i] { context_.run_user_handler([this, i] { show_page(i); }); });
    layout->addWidget(button);
    nav_buttons_.append(button);
  }
  layout->addStretch(1);
  auto* path = new QLabel(QStringLiteral("Данные:\n%1").arg(QDir::toNativeSeparators(context_.settings->root_dir)),
                          sidebar);
  path->setObjectName(QStringLiteral("sidebarPath"));
  path->setWordWrap(true);
  layout->addWidget(path);
  return sidebar;
}

QScrollArea* TranscriberWindow::_wrap_scroll(QWidget* page) {
  auto* area = new QScrollArea(this);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->setWidget(page);
  return area;
}

void TranscriberWindow::show_page(int index) {
  pages_->setCurrentIndex(index);
  for (int i = 0; i < nav_buttons_.size(); ++i) nav_buttons_[i]->setChecked(i == index);
  if (index == 1) history_page_->refresh_history();
  if (index == 2) cleanup_page_->refresh_audio_cleanup();
}

void TranscriberWindow::refresh_all() {
  AppContext::run_timer_handler([this] {
    history_page_->refresh_history();
    if (pages_->currentIndex() == 2) cleanup_page_->refresh_audio_cleanup();
  });
}

void TranscriberWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TranscriberWindow::add_paths(const QStringList& paths) {
  context_.run_user_handler([&] {
    new_page_->add_selected_paths(paths);
    show_page(0);
  });
}

void TranscriberWindow::dropEvent(QDropEvent* event) {
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  if (!paths.isEmpty()) add_paths(paths);
}

void TranscriberWindow::closeEvent(QCloseEvent* event) {
  // Queued jobs still run to the end; the process waits for them after the window is gone.
  service_->shutdown();
  QMainWindow::closeEvent(event);
}

}  // namespace glasopis
