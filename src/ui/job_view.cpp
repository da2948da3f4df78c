#include "ui/job_view.h"

#include <QAction>
#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextCursor>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "core/ai_processing.h"
#include "core/ai_providers.h"
#include "core/display_format.h"
#include "core/subtitle_translation.h"
#include "core/text.h"
#include "core/time_references.h"
#include "service/providers.h"
#include "service/service.h"
#include "ui/action_row.h"
#include "ui/player.h"
#include "ui/rich_text.h"
#include "ui/timed_text.h"

namespace glasopis {

namespace {

const QString kBusyFormat = QStringLiteral("Идет обработка");

QLabel* _one_line(const QString& object_name, QWidget* parent) {
  auto* label = new OneLineLabel(parent);
  label->setObjectName(object_name);
  return label;
}

QProgressBar* _busy_bar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setTextVisible(true);
  bar->setFormat(kBusyFormat);
  bar->hide();
  return bar;
}

void _set_text(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

// Why the AI tabs of a finished job are empty: its AI stage failed, and the message says how.
// Why AI tabs of a finished job are empty: the whole stage failed, or some tabs were not made.
std::optional<QString> _ai_failure(const LocalJob& job) {
  if (job.status != QLatin1String("done") || !job.message ||
      !(job.message->startsWith(AI_FAILURE_PREFIX) || job.message->contains(AI_TABS_MISSING_MARK))) {
    return std::nullopt;
  }
  return *job.message;
}

// A provider the selector offers with models of its own (Ollama's): choosing one also sets the
// provider's model, and the box shows the one the settings name.
bool _offers_fixed_models(const QString& provider) {
  const AiProviderEntry* entry = find_ai_provider(provider);
  if (!entry || entry->model_setting.isEmpty()) return false;
  return std::any_of(entry->selector.begin(), entry->selector.end(),
                     [](const AiModelChoice& choice) { return !choice.model.isEmpty(); });
}

}  // namespace

JobView::JobView(AppContext& context, QWidget* parent) : QFrame(parent), context_(context) {
  setObjectName(QStringLiteral("card"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 12, 14, 12);
  layout->setSpacing(8);

  // One line each, whatever their text: what lies below them stays where the mouse left it.
  job_title_ = _one_line(QStringLiteral("sectionTitle"), this);
  job_meta_ = _one_line(QStringLiteral("pageSubtitle"), this);
  ai_model_status_ = _one_line(QStringLiteral("statusText"), this);
  job_progress_ = _busy_bar(this);
  layout->addWidget(job_title_);
  layout->addWidget(job_meta_);
  layout->addWidget(ai_model_status_);
  layout->addWidget(job_progress_);

  auto* model_row = new QHBoxLayout();
  auto* model_label = new QLabel(QStringLiteral("Выбор модели"), this);
  model_label->setObjectName(QStringLiteral("formLabel"));
  ai_model_input_ = new QComboBox(this);
  // A long model name is cut in the closed box (the list shows it whole) rather than widening the
  // job view on a narrow window.
  ai_model_input_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  ai_model_input_->setMinimumContentsLength(8);
  model_row->addWidget(model_label);
  model_row->addWidget(ai_model_input_, 1);
  layout->addLayout(model_row);
  update_ai_model_status(nullptr);
  connect(ai_model_input_, &QComboBox::currentIndexChanged, this,
          [this] { context_.run_user_handler([this] { on_ai_model_changed(); }); });

  // The line keeps the buttons used most at its start; the rest wait in "Ещё" when it is narrow.
  action_row_ = new ActionRow(this);
  export_button_ = new QPushButton(QStringLiteral("Экспорт"), this);
  retry_ai_button_ = new QPushButton(QStringLiteral("Повторить AI-обработку"), this);
  prompt_button_ = new QPushButton(QStringLiteral("Редактировать промпт"), this);
  speakers_button_ = new QPushButton(QStringLiteral("Разделить спикеров"), this);
  resume_button_ = new QPushButton(QStringLiteral("Продолжить"), this);
  previous_result_button_ = new QPushButton(QStringLiteral("Вернуть прежний результат"), this);
  previous_result_button_->hide();
  retry_button_ = new QPushButton(QStringLiteral("Повторить через…"), this);
  retry_menu_ = new QMenu(retry_button_);
  for (const ProviderInfo& info : providers()) {
    if (!info.active) continue;
    QAction* action = retry_menu_->addAction(provider_retry_label(info));
    action->setData(info.id);
  }
  retry_button_->setMenu(retry_menu_);
  translate_button_ = new QPushButton(QStringLiteral("Перевести субтитры…"), this);
  translate_menu_ = new QMenu(translate_button_);
  for (const SubtitleLanguage& language : subtitle_languages()) {
    QAction* action = translate_menu_->addAction(QString::fromUtf16(language.label));
    action->setData(QString::fromLatin1(language.code));
  }
  translate_button_->setMenu(translate_menu_);
  // Shown only while the job waits or runs; then it leads the line.
  stop_button_ = new QPushButton(QStringLiteral("Остановить"), this);
  stop_button_->hide();
  for (QPushButton* button : {stop_button_, export_button_, retry_ai_button_, prompt_button_, speakers_button_,
                              resume_button_, translate_button_, retry_button_, previous_result_button_}) {
    action_row_->add_button(button);
  }
  layout->addWidget(action_row_);

  // The result kinds as one line of buttons above the text that scrolls sideways where it is
  // narrow: the text and the player keep the height, and the line's height never changes.
  result_tabs_ = new QTabWidget(this);
  result_tabs_->setObjectName(QStringLiteral("resultTabs"));
  result_tabs_->tabBar()->hide();
  tab_strip_ = new ScrollRow(this);
  auto* tab_group = new QButtonGroup(this);
  tab_group->setExclusive(true);
  views_.resize(output_kinds().size());
  tab_buttons_.resize(output_kinds().size());
  for (std::size_t i = 0; i < output_kinds().size(); ++i) {
    auto* view = new QTextBrowser(result_tabs_);
    // Time links play the recording; other links open in the browser as before, and nothing is
    // loaded into the view itself.
    view->setOpenLinks(false);
    connect(view, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
      if (const std::optional<double> seconds = time_link_seconds(url)) {
        player_->seek_and_play(*seconds);
      } else if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https") ||
                 url.scheme() == QLatin1String("mailto")) {
        QDesktopServices::openUrl(url);
      }
    });
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                  Qt::LinksAccessibleByMouse);
    view->setMinimumHeight(120);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& position) {
      context_.run_user_handler([&] { show_text_context_menu(view, position); });
    });
    views_[i] = view;
    result_tabs_->addTab(view, output_kinds()[i].label_text());
    auto* tab_button = new QPushButton(output_kinds()[i].label_text(), this);
    tab_button->setObjectName(QStringLiteral("resultTab"));
    tab_button->setCheckable(true);
    tab_button->setCursor(Qt::PointingHandCursor);
    tab_group->addButton(tab_button, static_cast<int>(i));
    tab_strip_->add_button(tab_button);
    tab_buttons_[i] = tab_button;
  }
  tab_buttons_[0]->setChecked(true);
  connect(tab_group, &QButtonGroup::idClicked, result_tabs_, &QTabWidget::setCurrentIndex);
  connect(result_tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (index >= 0 && index < static_cast<int>(tab_buttons_.size())) tab_buttons_[index]->setChecked(true);
  });
  layout->addWidget(tab_strip_);
  layout->addWidget(result_tabs_, 1);
  connect(result_tabs_, &QTabWidget::currentChanged, this, [this] { _set_prompt_state(); });
  // A result kind's text is laid out when it is first shown, not for every kind at each change.
  connect(result_tabs_, &QTabWidget::currentChanged, this, [this] { _fill_current_view(); });
  _add_listening(layout, tab_group);
}

void JobView::_add_listening(QVBoxLayout* layout, QButtonGroup* tab_group) {
  timed_text_ = new TimedTextView(result_tabs_);
  const int timed_index = result_tabs_->addTab(timed_text_, QStringLiteral("Текст со временем"));
  timed_text_button_ = new QPushButton(QStringLiteral("Текст со временем"), this);
  timed_text_button_->setObjectName(QStringLiteral("resultTab"));
  timed_text_button_->setCheckable(true);
  timed_text_button_->setCursor(Qt::PointingHandCursor);
  tab_group->addButton(timed_text_button_, timed_index);
  tab_strip_->add_button(timed_text_button_);
  connect(result_tabs_, &QTabWidget::currentChanged, this, [this, timed_index](int index) {
    if (index == timed_index) timed_text_button_->setChecked(true);
  });
  glossary_notice_ = new GlossaryNotice(context_, this);
  layout->addWidget(glossary_notice_);
  player_ = new Player(this);
  layout->addWidget(player_);

  const auto seek = [this](double seconds) { player_->seek_and_play(seconds); };
  // A word clicked while correcting moves the recording there without starting it.
  connect(timed_text_, &TimedTextView::seek_requested, player_, [this](double seconds) { player_->seek(seconds); });
  connect(player_, &Player::position_changed, timed_text_, &TimedTextView::set_playing_time);
  for (QStringView key : {u"timestamps", u"subtitles", u"speakers", u"chapters"})
    make_times_clickable(view_for_result_key(key), seek);
  connect(
      timed_text_, &TimedTextView::words_spliced, this, [this](const std::vector<WordSplice>& splices, int revision) {
        LocalTranscriberService* service = context_.service;
        // The corrections worth a term come back from the corrections' thread with the job.
        auto offers = std::make_shared<std::vector<CorrectedForm>>();
        _change_shown_job(
            [service, splices, offers](const QString& id) { return service->splice_words(id, splices, offers.get()); },
            revision,
            [this, offers](const LocalJob& job) {
              if (!offers->empty()) glossary_notice_->offer(job.id, *offers);
            });
      });
  // A term learned here mends the rest of this job at once, as one step the user can undo.
  connect(glossary_notice_, &GlossaryNotice::term_added, this,
          [this](const QString& job_id, const CorrectedForm& form) {
            if (shown_job_id_ == job_id) timed_text_->replace_all(form.heard, form.written);
          });
  connect(timed_text_, &TimedTextView::rename_requested, this, [this](int number) {
    if (!shown_job_id_) return;
    std::optional<QString> name;
    context_.run_user_handler([&] {
      const QString label = speaker_labels(timed_text_->words()).value(number - 1);
      const LocalJob job = context_.store->get_job(*shown_job_id_);
      name =
          context_.dialogs->edit_line(this, QStringLiteral("Переименовать спикера"),
                                      QStringLiteral("Имя для «Спикер %1» (пустое — снова «Спикер %1»):").arg(number),
                                      parse_speaker_names(job.speaker_names_json).value(label));
    });
    if (!name) return;
    const QString one_line = trim_unicode(QString(*name).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    LocalTranscriberService* service = context_.service;
    _change_shown_job([service, number, one_line](const QString& id) {
      return service->rename_speakers(id, {{number, one_line}});
    });
  });
  connect(timed_text_, &TimedTextView::restore_requested, this, [this] {
    if (!context_.dialogs->question(this, QStringLiteral("Вернуть исходный текст"),
                                    QStringLiteral("Вернуть текст, каким его распознали? Все исправления пропадут."))) {
      return;
    }
    LocalTranscriberService* service = context_.service;
    _change_shown_job([service](const QString& id) { return service->restore_original_words(id); });
  });

  // Space plays and pauses where the focused widget does not take it; Ctrl+Space always.
  const auto shortcut = [this](const QKeySequence& keys, Qt::ShortcutContext where, auto action) {
    connect(new QShortcut(keys, this, nullptr, nullptr, where), &QShortcut::activated, player_, action);
  };
  shortcut(QKeySequence(Qt::Key_Space), Qt::WidgetWithChildrenShortcut, [this] { player_->toggle_play(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Space), Qt::WindowShortcut, [this] { player_->toggle_play(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Left), Qt::WidgetWithChildrenShortcut, [this] { player_->skip(-5.0); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Right), Qt::WidgetWithChildrenShortcut, [this] { player_->skip(5.0); });
}

void JobView::_change_shown_job(std::function<LocalJob(const QString&)> change, std::optional<int> revision,
                                std::function<void(const LocalJob&)> saved) {
  if (!shown_job_id_) return;
  const QString id = *shown_job_id_;
  // A lecture's outputs are rebuilt on the service's corrections thread; the view says so and
  // takes the stored job when it is back.
  ++edits_in_flight_;
  timed_text_->show_status(QStringLiteral("Сохраняю исправление…"));
  QPointer<JobView> self(this);
  context_.service->run_edit([change = std::move(change), id] { return change(id); },
                             [self, id, revision, saved](const std::optional<LocalJob>& job, const QString& error) {
                               QMetaObject::invokeMethod(
                                   self.data(),
                                   [self, id, revision, job, error, saved] {
                                     if (!self) return;
                                     self->_edit_finished(id, revision, job, error);
                                     if (job && error.isEmpty() && saved) saved(*job);
                                   },
                                   Qt::QueuedConnection);
                             });
}

void JobView::_edit_finished(const QString& id, std::optional<int> revision, const std::optional<LocalJob>& job,
                             const QString& error) {
  --edits_in_flight_;
  const bool shown = shown_job_id_ == id;
  if (job) emit edit_saved(*job);
  if (job && revision && shown) timed_text_->saved(*revision, job->words_json);
  if (edits_in_flight_ == 0) {
    if (error.isEmpty()) {
      timed_text_->show_status(QStringLiteral("Исправление сохранено"));
      QTimer::singleShot(4000, timed_text_, [this] {
        if (edits_in_flight_ == 0) timed_text_->show_status({});
      });
    } else {
      timed_text_->show_status({});
    }
  }
  if (!error.isEmpty()) {
    // The view goes back to what is stored, so that it never shows a text that was not saved.
    context_.run_user_handler([&] {
      if (shown && edits_in_flight_ == 0) {
        AppContext::run_timer_handler([&] {
          const LocalJob stored = context_.store->get_job(id);
          timed_text_->set_job(stored);
          render_job(stored);
        });
      }
      throw Error(error);
    });
    return;
  }
  if (job && shown && edits_in_flight_ == 0) {
    // A refresh during the save drew the job without its timed text: this draw is complete.
    forget_rendered_job();
    render_job(*job);
  }
}

// Only the AI texts have a prompt to edit.
void JobView::_set_prompt_state() {
  const int tab = result_tabs_->currentIndex();
  const bool has_prompt = tab >= 0 && tab < static_cast<int>(output_kinds().size()) &&
                          output_kinds()[static_cast<std::size_t>(tab)].is_ai();
  // The export button stands for "a job is shown".
  prompt_button_->setEnabled(export_button_->isEnabled() && has_prompt);
}

std::vector<AiChoice> ai_model_choices(const LocalSettings& settings) {
  std::vector<AiChoice> choices;
  for (const AiProviderEntry& entry : ai_providers()) {
    for (const AiModelChoice& item : entry.selector) choices.push_back({item.label, entry.id, item.model});
  }
  // The cloud providers the chain can ask: those with a key.
  for (const AiProviderEntry& entry : ai_providers()) {
    if (!entry.cloud() || settings.value_for_key(entry.key_setting).isEmpty()) continue;
    const QString model = settings.value_for_key(entry.model_setting);
    choices.push_back({entry.label + QStringLiteral(": ") + model, entry.id, model});
  }
  return choices;
}

void JobView::_fill_ai_model_input() {
  const LocalSettings& settings = *context_.settings;
  std::vector<AiChoice> choices = ai_model_choices(settings);
  if (choices == ai_choices_ && ai_model_input_->count() > 0) return;
  ai_choices_ = std::move(choices);
  int chosen = -1;
  {
    // Filling the box is no choice of the user's.
    const QSignalBlocker blocker(ai_model_input_);
    ai_model_input_->clear();
    for (int i = 0; i < static_cast<int>(ai_choices_.size()); ++i) {
      const AiChoice& item = ai_choices_[i];
      ai_model_input_->addItem(item.label);
      const bool matches = item.provider == settings.text_ai_provider &&
                           (!_offers_fixed_models(item.provider) ||
                            item.model == settings.value_for_key(find_ai_provider(item.provider)->model_setting));
      if (matches && chosen < 0) chosen = i;
    }
    ai_model_input_->setCurrentIndex(chosen < 0 ? 0 : chosen);
  }
}

void JobView::on_ai_model_changed() {
  const int index = ai_model_input_->currentIndex();
  if (index < 0 || index >= static_cast<int>(ai_choices_.size())) return;
  const AiChoice& item = ai_choices_[index];
  SettingsUpdates updates{{QStringLiteral("textAiProvider"), item.provider}};
  if (_offers_fixed_models(item.provider)) {
    updates.emplace_back(find_ai_provider(item.provider)->model_setting, item.model);
  }
  context_.update_settings(std::make_shared<const LocalSettings>(context_.settings->save_updates(updates)));
  update_ai_model_status(nullptr);
}

void JobView::update_ai_model_status(const LocalJob* job) {
  // A key entered on the settings page brings its provider into the selector.
  _fill_ai_model_input();
  const QString model = ai_model_input_->currentText();
  QString text;
  if (job && job->status == QLatin1String("done") && job->message && job->message->startsWith(AI_FAILURE_PREFIX)) {
    text = *job->message;
  } else if (job && job->status == QLatin1String("done") && job->message && is_readable_status(*job->message)) {
    text = QStringLiteral("Результат создан: %1").arg(*job->message);
  } else if (const std::optional<QString> actor = job ? stage_actor(*job, model) : std::nullopt) {
    // The one working on the stage the job is in; during the AI stage it changes when one fails.
    text = QStringLiteral("Сейчас обрабатывает: %1").arg(*actor);
  } else {
    text = QStringLiteral("Следующая AI-обработка: %1").arg(model);
  }
  _set_text(ai_model_status_, text);
}

void JobView::render_job(const LocalJob& job) {
  JobRenderSignature signature = job_render_signature(job);
  if (rendered_job_signature_ && *rendered_job_signature_ == signature) {
    update_ai_model_status(&job);
    _set_action_states(job);
    return;
  }
  set_layout_widgets_shown(layout(), true, {});
  const int tab = result_tabs_->currentIndex();
  // A restore still pending holds what the user left; the views show the zeros of the last fill.
  const QHash<QString, int> positions =
      pending_scroll_positions_ ? *pending_scroll_positions_ : save_view_scroll_positions();

  job_title_->setText(job.original_filename);
  job_meta_->setText(job_meta_line(job));
  update_ai_model_status(&job);
  if (is_active_status(job.status)) {
    job_progress_->setRange(0, 0);
    job_progress_->setFormat(kBusyFormat);
    job_progress_->show();
  } else {
    job_progress_->hide();
  }
  const std::optional<QString> ai_failure = _ai_failure(job);
  if (job.words_json != link_words_json_) {
    // Another job's words never stand for this one's, even for the moment a lecture's are read.
    if (shown_job_id_ != job.id) {
      link_words_.clear();
      link_recording_ = 0.0;
    }
    _read_link_words(job.words_json);
  }
  for (std::size_t i = 0; i < output_kinds().size(); ++i) {
    const OutputKind& kind = output_kinds()[i];
    const QString& text = job.text(kind.key_text());
    ViewContent content{text, kind.layout == OutputLayout::markdown || kind.layout == OutputLayout::marked_lines,
                        kind.is_ai() && kind.layout == OutputLayout::markdown};
    // A translation's tab is offered once there is one: seven empty tabs would crowd the line.
    if (kind.maker == OutputMaker::translation) tab_buttons_[i]->setVisible(!text.isEmpty());
    if (text.isEmpty() && ai_failure && kind.is_ai()) {
      content = {QStringLiteral("Вкладка пуста: ") + *ai_failure +
                     QStringLiteral("\n\nЕё можно заполнить кнопкой «Повторить AI-обработку»."),
                 false};
    }
    _set_view_content(i, std::move(content));
  }
  // The timed text shows the user's edits ahead of the store while they are being saved.
  if (edits_in_flight_ == 0) {
    if (result_tabs_->currentWidget() == timed_text_ || shown_job_id_ != job.id) {
      pending_timed_job_.reset();
      if (result_tabs_->currentWidget() == timed_text_)
        timed_text_->set_job(job);
      else
        pending_timed_job_ = job;
    } else {
      pending_timed_job_ = job;
    }
  }
  player_->set_audio(job.audio_path);
  shown_job_id_ = job.id;
  result_tabs_->setCurrentIndex(tab);
  _fill_current_view();
  _schedule_scroll_restore(positions);

  rendered_job_signature_ = std::move(signature);
  set_result_buttons_enabled(true);
  _set_action_states(job);
  // Asked only when the job itself changed: a kept result comes and goes with a write to the job.
  previous_result_button_->setVisible(!is_active_status(job.status) && context_.store &&
                                      context_.store->has_kept_result(job.id));
}

void JobView::_set_action_states(const LocalJob& job) {
  const bool finished = job.status == QLatin1String("done") || job.status == QLatin1String("error");
  retry_button_->setEnabled(finished);
  for (QAction* action : retry_menu_->actions()) {
    const QString id = action->data().toString();
    const std::optional<QString> missing = context_.retry_setup_missing(id);
    action->setEnabled(finished && !missing);
    action->setToolTip(missing ? *missing : find_provider(id)->description);
  }
  speakers_button_->setEnabled(can_run_speaker_diarization(job));
  // Shown only while there is something to stop.
  stop_button_->setVisible(is_active_status(job.status));
  stop_button_->setEnabled(is_active_status(job.status));
  retry_ai_button_->setEnabled(finished && !is_blank(job.transcript));
  translate_button_->setEnabled(finished && !is_blank(job.text(u"subtitles")));
  _set_prompt_state();
  // A local Whisper job cut short goes on after what it stored (from the start when nothing was).
  const ProviderInfo* provider = find_provider(job.provider);
  resume_button_->setEnabled(job.status == QLatin1String("error") && provider && provider->resumable);
}

void JobView::render_empty_job() {
  rendered_job_signature_.reset();
  job_title_->setText(QStringLiteral("История пуста"));
  job_meta_->setText(QStringLiteral("Запустите транскрибацию, и результаты появятся здесь."));
  for (std::size_t i = 0; i < views_.size(); ++i) _set_view_content(i, {});
  _fill_current_view();
  pending_timed_job_.reset();
  timed_text_->clear();
  player_->set_audio(std::nullopt);
  shown_job_id_.reset();
  job_progress_->hide();
  set_result_buttons_enabled(false);
  // No job: the two lines above say so, without an empty text, a player and actions for nothing.
  set_layout_widgets_shown(layout(), false, {job_title_, job_meta_});
}

void JobView::set_result_buttons_enabled(bool enabled) {
  for (QPushButton* button :
       {export_button_, retry_button_, prompt_button_, speakers_button_, retry_ai_button_, resume_button_}) {
    button->setEnabled(enabled);
  }
  if (!enabled) {
    for (QAction* action : retry_menu_->actions()) action->setEnabled(false);
    stop_button_->hide();
    previous_result_button_->hide();
  }
}

void JobView::show_search_hit(const QString& field, int occurrence, const SearchQuery& query) {
  QTextBrowser* view = view_for_result_key(field);
  if (!view) return;
  result_tabs_->setCurrentWidget(view);
  // The hits are found again in the text as shown: Markdown tabs show their text without markup.
  const std::vector<std::vector<HitSpan>> hits = find_search_hits(view->toPlainText(), query);
  QList<QTextEdit::ExtraSelection> marks;
  QTextCharFormat marked;
  marked.setBackground(QColor(0xff, 0xe5, 0x8a));
  for (const std::vector<HitSpan>& hit : hits) {
    for (const HitSpan& span : hit) {
      QTextCursor cursor(view->document());
      cursor.setPosition(static_cast<int>(span.start));
      cursor.setPosition(static_cast<int>(span.start + span.length), QTextCursor::KeepAnchor);
      marks.append({cursor, marked});
    }
  }
  view->setExtraSelections(marks);
  if (hits.empty()) return;
  const std::vector<HitSpan>& target = hits[std::min<std::size_t>(std::max(occurrence, 0), hits.size() - 1)];
  QTextCursor cursor(view->document());
  cursor.setPosition(static_cast<int>(target.front().start));
  cursor.setPosition(static_cast<int>(target.back().start + target.back().length), QTextCursor::KeepAnchor);
  view->setTextCursor(cursor);
  view->ensureCursorVisible();
  // A scroll restore still waiting from the last render must not carry the view away again.
  if (pending_scroll_positions_) (*pending_scroll_positions_)[field] = view->verticalScrollBar()->value();
}

bool JobView::holds_result_view(const QWidget* widget) const {
  if (!widget) return false;
  return std::any_of(views_.begin(), views_.end(),
                     [widget](const QTextBrowser* view) { return view == widget || view->isAncestorOf(widget); });
}

QAction* JobView::retry_action(const QString& provider_id) const {
  for (QAction* action : retry_menu_->actions()) {
    if (action->data().toString() == provider_id) return action;
  }
  return nullptr;
}

QTextBrowser* JobView::view_for_result_key(QStringView key) const {
  for (std::size_t i = 0; i < output_kinds().size(); ++i) {
    if (!output_kinds()[i].is(key)) continue;
    // Whoever asks for the view reads its text.
    const_cast<JobView*>(this)->_fill_view(i);
    return views_[i];
  }
  return nullptr;
}

void JobView::_read_link_words(const QString& words_json) {
  link_words_json_ = words_json;
  const quint64 request = ++link_words_request_;
  if (words_json.size() < kReadBesideWindowChars) {
    _take_link_words(timed_words(read_word_list(words_json)), request);
    return;
  }
  // A lecture's words are read beside the window (a correction must not hold it for the tenth of
  // a second that takes); the links follow in a moment.
  QPointer<JobView> self(this);
  QThreadPool::globalInstance()->start([self, words_json, request] {
    auto words = std::make_shared<std::vector<TimedWord>>(timed_words(read_word_list(words_json)));
    QMetaObject::invokeMethod(
        self.data(),
        [self, words, request] {
          if (self) self->_take_link_words(std::move(*words), request);
        },
        Qt::QueuedConnection);
  });
}

void JobView::_take_link_words(std::vector<TimedWord> words, quint64 request) {
  if (request != link_words_request_) return;
  link_words_ = std::move(words);
  link_recording_ = recording_seconds(link_words_);
  // The links and quotes already drawn may point at words that changed.
  bool redraw = false;
  for (std::size_t i = 0; i < contents_.size(); ++i) {
    if (contents_[i].time_links && !contents_[i].text.isEmpty()) {
      stale_[i] = true;
      redraw = redraw || views_[i] == result_tabs_->currentWidget();
    }
  }
  if (redraw) _fill_current_view();
}

void JobView::_set_view_content(std::size_t index, ViewContent content) {
  if (content == contents_[index]) return;
  contents_[index] = std::move(content);
  stale_[index] = true;
}

void JobView::_fill_view(std::size_t index) {
  if (!stale_[index]) return;
  stale_[index] = false;
  QTextBrowser* view = views_[index];
  const ViewContent& content = contents_[index];
  if (content.text.isEmpty())
    view->clear();
  else if (output_kinds()[index].layout == OutputLayout::marked_lines)
    view->setHtml(marked_lines_html(content.text));
  else if (content.markdown && content.time_links) {
    const TimeLinks links{link_recording_, [this](double seconds) { return sentence_at_time(link_words_, seconds); }};
    view->setHtml(markdown_html(content.text, &links));
  } else if (content.markdown)
    view->setHtml(markdown_html(content.text));
  else
    view->setPlainText(content.text);
}

void JobView::_fill_current_view() {
  QWidget* current = result_tabs_->currentWidget();
  for (std::size_t i = 0; i < views_.size(); ++i) {
    if (views_[i] == current) _fill_view(i);
  }
  if (current == timed_text_ && pending_timed_job_) {
    const LocalJob job = std::move(*pending_timed_job_);
    pending_timed_job_.reset();
    timed_text_->set_job(job);
  }
}

QHash<QString, int> JobView::save_view_scroll_positions() const {
  QHash<QString, int> positions;
  for (std::size_t i = 0; i < output_kinds().size(); ++i) {
    positions.insert(output_kinds()[i].key_text(), views_[i]->verticalScrollBar()->value());
  }
  return positions;
}

void JobView::restore_view_scroll_positions(const QHash<QString, int>& positions) {
  for (std::size_t i = 0; i < output_kinds().size(); ++i) {
    views_[i]->verticalScrollBar()->setValue(positions.value(output_kinds()[i].key_text(), 0));
  }
}

void JobView::_schedule_scroll_restore(const QHash<QString, int>& positions) {
  const bool already_scheduled = pending_scroll_positions_.has_value();
  pending_scroll_positions_ = positions;
  if (already_scheduled) return;
  // The new texts are laid out by the time the event loop comes round again; only then do the
  // scroll bars have the range the old positions need.
  QTimer::singleShot(0, this, [this] {
    const QHash<QString, int> restore = pending_scroll_positions_.value_or(QHash<QString, int>());
    pending_scroll_positions_.reset();
    restore_view_scroll_positions(restore);
  });
}

QMenu* JobView::create_text_context_menu(QTextBrowser* view, const QPoint& position) {
  const QPoint in_document =
      position + QPoint(view->horizontalScrollBar()->value(), view->verticalScrollBar()->value());
  QMenu* menu = view->createStandardContextMenu(in_document);
  menu->addSeparator();
  QAction* copy_all = menu->addAction(QStringLiteral("Копировать всё"));
  connect(copy_all, &QAction::triggered, view, [view] { QGuiApplication::clipboard()->setText(view->toPlainText()); });
  return menu;
}

void JobView::show_text_context_menu(QTextBrowser* view, const QPoint& position) {
  const std::unique_ptr<QMenu> menu(create_text_context_menu(view, position));
  menu->exec(view->viewport()->mapToGlobal(position));
}

}  // namespace glasopis
