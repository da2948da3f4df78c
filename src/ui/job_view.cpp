#include "ui/job_view.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QButtonGroup>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "core/ai_processing.h"
#include "core/providers.h"
#include "core/display_format.h"
#include "core/providers.h"
#include "core/text.h"
#include "service/service.h"
#include "ui/action_row.h"
#include "ui/player.h"
#include "ui/timed_text.h"

namespace glasopis {

const std::array<ResultTab, 10> RESULT_TABS{{
    {u"transcript", u"Транскрипт", false, &LocalJob::transcript},
    {u"summary", u"Саммари", true, &LocalJob::summary},
    {u"notes", u"Конспект", true, &LocalJob::notes},
    {u"guide", u"Руководство", true, &LocalJob::guide},
    {u"timestamps", u"Таймкоды", true, &LocalJob::timestamps},
    {u"speakers", u"Спикеры", true, &LocalJob::speakers},
    {u"checklist", u"Чеклист", true, &LocalJob::checklist},
    {u"faq", u"FAQ", true, &LocalJob::faq},
    {u"subtitles", u"Субтитры", false, &LocalJob::subtitles},
    {u"post", u"Пост", true, &LocalJob::post},
}};

const std::array<AiTextModel, 3> AI_TEXT_MODELS{{
    {u"Codex CLI", u"codex_cli", u""},
    {u"Ollama: Gemma 3 12B", u"ollama", u"gemma3:12b"},
    {u"Ollama: Qwen3 14B", u"ollama", u"qwen3:14b"},
}};

namespace {

const QString kBusyFormat = QStringLiteral("Идет обработка");

QLabel* _label(const QString& object_name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(object_name);
  label->setWordWrap(true);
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

bool _is_ai_tab(QStringView key) {
  for (QStringView ai : {u"summary", u"notes", u"guide", u"checklist", u"faq", u"post"}) {
    if (key == ai) return true;
  }
  return false;
}

bool _holds_deepgram_key(const LocalSettings& settings) {
  return settings.deepgram_api_key && !settings.deepgram_api_key->isEmpty();
}

}  // namespace

JobView::JobView(AppContext& context, QWidget* parent) : QFrame(parent), context_(context) {
  setObjectName(QStringLiteral("card"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 12, 14, 12);
  layout->setSpacing(8);

  job_title_ = _label(QStringLiteral("sectionTitle"), this);
  job_meta_ = _label(QStringLiteral("pageSubtitle"), this);
  ai_model_status_ = _label(QStringLiteral("statusText"), this);
  job_progress_ = _busy_bar(this);
  layout->addWidget(job_title_);
  layout->addWidget(job_meta_);
  layout->addWidget(ai_model_status_);
  layout->addWidget(job_progress_);

  auto* model_row = new QHBoxLayout();
  auto* model_label = new QLabel(QStringLiteral("Выбор модели"), this);
  model_label->setObjectName(QStringLiteral("formLabel"));
  ai_model_input_ = new QComboBox(this);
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
  retry_whisper_button_ = new QPushButton(QStringLiteral("Повторить через Whisper"), this);
  retry_deepgram_button_ = new QPushButton(QStringLiteral("Повторить через Deepgram"), this);
  retry_api_button_ = new QPushButton(QStringLiteral("Повторить через API"), this);
  retry_api_menu_ = new QMenu(retry_api_button_);
  for (const ProviderInfo& info : providers()) {
    if (!info.active || !info.remote || info.id == provider::deepgram) continue;
    QAction* action = retry_api_menu_->addAction(info.name);
    action->setData(info.id);
  }
  retry_api_button_->setMenu(retry_api_menu_);
  // Shown only while the job waits or runs; then it leads the line.
  stop_button_ = new QPushButton(QStringLiteral("Остановить"), this);
  stop_button_->hide();
  for (QPushButton* button : {stop_button_, export_button_, retry_ai_button_, prompt_button_, speakers_button_,
                              resume_button_, retry_whisper_button_, retry_deepgram_button_, retry_api_button_,
                              previous_result_button_}) {
    action_row_->add_button(button);
  }
  layout->addWidget(action_row_);

  // The result kinds as a wrapping line of buttons above the text: all ten stay in sight at any
  // width, where a tab bar would hide most of them behind scroll arrows.
  result_tabs_ = new QTabWidget(this);
  result_tabs_->setObjectName(QStringLiteral("resultTabs"));
  result_tabs_->tabBar()->hide();
  tab_strip_ = new WrapRow(this);
  auto* tab_group = new QButtonGroup(this);
  tab_group->setExclusive(true);
  for (std::size_t i = 0; i < RESULT_TABS.size(); ++i) {
    auto* view = new QTextBrowser(result_tabs_);
    view->setOpenExternalLinks(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                  Qt::LinksAccessibleByMouse);
    view->setMinimumHeight(120);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& position) {
      context_.run_user_handler([&] { show_text_context_menu(view, position); });
    });
    views_[i] = view;
    result_tabs_->addTab(view, RESULT_TABS[i].label.toString());
    auto* tab_button = new QPushButton(RESULT_TABS[i].label.toString(), this);
    tab_button->setObjectName(QStringLiteral("resultTab"));
    tab_button->setCheckable(true);
    tab_button->setCursor(Qt::PointingHandCursor);
    tab_group->addButton(tab_button, static_cast<int>(i));
    tab_strip_->add_widget(tab_button);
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
  tab_strip_->add_widget(timed_text_button_);
  connect(result_tabs_, &QTabWidget::currentChanged, this, [this, timed_index](int index) {
    if (index == timed_index) timed_text_button_->setChecked(true);
  });
  player_ = new Player(this);
  layout->addWidget(player_);

  const auto seek = [this](double seconds) { player_->seek_and_play(seconds); };
  connect(timed_text_, &TimedTextView::seek_requested, player_, seek);
  connect(player_, &Player::position_changed, timed_text_, &TimedTextView::set_playing_time);
  for (QStringView key : {u"timestamps", u"subtitles", u"speakers"}) make_times_clickable(view_for_result_key(key), seek);
  connect(timed_text_, &TimedTextView::words_edited, this, [this](const nlohmann::ordered_json& words) {
    _change_shown_job([&](const QString& id) { return context_.service->save_words(id, words); });
  });
  connect(timed_text_, &TimedTextView::rename_requested, this, [this](int number) {
    if (!shown_job_id_) return;
    std::optional<QString> name;
    context_.run_user_handler([&] {
      const QString label = speaker_labels(timed_text_->words()).value(number - 1);
      const LocalJob job = context_.store->get_job(*shown_job_id_);
      name = context_.dialogs->edit_line(this, QStringLiteral("Переименовать спикера"),
                                         QStringLiteral("Имя для «Спикер %1» (пустое — снова «Спикер %1»):").arg(number),
                                         parse_speaker_names(job.speaker_names_json).value(label));
    });
    if (!name) return;
    const QString one_line = trim_unicode(QString(*name).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    _change_shown_job([&](const QString& id) { return context_.service->rename_speakers(id, {{number, one_line}}); });
  });
  connect(timed_text_, &TimedTextView::restore_requested, this, [this] {
    if (!context_.dialogs->question(this, QStringLiteral("Вернуть исходный текст"),
                                    QStringLiteral("Вернуть текст, каким его распознали? Все исправления пропадут."))) {
      return;
    }
    _change_shown_job([&](const QString& id) { return context_.service->restore_original_words(id); });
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

void JobView::_change_shown_job(const std::function<LocalJob(const QString&)>& change) {
  if (!shown_job_id_) return;
  const QString id = *shown_job_id_;
  context_.run_user_handler([&] {
    try {
      render_job(change(id));
    } catch (...) {
      // The view goes back to what is stored, so that it never shows a text that was not saved.
      AppContext::run_timer_handler([&] { timed_text_->set_job(context_.store->get_job(id)); });
      throw;
    }
  });
}

// Only the AI texts have a prompt to edit.
void JobView::_set_prompt_state() {
  const int tab = result_tabs_->currentIndex();
  const bool has_prompt = tab >= 0 && tab < static_cast<int>(RESULT_TABS.size()) && _is_ai_tab(RESULT_TABS[tab].key);
  // The export button stands for "a job is shown".
  prompt_button_->setEnabled(export_button_->isEnabled() && has_prompt);
}

std::vector<AiChoice> ai_model_choices(const LocalSettings& settings) {
  std::vector<AiChoice> choices;
  for (const AiTextModel& item : AI_TEXT_MODELS) {
    choices.push_back({item.label.toString(), item.provider.toString(), item.model.toString()});
  }
  // The cloud providers the chain can ask: those with a key.
  if (settings.groq_api_key && !settings.groq_api_key->isEmpty()) {
    choices.push_back({QStringLiteral("Groq: ") + settings.groq_model, QStringLiteral("groq"), settings.groq_model});
  }
  if (settings.openai_api_key && !settings.openai_api_key->isEmpty()) {
    choices.push_back(
        {QStringLiteral("OpenAI: ") + settings.openai_model, QStringLiteral("openai"), settings.openai_model});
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
                           (item.provider != u"ollama" || item.model == settings.ollama_model);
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
  if (item.provider == u"ollama") updates.emplace_back(QStringLiteral("ollamaModel"), item.model);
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
  for (std::size_t i = 0; i < RESULT_TABS.size(); ++i) {
    const QString& text = job.*RESULT_TABS[i].field;
    if (text.isEmpty() && ai_failure && _is_ai_tab(RESULT_TABS[i].key)) {
      views_[i]->setPlainText(QStringLiteral("Вкладка пуста: ") + *ai_failure +
                              QStringLiteral("\n\nЕё можно заполнить кнопкой «Повторить AI-обработку»."));
    } else if (text.isEmpty()) views_[i]->clear();
    else if (RESULT_TABS[i].markdown) views_[i]->setMarkdown(text);
    else views_[i]->setPlainText(text);
  }
  timed_text_->set_job(job);
  player_->set_audio(job.audio_path);
  shown_job_id_ = job.id;
  result_tabs_->setCurrentIndex(tab);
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
  retry_whisper_button_->setEnabled(finished);
  retry_deepgram_button_->setEnabled(finished && _holds_deepgram_key(*context_.settings));
  retry_api_button_->setEnabled(finished);
  for (QAction* action : retry_api_menu_->actions()) {
    const ProviderInfo* info = find_provider(action->data().toString());
    const bool configured = context_.provider_usable(info->id);
    action->setEnabled(configured);
    action->setToolTip(configured ? info->description : info->setup_hint);
  }
  speakers_button_->setEnabled(can_run_speaker_diarization(job));
  // Shown only while there is something to stop.
  stop_button_->setVisible(is_active_status(job.status));
  stop_button_->setEnabled(is_active_status(job.status));
  retry_ai_button_->setEnabled(finished && !is_blank(job.transcript));
  _set_prompt_state();
  // A local Whisper job cut short goes on after what it stored (from the start when nothing was).
  resume_button_->setEnabled(job.status == QLatin1String("error") && job.provider == provider::local_whisper);
}

void JobView::render_empty_job() {
  rendered_job_signature_.reset();
  job_title_->setText(QStringLiteral("История пуста"));
  job_meta_->setText(QStringLiteral("Запустите транскрибацию, и результаты появятся здесь."));
  for (QTextBrowser* view : views_) view->clear();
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
       {export_button_, retry_whisper_button_, retry_deepgram_button_, retry_api_button_, prompt_button_,
        speakers_button_, retry_ai_button_, resume_button_}) {
    button->setEnabled(enabled);
  }
  if (!enabled) {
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

QTextBrowser* JobView::view_for_result_key(QStringView key) const {
  for (std::size_t i = 0; i < RESULT_TABS.size(); ++i) {
    if (RESULT_TABS[i].key == key) return views_[i];
  }
  return nullptr;
}

QHash<QString, int> JobView::save_view_scroll_positions() const {
  QHash<QString, int> positions;
  for (std::size_t i = 0; i < RESULT_TABS.size(); ++i) {
    positions.insert(RESULT_TABS[i].key.toString(), views_[i]->verticalScrollBar()->value());
  }
  return positions;
}

void JobView::restore_view_scroll_positions(const QHash<QString, int>& positions) {
  for (std::size_t i = 0; i < RESULT_TABS.size(); ++i) {
    views_[i]->verticalScrollBar()->setValue(positions.value(RESULT_TABS[i].key.toString(), 0));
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
  connect(copy_all, &QAction::triggered, view,
          [view] { QGuiApplication::clipboard()->setText(view->toPlainText()); });
  return menu;
}

void JobView::show_text_context_menu(QTextBrowser* view, const QPoint& position) {
  const std::unique_ptr<QMenu> menu(create_text_context_menu(view, position));
  menu->exec(view->viewport()->mapToGlobal(position));
}

}  // namespace glasopis
