#include "ui/recording_panel.h"

#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "platform/process_runner.h"
#include "record/live_draft.h"
#if GLASOPIS_WITH_WEBSOCKETS
#include "record/deepgram_live.h"
#endif
#include "record/recorder.h"
#include "record/saving.h"
#include "service/service.h"
#include "ui/shortcuts.h"

namespace glasopis {

namespace {

const QString kTitle = QStringLiteral("Запись");

QString _clock(double seconds) {
  const qint64 whole = static_cast<qint64>(std::floor(seconds));
  const QString minutes_seconds =
      QStringLiteral("%1:%2").arg((whole / 60) % 60, 2, 10, QLatin1Char('0')).arg(whole % 60, 2, 10, QLatin1Char('0'));
  return whole >= 3600 ? QStringLiteral("%1:%2").arg(whole / 3600).arg(minutes_seconds) : minutes_seconds;
}

}  // namespace

RecordingPanel::RecordingPanel(AppContext& context, std::function<QString()> provider, QWidget* parent)
    : QFrame(parent), context_(context), provider_(std::move(provider)) {
  setObjectName(QStringLiteral("card"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 14);
  layout->setSpacing(8);
  auto* row = new QHBoxLayout();
  record_ = new QPushButton(kTitle, this);
  record_->setObjectName(QStringLiteral("recordButton"));
  record_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  set_shortcut_tooltip(record_, QStringLiteral("Записать лекцию с микрофона"), {record_->shortcut()});
  inputs_ = new QComboBox(this);
  inputs_->setObjectName(QStringLiteral("recordingInput"));
  inputs_->setToolTip(QStringLiteral("Микрофон"));
  inputs_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  inputs_->setMinimumContentsLength(10);
  pause_ = new QPushButton(QStringLiteral("Пауза"), this);
  stop_ = new QPushButton(QStringLiteral("Остановить"), this);
  time_ = new QLabel(_clock(0), this);
  time_->setObjectName(QStringLiteral("statusText"));
  row->addWidget(record_);
  row->addWidget(pause_);
  row->addWidget(stop_);
  row->addWidget(time_);
  row->addStretch(1);
  layout->addLayout(row);
  // The microphone on a line of its own: device names run long, and the page must fit narrow windows.
  layout->addWidget(inputs_);
  level_ = new QProgressBar(this);
  level_->setObjectName(QStringLiteral("recordingLevel"));
  level_->setRange(0, 100);
  level_->setTextVisible(false);
  level_->setFixedHeight(6);
  level_->setToolTip(QStringLiteral("Уровень звука"));
  layout->addWidget(level_);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("smallHint"));
  status_->setWordWrap(true);
  layout->addWidget(status_);
  draft_ = new QPlainTextEdit(this);
  draft_->setObjectName(QStringLiteral("recordingDraft"));
  draft_->setReadOnly(true);
  draft_->setPlaceholderText(QStringLiteral("Черновик текста появится во время записи"));
  draft_->setFixedHeight(90);
  draft_->hide();
  layout->addWidget(draft_);
  clock_ = new QTimer(this);
  clock_->setInterval(250);
  connect(clock_, &QTimer::timeout, this, [this] {
    if (recorder_) time_->setText(_clock(recorder_->seconds()));
  });
  connect(record_, &QPushButton::clicked, this, [this] { context_.run_user_handler([this] { start_recording(); }); });
  connect(pause_, &QPushButton::clicked, this, [this] { context_.run_user_handler([this] { toggle_pause(); }); });
  connect(stop_, &QPushButton::clicked, this, [this] { context_.run_user_handler([this] { stop_recording(); }); });
  connect(inputs_, &QComboBox::activated, this, [this] { context_.run_user_handler([this] { _remember_input(); }); });
  auto* devices = new QMediaDevices(this);
  connect(devices, &QMediaDevices::audioInputsChanged, this, [this] {
    if (!is_recording()) refresh_inputs();
  });
  refresh_inputs();
}

RecordingPanel::~RecordingPanel() = default;

bool RecordingPanel::is_recording() const { return recorder_ && recorder_->is_recording(); }

void RecordingPanel::refresh_inputs() {
  inputs_->clear();
  const QList<QAudioDevice> inputs = audio_inputs();
  for (const QAudioDevice& input : inputs) inputs_->addItem(input.description(), QString::fromUtf8(input.id()));
  if (inputs.isEmpty()) {
    inputs_->addItem(QStringLiteral("Микрофон не найден"));
    inputs_->setEnabled(false);
    status_->setText(no_audio_input_text());
  } else {
    inputs_->setEnabled(true);
    const int remembered = inputs_->findText(context_.settings->recording_device);
    inputs_->setCurrentIndex(remembered >= 0 ? remembered : 0);
    if (status_->text() == no_audio_input_text()) status_->clear();
  }
  _render();
}

void RecordingPanel::_remember_input() {
  const QString name = inputs_->currentText();
  if (name == context_.settings->recording_device || audio_inputs().isEmpty()) return;
  context_.update_settings(std::make_shared<const LocalSettings>(
      context_.settings->save_updates({{QStringLiteral("recordingDevice"), name}})));
}

void RecordingPanel::_render() {
  const bool recording = is_recording();
  record_->setEnabled(!recording && saving_ == 0);
  inputs_->setEnabled(!recording && !audio_inputs().isEmpty());
  pause_->setEnabled(recording);
  stop_->setEnabled(recording);
  pause_->setText(recording && recorder_->is_paused() ? QStringLiteral("Продолжить") : QStringLiteral("Пауза"));
  if (!recording) level_->setValue(0);
}

void RecordingPanel::start_recording() {
  if (is_recording()) return;
  if (audio_inputs().isEmpty()) {
    status_->setText(no_audio_input_text());
    context_.dialogs->warning(context_.window, kTitle, no_audio_input_text());
    return;
  }
  auto recorder = std::make_unique<Recorder>(context_.settings);
  Recorder::Options options;
  options.device = inputs_->currentData().toString();
  options.provider = provider_();
  try {
    recorder->start(options);
  } catch (const RecordingError& e) {
    status_->setText(e.message());
    context_.dialogs->warning(context_.window, kTitle, e.message());
    return;
  }
  recorder_ = std::move(recorder);
  connect(recorder_.get(), &Recorder::level_changed, level_,
          [this](double peak) { level_->setValue(static_cast<int>(std::lround(peak * 100))); });
  // Queued: the recorder is deleted here, after its signal has returned.
  connect(
      recorder_.get(), &Recorder::ended, this,
      [this](const QString& problem) {
        context_.run_user_handler([this, problem] {
          if (!recorder_) return;
          const std::optional<UnfinishedRecording> recording = recorder_->stop();
          recorder_.reset();
          if (live_) live_->finish();
          clock_->stop();
          if (recording) _save(*recording, problem);
          _render();
        });
      },
      Qt::QueuedConnection);
  _remember_input();
  _start_draft();
  status_->setText(QStringLiteral("Идет запись с устройства «%1». Части сохраняются в папке %2.")
                       .arg(recorder_->device_name(), QDir::toNativeSeparators(recordings_dir(*context_.settings))));
  time_->setText(_clock(0));
  clock_->start();
  _render();
}

void RecordingPanel::_start_draft() {
  live_.reset();
  draft_->clear();
  draft_->hide();
  // Only from the chosen engine: local Whisper's model is on the disk (or is to be fetched for the
  // job anyway), and no recording goes to a service the user did not choose.
  const QString provider = provider_();
  if (provider == QLatin1String("local_whisper")) {
    live_ = std::make_unique<LiveDraft>(*context_.service, recorder_->format());
  } else if (provider == QLatin1String("deepgram") && context_.settings->deepgram_api_key &&
             !context_.settings->deepgram_api_key->isEmpty()) {
#if GLASOPIS_WITH_WEBSOCKETS
    live_ = std::make_unique<DeepgramLive>(*context_.settings->deepgram_api_key, context_.settings->deepgram_model,
                                           recorder_->format());
#else
    draft_->show();
    draft_->appendPlainText(QStringLiteral(
        "Живой черновик Deepgram недоступен в этой сборке (нет Qt WebSockets); запись идет как обычно."));
#endif
  }
  if (!live_) return;
  connect(recorder_.get(), &Recorder::sound, live_.get(), &DraftSource::take);
  connect(live_.get(), &DraftSource::line, draft_, [this](const QString& text) {
    draft_->show();
    draft_->appendPlainText(text);
  });
  connect(live_.get(), &DraftSource::failed, draft_, [this](const QString& message) {
    draft_->show();
    draft_->appendPlainText(message);
  });
}

void RecordingPanel::toggle_pause() {
  if (!is_recording()) return;
  if (recorder_->is_paused()) {
    recorder_->resume();
    status_->setText(QStringLiteral("Запись продолжается."));
  } else {
    recorder_->pause();
    status_->setText(QStringLiteral("Запись на паузе."));
  }
  _render();
}

void RecordingPanel::stop_recording() {
  if (!recorder_) return;
  const std::optional<UnfinishedRecording> recording = recorder_->stop();
  recorder_.reset();
  if (live_) live_->finish();
  clock_->stop();
  if (recording)
    _save(*recording, QString());
  else
    status_->setText(QStringLiteral("Ничего не записано."));
  _render();
}

void RecordingPanel::_save(const UnfinishedRecording& recording, const QString& problem) {
  ++saving_;
  status_->setText(problem.isEmpty() ? QStringLiteral("Сохраняю запись…") : problem + QStringLiteral(" Сохраняю…"));
  if (!problem.isEmpty()) context_.dialogs->warning(context_.window, kTitle, problem);
  const QString provider = provider_();
  LocalTranscriberService* service = context_.service;
  QPointer<RecordingPanel> self(this);
  // FFmpeg joins the pieces on a worker: an hour of sound takes seconds, too long for the GUI.
  service->run_edit(
      [service, recording, provider] {
        return save_recording_as_job(*service, default_process_runner(), recording,
                                     provider.isEmpty() ? std::nullopt : std::optional<QString>(provider));
      },
      [self, recording](const std::optional<LocalJob>& job, const QString& error) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, recording, job, error] {
              if (!self) return;
              --self->saving_;
              if (job) {
                self->status_->setText(QStringLiteral("Запись сохранена: %1.").arg(job->original_filename));
                // The job's own result replaces the preview.
                self->live_.reset();
                self->draft_->clear();
                self->draft_->hide();
                emit self->job_saved(job->id);
              } else {
                const QString text = QStringLiteral(
                                         "Запись не сохранена: %1\nЕё части остались в папке %2; программа "
                                         "предложит сохранить их при следующем запуске.")
                                         .arg(error, QDir::toNativeSeparators(recording.folder.dir));
                self->status_->setText(text);
                self->context_.dialogs->warning(self->context_.window, kTitle, text);
              }
              self->_render();
            },
            Qt::QueuedConnection);
      });
  _render();
}

void RecordingPanel::offer_unfinished() {
  for (const UnfinishedRecording& recording : find_unfinished_recordings(*context_.settings)) {
    if (recording.pieces.isEmpty()) {
      remove_recording_folder(recording.folder.dir);
      continue;
    }
    // A No keeps the pieces: the question comes again at the next start rather than a lecture
    // being lost to a wrong click.
    if (context_.dialogs->question(context_.window, kTitle,
                                   unfinished_recording_question(recording, QDate::currentDate()))) {
      _save(recording, QString());
    }
  }
}

}  // namespace glasopis
