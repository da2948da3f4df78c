#include "ui/transcriber_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "core/display_format.h"
#include "platform/tools.h"
#include "service/service.h"
#include "store/storage.h"
#include "ui/cleanup_page.h"
#include "ui/history_page.h"
#include "ui/job_view.h"
#include "ui/new_transcription_page.h"
#include "ui/recording_panel.h"
#include "ui/result_actions.h"
#include "ui/settings_page.h"
#include "ui/shortcuts.h"
#include "ui/style.h"
#include "ui/timed_text.h"

namespace glasopis {

namespace {

// A page's button by its text: the window gives the page's own buttons their shortcuts.
QPushButton* _button_named(QWidget* page, const QString& text) {
  for (QPushButton* button : page->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  throw Error(QStringLiteral("Нет кнопки «%1».").arg(text));
}

// Gives a splitter its remembered sizes once it is shown at its real width: sizes set before
// the page is laid out are squeezed into whatever width it has then.
class SplitterRestore : public QObject {
 public:
  SplitterRestore(QSplitter* splitter, QList<int> sizes) : QObject(splitter), sizes_(std::move(sizes)) {
    splitter->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* splitter = static_cast<QSplitter*>(watched);
    if (event->type() == QEvent::Show || (event->type() == QEvent::Resize && splitter->isVisible())) {
      splitter->setSizes(sizes_);
      deleteLater();
    }
    return false;
  }

 private:
  QList<int> sizes_;
};

}  // namespace

TranscriberWindow::TranscriberWindow(std::shared_ptr<Dialogs> dialogs, const std::optional<QString>& root_dir,
                                     std::shared_ptr<CredentialStore> credentials)
    : theme_(light_theme()) {
  context_.settings = std::make_shared<const LocalSettings>(LocalSettings::load(root_dir, std::move(credentials)));
  state_path_ = window_state_path(*context_.settings);
  state_ = load_window_state(state_path_);
  // Every file dialog opens where its kind was last left.
  dialogs_ = std::make_shared<FolderMemoryDialogs>(std::move(dialogs), &state_.folders, &state_.choices);
  store_ = std::make_unique<LocalJobStore>(context_.settings->database_path);
  service_ = std::make_unique<LocalTranscriberService>(context_.settings, *store_, shared_default_http_client(),
                                                       shared_default_process_runner());
  context_.store = store_.get();
  context_.service = service_.get();
  context_.dialogs = dialogs_.get();
  context_.window = this;

  setWindowTitle(QStringLiteral("Гласопис"));
  setMinimumSize(760, 520);
  setAcceptDrops(true);

  auto* central = new QWidget(this);
  central_ = central;
  central->setObjectName(QStringLiteral("shell"));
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
  connect(history_page_, &HistoryPage::jobs_deleted, cleanup_page_, [this] { cleanup_page_->refresh_audio_cleanup(); });
  connect(settings_page_, &SettingsPage::settings_saved, this, &TranscriberWindow::apply_settings);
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

  apply_settings();
  qApp->installEventFilter(this);
  new_page_->_select_provider(context_.settings->default_provider);
  _add_shortcuts();
  refresh_all();
  // Settings values that could not be used were replaced; the user hears which, once the window
  // is up, in a box that does not stop the start.
  if (const QStringList warnings = context_.settings->warnings; !warnings.isEmpty()) {
    QTimer::singleShot(0, this, [this, warnings] {
      dialogs_->announce(this, true, QStringLiteral("Гласопис"),
                         QStringLiteral("Некоторые настройки не подошли:\n") + warnings.join(QLatin1Char('\n')));
    });
  }
  resize(980, 720);
  _restore_state();
  // A recording the last run could not save is offered once the window is up.
  QTimer::singleShot(0, new_page_->recording_panel(), [this] {
    context_.run_user_handler([this] { new_page_->recording_panel()->offer_unfinished(); });
  });

  // The service tells of every job it writes: the window draws the change at once (changes that
  // come together are drawn together). The timer stays for what other programs write to the
  // folder, and a tick with nothing written costs one question to SQLite.
  auto* changes = new QTimer(this);
  changes->setSingleShot(true);
  changes->setInterval(100);
  connect(changes, &QTimer::timeout, this, &TranscriberWindow::refresh_all);
  service_->add_job_observer([changes = QPointer<QTimer>(changes)](const LocalJob&) {
    QMetaObject::invokeMethod(
        changes.data(),
        [changes] {
          if (changes && !changes->isActive()) changes->start();
        },
        Qt::QueuedConnection);
  });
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
  // As wide as its longest item needs in the font at hand, not a width measured for one font.
  sidebar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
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
  // A long path breaks after its separators rather than widening the sidebar.
  const QString shown_path = wrappable_path(QDir::toNativeSeparators(context_.settings->root_dir));
  auto* path = new QLabel(QStringLiteral("Данные:\n%1").arg(shown_path), sidebar);
  path->setObjectName(QStringLiteral("sidebarPath"));
  path->setWordWrap(true);
  path->setToolTip(QDir::toNativeSeparators(context_.settings->root_dir));
  path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(path);
  return sidebar;
}

QScrollArea* TranscriberWindow::_wrap_scroll(QWidget* page) {
  auto* area = new QScrollArea(this);
  area->setObjectName(QStringLiteral("pageScroll"));
  page->setObjectName(QStringLiteral("page"));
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

void TranscriberWindow::apply_settings() {
  apply_theme();
  job_view()->timed_text()->set_low_confidence_below(context_.settings->low_confidence_below());
}

void TranscriberWindow::apply_theme() {
  const ThemeColors colors = theme_for(context_.settings->appearance, system_look_palette());
  // Restyling the whole window is slow, and the palette events it causes come back here.
  if (!central_->styleSheet().isEmpty() && colors.window == theme_.window) return;
  theme_ = colors;
  apply_application_look(theme_);
  // On the contents only: dialogs opened with the window as parent keep the system's look.
  central_->setStyleSheet(window_style_sheet(theme_));
  history_page_->set_colors(theme_);
}

bool TranscriberWindow::eventFilter(QObject* watched, QEvent* event) {
  // The system's colour scheme changed while the program runs.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) apply_theme();
  return QMainWindow::eventFilter(watched, event);
}

void TranscriberWindow::_add_shortcuts() {
  const auto add = [this](const QKeySequence& keys, auto&& action) {
    auto* shortcut = new QShortcut(keys, this);
    connect(shortcut, &QShortcut::activated, this, [this, action] { context_.run_user_handler(action); });
  };
  const auto on_page = [this](int page, QAbstractButton* button) {
    return [this, page, button] {
      show_page(page);
      if (button->isEnabled()) button->click();
    };
  };
  QPushButton* files = _button_named(new_page_, QStringLiteral("Выбрать файлы"));
  QPushButton* folder = _button_named(new_page_, QStringLiteral("Выбрать папку"));
  add(QKeySequence(Qt::CTRL | Qt::Key_O), on_page(0, files));
  add(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), on_page(0, folder));
  for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
    add(keys, [this] {
      // Starts only what the user is looking at.
      if (pages_->currentIndex() == 0 && new_page_->start_button()->isEnabled()) new_page_->start_button()->click();
    });
  }
  for (int page = 0; page < nav_buttons_.size(); ++page) {
    add(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + page)), [this, page] { show_page(page); });
  }
  add(QKeySequence(Qt::CTRL | Qt::Key_E), [this] {
    if (pages_->currentIndex() == 1 && job_view()->export_button()->isEnabled()) job_view()->export_button()->click();
  });
  add(QKeySequence(Qt::Key_F5), [this] {
    history_page_->forget_signatures();
    refresh_all();
    if (pages_->currentIndex() == 2) cleanup_page_->refresh_audio_cleanup();
  });
  add(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });

  set_shortcut_tooltip(files, QStringLiteral("Выбрать аудио- и видеофайлы"), {QKeySequence(Qt::CTRL | Qt::Key_O)});
  set_shortcut_tooltip(folder, QStringLiteral("Выбрать папку с записями"),
                       {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O)});
  set_shortcut_tooltip(new_page_->start_button(), QStringLiteral("Запустить транскрибацию выбранных файлов"),
                       {QKeySequence(Qt::CTRL | Qt::Key_Return)});
  const QStringList page_hints = {QStringLiteral("Выбрать записи и запустить транскрибацию"),
                                  QStringLiteral("Задания и их результаты; F5 — обновить"),
                                  QStringLiteral("Аудио-кэш и удаление записей"),
                                  QStringLiteral("Ключи, модели и оформление")};
  for (int page = 0; page < nav_buttons_.size(); ++page) {
    set_shortcut_tooltip(nav_buttons_[page], page_hints.value(page),
                         {QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + page))});
  }
  set_shortcut_tooltip(job_view()->export_button(), QStringLiteral("Сохранить открытую вкладку в файл"),
                       {QKeySequence(Qt::CTRL | Qt::Key_E)});
  for (int i = 0; i < job_view()->result_tabs()->count(); ++i) {
    set_shortcut_tooltip(job_view()->result_tab_button(i), QStringLiteral("Следующая и предыдущая вкладки"),
                         {QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown),
                          QKeySequence(Qt::CTRL | Qt::Key_PageUp)});
  }
  set_shortcut_tooltip(history_page_->search_input(), QStringLiteral("Поиск по всем заданиям"),
                       {QKeySequence(Qt::CTRL | Qt::Key_K), QKeySequence(Qt::CTRL | Qt::Key_F)});
  set_shortcut_tooltip(history_page_->jobs_list(), QStringLiteral("Удалить выбранное задание"),
                       {QKeySequence(Qt::Key_Delete)});
}

void TranscriberWindow::_restore_state() {
  if (!state_.geometry.isEmpty()) restoreGeometry(state_.geometry);
  const auto restore_sizes = [this](const QString& name, QSplitter* splitter) {
    const QList<int> sizes = state_.splitters.value(name);
    if (sizes.size() == splitter->count()) new SplitterRestore(splitter, sizes);
  };
  restore_sizes(QStringLiteral("history"), history_page_->splitter());
  restore_sizes(QStringLiteral("job"), history_page_->job_splitter());
  const int tab = static_cast<int>(output_keys().indexOf(state_.result_tab));
  if (tab >= 0) job_view()->result_tabs()->setCurrentIndex(tab);
  if (state_.page > 0 && state_.page < pages_->count()) show_page(state_.page);
}

void TranscriberWindow::save_window_state_file() {
  state_.geometry = saveGeometry();
  state_.splitters.insert(QStringLiteral("history"), history_page_->splitter()->sizes());
  state_.splitters.insert(QStringLiteral("job"), history_page_->job_splitter()->sizes());
  state_.page = pages_->currentIndex();
  const int tab = job_view()->result_tabs()->currentIndex();
  state_.result_tab = output_keys().value(tab);
  AppContext::run_timer_handler([this] { save_window_state(state_path_, state_); });
}

void TranscriberWindow::closeEvent(QCloseEvent* event) {
  save_window_state_file();
  // Queued jobs still run to the end; the process waits for them after the window is gone.
  service_->shutdown();
  QMainWindow::closeEvent(event);
}

}  // namespace glasopis
