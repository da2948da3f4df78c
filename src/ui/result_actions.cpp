#include "ui/result_actions.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QThreadPool>

#include "core/text.h"
#include "core/time_references.h"
#include "core/timed_words.h"
#include "export/export_files.h"
#include "export/job_export.h"
#include "platform/tools.h"
#include "service/providers.h"
#include "service/service.h"
#include "store/storage.h"
#include "ui/history_display.h"
#include "ui/job_view.h"

namespace glasopis {

ResultActions::ResultActions(AppContext& context, JobView* view, QObject* parent)
    : QObject(parent), context_(context), view_(view) {
  auto wire = [this](QPushButton* button, void (ResultActions::*action)()) {
    connect(button, &QPushButton::clicked, this,
            [this, action] { context_.run_user_handler([this, action] { (this->*action)(); }); });
  };
  wire(view_->export_button(), &ResultActions::export_active_result);
  wire(view_->prompt_button(), &ResultActions::edit_active_prompt);
  wire(view_->speakers_button(), &ResultActions::generate_current_speakers);
  wire(view_->stop_button(), &ResultActions::stop_current_job);
  connect(view_->retry_menu(), &QMenu::triggered, this, [this](QAction* action) {
    context_.run_user_handler([this, action] { retry_current_job_with(action->data().toString()); });
  });
  wire(view_->retry_ai_button(), &ResultActions::retry_current_job_ai);
  connect(view_->translate_menu(), &QMenu::triggered, this, [this](QAction* action) {
    context_.run_user_handler([this, action] { translate_current_subtitles(action->data().toString()); });
  });
  wire(view_->resume_button(), &ResultActions::resume_current_job);
  wire(view_->previous_result_button(), &ResultActions::bring_back_previous_result);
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
  const QString chosen = context_.dialogs->save_file_name(
      context_.window, QStringLiteral("Экспорт"), proposed_export_path(job, key, context_.settings->exports_dir),
      export_filters(key), &selected_filter);
  if (chosen.isEmpty()) return;
  const ExportTarget target = export_target(key, chosen, selected_filter);
  if (!target.refusal.isEmpty()) {
    context_.dialogs->warning(context_.window, QStringLiteral("Экспорт"), target.refusal);
    return;
  }
  // The dialog asked about the name it returned; a file under a name it did not see is asked
  // about here, never replaced without a word.
  if (target.path != chosen && QFileInfo::exists(target.path) &&
      !context_.dialogs->question(
          context_.window, QStringLiteral("Экспорт"),
          QStringLiteral("Файл %1 уже есть. Заменить его?").arg(QDir::toNativeSeparators(target.path)))) {
    return;
  }
  const QString suffix = QFileInfo(target.path).suffix().toLower();
  if (suffix != QLatin1String("mkv") && suffix != QLatin1String("mp4")) {
    export_job_result(job, key, target.path, shared_default_process_runner().get());
    context_.dialogs->file_saved(context_.window, QStringLiteral("Экспорт"), target.path);
    return;
  }
  // A copy of the whole recording with its chapters: FFmpeg takes seconds for a long lecture, so
  // it runs beside the window; one at a time.
  if (recording_export_running_) {
    _info(QStringLiteral("Экспорт записи с главами еще идет; дождитесь его окончания."));
    return;
  }
  recording_export_running_ = true;
  QPointer<ResultActions> self(this);
  QThreadPool::globalInstance()->start([self, job, key, path = target.path] {
    QString failure;
    try {
      export_job_result(job, key, path, shared_default_process_runner().get());
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    QMetaObject::invokeMethod(
        qApp,
        [self, path, failure] {
          if (!self) return;
          self->recording_export_running_ = false;
          if (failure.isEmpty()) {
            self->context_.dialogs->file_saved(self->context_.window, QStringLiteral("Экспорт"), path);
          } else {
            self->context_.dialogs->warning(self->context_.window, QStringLiteral("Экспорт"), failure);
          }
        },
        Qt::QueuedConnection);
  });
}

QString fixed_prompt_note() {
  return QStringLiteral(
             "Для записей со временем слов программа сама добавляет к каждому запросу (этот текст не "
             "редактируется): «%1»")
      .arg(TIME_REFERENCE_NOTE);
}

void ResultActions::edit_active_prompt() {
  const QString key = active_result_key();
  const OutputKind* kind = find_output_kind(key);
  if (!kind || !kind->prompt_setting) {
    _info(
        QStringLiteral("У этой вкладки нет агентского промпта: она строится из таймкодов слов или технических данных "
                       "транскрипции."));
    return;
  }
  const std::optional<QString> edited =
      context_.dialogs->edit_text(context_.window, QString::fromUtf16(kind->prompt_title), fixed_prompt_note(),
                                  context_.settings->value_for_key(QLatin1String(kind->prompt_setting)));
  if (!edited) return;
  const QString prompt = trim_unicode(*edited);
  if (prompt.isEmpty()) {
    _info(QStringLiteral("Промпт не может быть пустым."));
    return;
  }
  context_.update_settings(std::make_shared<const LocalSettings>(
      context_.settings->save_updates({{QLatin1String(kind->prompt_setting), prompt}})));
  _info(
      QStringLiteral("Промпт сохранен. Он будет применен при следующей AI-обработке или повторной обработке записи."));
}

std::optional<bool> ResultActions::_confirm_retry() const {
  // The result is kept until the new one is ready, but a paid request goes out again.
  const LocalJob job = context_.store->get_job(*context_.current_job_id);
  if (is_blank(job.transcript)) return false;
  const bool corrected = !job.original_words_json.isEmpty();
  const bool named = !parse_speaker_names(job.speaker_names_json).empty();
  if (!corrected && !named) {
    if (!context_.dialogs->question(
            context_.window, QCoreApplication::applicationName(),
            QStringLiteral("Текущий результат останется, пока новый не будет готов. Повторить?"))) {
      return std::nullopt;
    }
    return false;
  }
  // The new recognition brings new words: corrections and names made on the old ones do not
  // carry over, so the old result can be kept to come back to.
  const QString what = corrected && named ? QStringLiteral("исправления текста и имена спикеров")
                       : corrected ? QStringLiteral("исправления текста")
                                   : QStringLiteral("имена спикеров");
  return context_.dialogs->confirm_with_option(
      context_.window, QCoreApplication::applicationName(),
      QStringLiteral("В этом задании есть %1. Новое распознавание заменит текст, и они в нем пропадут.\n\n"
                     "Сохраненный прежний результат можно вернуть кнопкой «Вернуть прежний результат».")
          .arg(what),
      QStringLiteral("Повторить"), QStringLiteral("Сохранить прежний результат с исправлениями"),
      QStringLiteral("keepCorrectedResult"), true);
}

void ResultActions::_retry(const QString& provider_id) {
  const std::optional<bool> keep = _confirm_retry();
  if (!keep) return;
  context_.service->retry_job(*context_.current_job_id, provider_id, *keep);
  emit job_changed();
}

void ResultActions::bring_back_previous_result() {
  if (!context_.current_job_id) return;
  if (!context_.dialogs->question(
          context_.window, QCoreApplication::applicationName(),
          QStringLiteral("Вернуть прежний результат? Текущий результат задания будет заменен."))) {
    return;
  }
  context_.service->bring_back_previous_result(*context_.current_job_id);
  emit job_changed();
}

void ResultActions::resume_current_job() {
  if (!context_.current_job_id) return;
  context_.service->resume_job(*context_.current_job_id);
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
  if (const std::optional<QString> missing = context_.retry_setup_missing(provider_id)) {
    _info(*missing);
    return;
  }
  _retry(provider_id);
}

void ResultActions::retry_current_job_ai() {
  if (!context_.current_job_id) return;
  context_.service->rerun_ai(*context_.current_job_id);
  emit job_changed();
}

void ResultActions::translate_current_subtitles(const QString& language) {
  if (!context_.current_job_id) return;
  context_.service->translate_job_subtitles(*context_.current_job_id, language);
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
