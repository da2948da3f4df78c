#include "ui/result_actions.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

#include "core/text.h"
#include "core/providers.h"
#include "export/export_files.h"
#include "export/job_export.h"
#include "service/service.h"
#include "store/storage.h"
#include "ui/history_display.h"
#include "ui/job_view.h"

namespace glasopis {

const std::vector<PromptEditor>& prompt_editors() {
  static const std::vector<PromptEditor> editors = {
      {QStringLiteral("summary"), QStringLiteral("summaryPrompt"), QStringLiteral("Промпт для саммари"), &LocalSettings::summary_prompt},
      {QStringLiteral("notes"), QStringLiteral("notesPrompt"), QStringLiteral("Промпт для конспекта"), &LocalSettings::notes_prompt},
      {QStringLiteral("guide"), QStringLiteral("guidePrompt"), QStringLiteral("Промпт для руководства"), &LocalSettings::guide_prompt},
      {QStringLiteral("checklist"), QStringLiteral("checklistPrompt"), QStringLiteral("Промпт для чек-листа"), &LocalSettings::checklist_prompt},
      {QStringLiteral("faq"), QStringLiteral("faqPrompt"), QStringLiteral("Промпт для FAQ"), &LocalSettings::faq_prompt},
      {QStringLiteral("post"), QStringLiteral("postPrompt"), QStringLiteral("Промпт для поста"), &LocalSettings::post_prompt},
  };
  return editors;
}

ResultActions::ResultActions(AppContext& context, JobView* view, QObject* parent)
    : QObject(parent), context_(context), view_(view) {
  auto wire = [this](QPushButton* button, void (ResultActions::*action)()) {
    connect(button, &QPushButton::clicked, this, [this, action] { context_.run_user_handler([this, action] { (this->*action)(); }); });
  };
  wire(view_->export_button(), &ResultActions::export_active_result);
  wire(view_->prompt_button(), &ResultActions::edit_active_prompt);
  wire(view_->retry_whisper_button(), &ResultActions::retry_current_job_with_whisper);
  wire(view_->retry_deepgram_button(), &ResultActions::retry_current_job_with_deepgram);
  wire(view_->speakers_button(), &ResultActions::generate_current_speakers);
  wire(view_->stop_button(), &ResultActions::stop_current_job);
  connect(view_->retry_api_menu(), &QMenu::triggered, this, [this](QAction* action) {
    context_.run_user_handler([this, action] { retry_current_job_with(action->data().toString()); });
  });
  wire(view_->retry_ai_button(), &ResultActions::retry_current_job_ai);
  wire(view_->resume_button(), &ResultActions::resume_current_job);
}

void ResultActions::_info(const QString& text) const {
  context_.dialogs->information(context_.window, QCoreApplication::applicationName(), text);
}

QString ResultActions::active_result_key() const {
  const int index = view_->result_tabs()->currentIndex();
  if (index < 0 || index >= result_keys().size()) return QStringLiteral("transcript");
  return result_keys().at(index);
}

void ResultActions::export_active_result() {
  if (!context_.current_job_id) return;
  const LocalJob job = context_.store->get_job(*context_.current_job_id);
  const QString key = active_result_key();
  if (is_blank(job_result_text(job, key).value_or(QString()))) {
    _info(QStringLiteral("В активной вкладке пока нет текста."));
    return;
  }
  QString selected_filter;
  const QString chosen = context_.dialogs->save_file_name(context_.window, QStringLiteral("Экспорт"),
                                                          proposed_export_path(job, key, context_.settings->exports_dir),
                                                          export_filters(key), &selected_filter);
  if (chosen.isEmpty()) return;
  const QString path = normalize_export_path(chosen, selected_filter);
  export_job_result(job, key, path);
  context_.dialogs->file_saved(context_.window, QStringLiteral("Экспорт"), path);
}

void ResultActions::edit_active_prompt() {
  const QString key = active_result_key();
  const auto& editors = prompt_editors();
  const auto editor = std::find_if(editors.begin(), editors.end(), [&](const PromptEditor& e) { return e.tab_key == key; });
  if (editor == editors.end()) {
    _info(QStringLiteral("У этой вкладки нет агентского промпта: она строится из таймкодов слов или технических данных "
                         "транскрипции."));
    return;
  }
  const std::optional<QString> edited =
      context_.dialogs->edit_text(context_.window, editor->title, QString(), (*context_.settings).*(editor->field));
  if (!edited) return;
  const QString prompt = trim_unicode(*edited);
  if (prompt.isEmpty()) {
    _info(QStringLiteral("Промпт не может быть пустым."));
    return;
  }
  context_.update_settings(std::make_shared<const LocalSettings>(context_.settings->save_updates({{editor->settings_key, prompt}})));
  _info(QStringLiteral("Промпт сохранен. Он будет применен при следующей AI-обработке или повторной обработке записи."));
}

bool ResultActions::_confirm_retry() const {
  // The result is kept until the new one is ready, but a paid request goes out again.
  if (is_blank(context_.store->get_job(*context_.current_job_id).transcript)) return true;
  return context_.dialogs->question(context_.window, QCoreApplication::applicationName(),
                                    QStringLiteral("Текущий результат останется, пока новый не будет готов. Повторить?"));
}

void ResultActions::retry_current_job_with_whisper() {
  if (!context_.current_job_id) return;
  if (!_confirm_retry()) return;
  context_.service->retry_job(*context_.current_job_id, provider::local_whisper);
  emit job_changed();
}

void ResultActions::resume_current_job() {
  if (!context_.current_job_id) return;
  context_.service->resume_job(*context_.current_job_id);
  emit job_changed();
}

void ResultActions::retry_current_job_with_deepgram() {
  if (!context_.current_job_id) return;
  if (!context_.settings->deepgram_api_key) {
    _info(QStringLiteral("Сначала сохраните ключ Deepgram API в настройках."));
    return;
  }
  if (!_confirm_retry()) return;
  context_.service->retry_job(*context_.current_job_id, provider::deepgram);
  emit job_changed();
}

void ResultActions::stop_current_job() {
  if (!context_.current_job_id) return;
  context_.service->stop_job(*context_.current_job_id);
  emit job_changed();
}

void ResultActions::retry_current_job_with(const QString& provider_id) {
  if (!context_.current_job_id) return;
  const ProviderInfo* info = find_provider(provider_id);
  if (!info || !info->active) return;
  if (!context_.provider_usable(provider_id)) {
    _info(info->setup_hint);
    return;
  }
  if (!_confirm_retry()) return;
  context_.service->retry_job(*context_.current_job_id, provider_id);
  emit job_changed();
}

void ResultActions::retry_current_job_ai() {
  if (!context_.current_job_id) return;
  context_.service->rerun_ai(*context_.current_job_id);
  emit job_changed();
}

void ResultActions::generate_current_speakers() {
  if (!context_.current_job_id) return;
  // Refused here, before the job is written: a write would announce the finished job again
  // with nothing said about the speakers.
  const LocalJob job = context_.store->get_job(*context_.current_job_id);
  if (is_blank(job.transcript)) {
    _info(QStringLiteral("Сначала нужна готовая транскрибация."));
    return;
  }
  if (!can_run_speaker_diarization(job)) {
    _info(QStringLiteral("Аудио для разделения спикеров не найдено."));
    return;
  }
  context_.service->start_speaker_diarization(*context_.current_job_id);
  emit job_changed();
}

}  // namespace glasopis
