#include "ui/new_transcription_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "core/display_format.h"
#include "media/media.h"
#include "service/service.h"
#include "ui/recording_panel.h"

namespace glasopis {

ProviderCard::ProviderCard(const ProviderInfo& provider, QWidget* parent) : QPushButton(parent), provider_(provider) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumHeight(62);
  set_configured(provider.required.isEmpty());
}

void ProviderCard::set_configured(bool configured) {
  const bool needs_setup = provider_.active && !configured;
  usable_ = provider_.active && configured;
  setCheckable(usable_);
  setEnabled(usable_);
  setCursor(usable_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setText(provider_.name + QLatin1Char('\n') + (needs_setup ? kProviderNeedsSetup : provider_.state));
  setToolTip(needs_setup ? provider_.description + QLatin1Char('\n') + provider_.setup_hint : provider_.description);
  if (property("providerActive").toBool() != usable_ || !property("providerActive").isValid()) {
    setProperty("providerActive", usable_);
    // The style sheet picks the card's look by this property; it is read again only on a new polish.
    style()->unpolish(this);
    style()->polish(this);
  }
}

namespace {

QPushButton* _add_button(QHBoxLayout* row, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  row->addWidget(button);
  return button;
}

}  // namespace

NewTranscriptionPage::NewTranscriptionPage(AppContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 22, 24, 22);
  layout->setSpacing(12);
  auto* title = new QLabel(QStringLiteral("Новая транскрибация"), this);
  title->setObjectName(QStringLiteral("pageTitle"));
  layout->addWidget(title);
  auto* subtitle =
      new QLabel(QStringLiteral("Выберите файлы или папку с видео и аудио любых распространенных форматов."), this);
  subtitle->setObjectName(QStringLiteral("pageSubtitle"));
  subtitle->setWordWrap(true);
  layout->addWidget(subtitle);

  auto* pick = new QFrame(this);
  pick->setObjectName(QStringLiteral("card"));
  auto* pick_layout = new QVBoxLayout(pick);
  pick_layout->setContentsMargins(16, 14, 16, 14);
  pick_layout->setSpacing(8);
  auto* buttons = new QHBoxLayout();
  QPushButton* files = _add_button(buttons, QStringLiteral("Выбрать файлы"), pick);
  QPushButton* folder = _add_button(buttons, QStringLiteral("Выбрать папку"), pick);
  QPushButton* clear = _add_button(buttons, QStringLiteral("Очистить список"), pick);
  buttons->addStretch(1);
  pick_layout->addLayout(buttons);
  list_ = new QListWidget(pick);
  list_->setObjectName(QStringLiteral("selectedFiles"));
  list_->setFixedHeight(76);
  pick_layout->addWidget(list_);
  auto* hint = new QLabel(QStringLiteral("Можно перетащить файлы или папку прямо в окно приложения."), pick);
  hint->setObjectName(QStringLiteral("smallHint"));
  hint->setWordWrap(true);
  pick_layout->addWidget(hint);
  layout->addWidget(pick);
  connect(files, &QPushButton::clicked, this, [this] { context_.run_user_handler([this] { choose_files(); }); });
  connect(folder, &QPushButton::clicked, this, [this] { context_.run_user_handler([this] { choose_folder(); }); });
  connect(clear, &QPushButton::clicked, this,
          [this] { context_.run_user_handler([this] { clear_selected_paths(); }); });

  auto* group = new QGroupBox(QStringLiteral("Нейросеть"), this);
  group->setObjectName(QStringLiteral("plainGroup"));
  auto* grid = new QGridLayout(group);
  grid->setContentsMargins(0, 22, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(10);
  provider_group_ = new QButtonGroup(this);
  provider_group_->setExclusive(true);
  for (int i = 0; i < static_cast<int>(providers().size()); ++i) {
    auto* card = new ProviderCard(providers()[static_cast<std::size_t>(i)], group);
    grid->addWidget(card, i / 2, i % 2);
    provider_group_->addButton(card);
    provider_buttons_.insert(card->provider_id(), card);
    connect(card, &QPushButton::clicked, this,
            [this, card] { context_.run_user_handler([this, card] { _select_provider(card->provider_id()); }); });
  }
  layout->addWidget(group);

  auto* action_row = new QHBoxLayout();
  start_button_ = new QPushButton(QStringLiteral("Запустить транскрибацию"), this);
  start_button_->setObjectName(QStringLiteral("primaryButton"));
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("statusText"));
  // Unwrapped, the longer provider texts push the page wider than the window and get cut off.
  status_->setWordWrap(true);
  expected_time_ = new QLabel(this);
  expected_time_->setObjectName(QStringLiteral("statusText"));
  expected_time_->setToolTip(QStringLiteral("Ожидаемое время по скорости последнего запуска с этой моделью"));
  expected_time_->hide();
  // Per start: a recording of another course need not hear this one's names.
  no_glossary_ = new QCheckBox(QStringLiteral("Без словаря"), this);
  no_glossary_->setObjectName(QStringLiteral("noGlossary"));
  no_glossary_->setToolTip(
      QStringLiteral("Движок не получит словарь из настроек, и услышанные формы не будут заменены."));
  action_row->addWidget(start_button_);
  action_row->addWidget(no_glossary_);
  action_row->addWidget(status_, 1);
  action_row->addWidget(expected_time_);
  layout->addLayout(action_row);
  connect(start_button_, &QPushButton::clicked, this,
          [this] { context_.run_user_handler([this] { start_transcription(); }); });
  recording_ = new RecordingPanel(
      context_, [this] { return selected_provider_; }, this);
  layout->addWidget(recording_);
  connect(recording_, &RecordingPanel::job_saved, this, &NewTranscriptionPage::jobs_started);
  layout->addStretch(1);
  render_selected_paths();
  refresh_provider_cards();
}

QString NewTranscriptionPage::media_file_filter() {
  QStringList extensions = SUPPORTED_MEDIA_EXTENSIONS.values();
  std::sort(extensions.begin(), extensions.end());
  QStringList patterns;
  for (const QString& extension : extensions) patterns << QLatin1Char('*') + extension;
  return QStringLiteral("Медиафайлы (%1)").arg(patterns.join(QLatin1Char(' ')));
}

void NewTranscriptionPage::choose_files() {
  const QStringList paths = context_.dialogs->open_file_names(context_.window, QStringLiteral("Выбрать файлы"),
                                                              QDir::homePath(), media_file_filter());
  if (!paths.isEmpty()) add_selected_paths(paths);
}

void NewTranscriptionPage::choose_folder() {
  const QString folder =
      context_.dialogs->existing_directory(context_.window, QStringLiteral("Выбрать папку"), QDir::homePath());
  if (!folder.isEmpty()) add_selected_paths({folder});
}

void NewTranscriptionPage::add_selected_paths(const QStringList& paths) {
  QStringList left_out;
  for (const QString& path : paths) {
    if (const std::optional<QString> why = why_left_out(path)) {
      left_out << QStringLiteral("%1 — %2").arg(QDir::toNativeSeparators(path), *why);
      continue;
    }
    if (!selected_paths_.contains(path)) selected_paths_.append(path);
  }
  render_selected_paths();
  if (!left_out.isEmpty()) {
    context_.dialogs->warning(context_.window, QCoreApplication::applicationName(),
                              QStringLiteral("Не добавлено в список:\n") + left_out.join(QLatin1Char('\n')));
  }
}

std::optional<QString> why_left_out(const QString& path) {
  // A name that is not UTF-8 never exists as Qt spells it: the start names it with the reason.
  if (path.contains(QChar::ReplacementCharacter)) return std::nullopt;
  const QFileInfo info(path);
  if (!info.exists()) return QStringLiteral("такого файла или папки нет");
  if (info.isDir() || is_media_path(path)) return std::nullopt;
  return QStringLiteral("это не аудио- и не видеофайл");
}

void NewTranscriptionPage::clear_selected_paths() {
  selected_paths_.clear();
  render_selected_paths();
}

void NewTranscriptionPage::render_selected_paths() {
  // Enabled with nothing chosen too: a press says what is missing instead of doing nothing.
  list_->clear();
  if (selected_paths_.isEmpty()) {
    auto* item = new QListWidgetItem(QStringLiteral("Файлы пока не выбраны."), list_);
    item->setFlags(Qt::NoItemFlags);
    _update_expected_time();
    return;
  }
  for (const QString& path : selected_paths_) list_->addItem(path);
  _update_expected_time();
}

void NewTranscriptionPage::_update_expected_time() {
  const int request = ++estimate_request_;
  expected_time_->hide();
  if (!provider_measures_speed(selected_provider_) || selected_paths_.isEmpty() || !context_.service) return;
  // FFmpeg reads the lengths on the service's own queue; the answer comes back to this thread.
  context_.service->estimate_local_whisper(
      selected_paths_, [page = QPointer<NewTranscriptionPage>(this), request](std::optional<double> seconds) {
        QMetaObject::invokeMethod(
            qApp,
            [page, request, seconds] {
              if (!page || page->estimate_request_ != request || !seconds) return;
              page->expected_time_->setText(format_expected_time(*seconds));
              page->expected_time_->show();
            },
            Qt::QueuedConnection);
      });
}

void NewTranscriptionPage::start_transcription() {
  if (selected_paths_.isEmpty()) {
    context_.dialogs->information(context_.window, QCoreApplication::applicationName(),
                                  QStringLiteral("Файлы не выбраны. Выберите файлы или папку с записями."));
    return;
  }
  QStringList existing;
  for (const QString& path : selected_paths_) {
    // A name that is not UTF-8 never "exists" as Qt spells it; add_paths reports it.
    if (QFileInfo::exists(path) || path.contains(QChar::ReplacementCharacter)) existing << path;
  }
  if (existing.isEmpty()) {
    context_.dialogs->information(context_.window, QCoreApplication::applicationName(),
                                  QStringLiteral("Сначала выберите файлы или папку."));
    return;
  }
  QStringList skipped;
  const std::vector<LocalJob> jobs =
      context_.service->add_paths(existing, selected_provider_, &skipped, !no_glossary_->isChecked());
  if (!skipped.isEmpty()) {
    context_.dialogs->warning(context_.window, QCoreApplication::applicationName(), skipped_names_text(skipped));
  }
  if (jobs.empty()) {
    if (skipped.isEmpty()) {
      context_.dialogs->information(context_.window, QCoreApplication::applicationName(),
                                    QStringLiteral("В выбранных папках нет аудио- и видеофайлов: в очередь ничего не "
                                                   "добавлено."));
    }
    return;
  }
  started_job_ids_.clear();
  for (const LocalJob& job : jobs) started_job_ids_ << job.id;
  status_->setText(QStringLiteral("Добавлено в очередь: %1. Идет обработка, статус виден в истории.")
                       .arg(static_cast<qsizetype>(jobs.size())));
  clear_selected_paths();
  // Whoever just started expects to see their file, not the job that happened to be selected.
  emit jobs_started(jobs.empty() ? QString() : jobs.front().id);
}

void NewTranscriptionPage::refresh_provider_cards() {
  for (ProviderCard* card : std::as_const(provider_buttons_)) {
    card->set_configured(context_.provider_usable(card->provider_id()));
  }
}

void NewTranscriptionPage::follow_started_jobs(const std::vector<LocalJobSummary>& jobs) {
  if (started_job_ids_.isEmpty()) return;
  int done = 0;
  int failed = 0;
  for (const LocalJobSummary& job : jobs) {
    if (!started_job_ids_.contains(job.id)) continue;
    done += job.status == QLatin1String("done");
    failed += job.status == QLatin1String("error");
  }
  const auto total = started_job_ids_.size();
  QString text = QStringLiteral("Готово %1 из %2.").arg(done).arg(total);
  if (failed > 0) text += QStringLiteral(" Ошибок: %1.").arg(failed);
  if (done + failed < total) text += QStringLiteral(" Идет обработка, статус виден в истории.");
  if (status_->text() != text) status_->setText(text);
}

void NewTranscriptionPage::_select_provider(const QString& provider_id) {
  refresh_provider_cards();
  const ProviderCard* chosen = provider_buttons_.value(provider_id);
  const QString id = chosen && chosen->usable() ? provider_id : fallback_provider_id();
  selected_provider_ = id;
  // The line now speaks of the choice; it no longer follows the jobs started before.
  started_job_ids_.clear();
  for (ProviderCard* card : std::as_const(provider_buttons_)) {
    if (card->isCheckable()) card->setChecked(card->provider_id() == id);
  }
  const ProviderInfo* info = find_provider(id);
  status_->setText(QStringLiteral("Выбрано: %1. %2").arg(info->name, info->chosen_note));
  _update_expected_time();
}

}  // namespace glasopis
