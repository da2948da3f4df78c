#include "ui/player.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "core/transcript_outputs.h"
#include "ui/action_row.h"

namespace glasopis {

namespace {

constexpr double kSpeeds[] = {0.75, 1.0, 1.25, 1.5, 1.75, 2.0};

qint64 _ms(double seconds) { return static_cast<qint64>(std::llround(std::max(seconds, 0.0) * 1000.0)); }

QString _speed_label(double speed) {
  return QString::number(speed, 'g', 3).replace(QLatin1Char('.'), QLatin1Char(',')) + QStringLiteral("×");
}

}  // namespace

Player::Player(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("player"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  back_button_ = new QPushButton(QStringLiteral("−5 с"), this);
  back_button_->setToolTip(QStringLiteral("Назад на 5 секунд (Ctrl+Влево)"));
  play_button_ = new QPushButton(QStringLiteral("Играть"), this);
  play_button_->setToolTip(QStringLiteral("Играть или пауза (Пробел, Ctrl+Пробел)"));
  forward_button_ = new QPushButton(QStringLiteral("+5 с"), this);
  forward_button_->setToolTip(QStringLiteral("Вперед на 5 секунд (Ctrl+Вправо)"));
  position_slider_ = new QSlider(Qt::Horizontal, this);
  position_slider_->setRange(0, 0);
  position_slider_->setAccessibleName(QStringLiteral("Позиция"));
  time_label_ = new QLabel(QStringLiteral("00:00 / 00:00"), this);
  speed_input_ = new QComboBox(this);
  speed_input_->setToolTip(QStringLiteral("Скорость"));
  for (const double speed : kSpeeds) speed_input_->addItem(_speed_label(speed), speed);
  speed_input_->setCurrentIndex(1);
  volume_slider_ = new QSlider(Qt::Horizontal, this);
  volume_slider_->setRange(0, 100);
  volume_slider_->setValue(80);
  volume_slider_->setFixedWidth(70);
  volume_slider_->setToolTip(QStringLiteral("Громкость"));
  // One row: the buttons, the position, its time, speed and volume. The position gives way first
  // on a narrow window, then volume, speed and the five-second steps (see resizeEvent); the row's
  // height never changes, so the text above keeps its room. A player that cannot play shows only
  // why, on the same row, cut to the room with the whole reason in its tooltip.
  controls_ = new QWidget(this);
  auto* controls = new QHBoxLayout(controls_);
  controls->setContentsMargins(0, 0, 0, 0);
  status_label_ = new OneLineLabel(this);
  status_label_->setObjectName(QStringLiteral("statusText"));
  status_label_->hide();
  for (QWidget* widget : std::initializer_list<QWidget*>{back_button_, play_button_, forward_button_}) {
    // Space and the arrows belong to the text while the buttons are only clicked.
    widget->setFocusPolicy(Qt::NoFocus);
    controls->addWidget(widget);
  }
  // "Пауза" in place of "Играть" must not move the row.
  play_button_->setMinimumWidth(std::max(play_button_->sizeHint().width(),
                                         play_button_->fontMetrics().horizontalAdvance(QStringLiteral("Пауза")) +
                                             play_button_->sizeHint().width() -
                                             play_button_->fontMetrics().horizontalAdvance(play_button_->text())));
  position_slider_->setMinimumWidth(60);
  controls->addWidget(position_slider_, 1);
  controls->addWidget(time_label_);
  controls->addWidget(speed_input_);
  controls->addWidget(volume_slider_);
  // The row asks only for the room of what it cannot do without.
  controls->setSizeConstraint(QLayout::SetNoConstraint);
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->addWidget(controls_, 1);
  layout->addWidget(status_label_, 1);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

  // Qt 6.4's FFmpeg backend crashes on play() with no sound output at all, so without one no
  // player is made.
  if (QMediaDevices::audioOutputs().isEmpty()) {
    _disable(QStringLiteral("Проигрыватель недоступен: на этом компьютере нет устройства вывода звука."));
    return;
  }
  player_ = new QMediaPlayer(this);
  output_ = new QAudioOutput(this);
  output_->setVolume(static_cast<float>(volume_slider_->value()) / 100.0f);
  player_->setAudioOutput(output_);

  connect(play_button_, &QPushButton::clicked, this, &Player::toggle_play);
  connect(back_button_, &QPushButton::clicked, this, [this] { skip(-5.0); });
  connect(forward_button_, &QPushButton::clicked, this, [this] { skip(5.0); });
  connect(speed_input_, &QComboBox::currentIndexChanged, this,
          [this] { player_->setPlaybackRate(speed_input_->currentData().toDouble()); });
  connect(volume_slider_, &QSlider::valueChanged, this,
          [this](int value) { output_->setVolume(static_cast<float>(value) / 100.0f); });
  connect(position_slider_, &QSlider::sliderPressed, this, [this] { slider_held_ = true; });
  connect(position_slider_, &QSlider::sliderReleased, this, [this] {
    slider_held_ = false;
    player_->setPosition(position_slider_->value());
    _sync_clock(position_slider_->value());
    shown_ms_ = position_slider_->value();
  });
  connect(position_slider_, &QSlider::valueChanged, this, [this](int value) {
    // A click on the groove or a key moves the slider without holding it.
    if (!slider_held_ && std::abs(value - shown_ms_) > 500) {
      player_->setPosition(value);
      _sync_clock(value);
      shown_ms_ = value;
    }
    _show_time(value);
  });
  connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 duration) {
    const QSignalBlocker blocker(position_slider_);
    position_slider_->setRange(0, static_cast<int>(duration));
    _show_time(player_->position());
  });
  connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
    _sync_clock(position);
    _show_position(position);
  });
  clock_tick_ = new QTimer(this);
  clock_tick_->setInterval(250);
  connect(clock_tick_, &QTimer::timeout, this, [this] {
    // While the backend reports, its word counts; the clock fills only a silence of its own.
    if (player_->playbackState() != QMediaPlayer::PlayingState || clock_.elapsed() < 600) return;
    const qint64 duration = player_->duration();
    qint64 estimate = clock_origin_ms_ + std::llround(static_cast<double>(clock_.elapsed()) * player_->playbackRate());
    if (duration > 0) estimate = std::min(estimate, duration);
    // Only forward, and only past what the backend said: a report brings the clock back in step.
    if (estimate > shown_ms_) _show_position(estimate);
  });
  connect(player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
    play_button_->setText(state == QMediaPlayer::PlayingState ? QStringLiteral("Пауза") : QStringLiteral("Играть"));
    if (state == QMediaPlayer::PlayingState) {
      _sync_clock(std::max(player_->position(), shown_ms_));
      clock_tick_->start();
    } else {
      clock_tick_->stop();
    }
  });
  connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
    if (status == QMediaPlayer::LoadedMedia && pending_seek_ms_) {
      player_->setPosition(*pending_seek_ms_);
      pending_seek_ms_.reset();
    }
  });
  connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString& text) {
    if (error == QMediaPlayer::NoError) return;
    status_label_->setText(QStringLiteral("Не удалось воспроизвести аудио: %1").arg(text));
    status_label_->show();
    position_slider_->hide();
  });
  set_audio(std::nullopt);
}

int Player::_width_of(std::initializer_list<QWidget*> widgets) const {
  const int spacing = controls_->layout()->spacing();
  int width = 0;
  for (QWidget* widget : widgets)
    width += std::max(widget->minimumWidth(), widget->minimumSizeHint().width()) + spacing;
  return width - spacing;
}

QSize Player::minimumSizeHint() const {
  const int height = std::max(controls_->layout()->minimumSize().height(), status_label_->minimumSizeHint().height());
  return {_width_of({play_button_, position_slider_, time_label_}), height};
}

QSize Player::sizeHint() const { return {controls_->layout()->sizeHint().width(), minimumSizeHint().height()}; }

void Player::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int spacing = controls_->layout()->spacing();
  int used = minimumSizeHint().width();
  for (const auto& group :
       {std::initializer_list<QWidget*>{back_button_, forward_button_}, std::initializer_list<QWidget*>{speed_input_},
        std::initializer_list<QWidget*>{volume_slider_}}) {
    const int needed = _width_of(group) + spacing * static_cast<int>(group.size());
    const bool fits = used + needed <= width();
    used = fits ? used + needed : width() + 1;
    for (QWidget* widget : group) {
      if (widget->isVisibleTo(controls_) != fits) widget->setVisible(fits);
    }
  }
}

void Player::_sync_clock(qint64 position_ms) {
  clock_origin_ms_ = position_ms;
  clock_.restart();
}

void Player::_show_position(qint64 position_ms) {
  shown_ms_ = position_ms;
  if (!slider_held_) {
    const QSignalBlocker blocker(position_slider_);
    position_slider_->setValue(static_cast<int>(position_ms));
  }
  _show_time(position_ms);
  emit position_changed(static_cast<double>(position_ms) / 1000.0);
}

void Player::_disable(const QString& reason) {
  reason_ = reason;
  for (QWidget* widget : std::initializer_list<QWidget*>{play_button_, back_button_, forward_button_, position_slider_,
                                                         speed_input_, volume_slider_}) {
    widget->setEnabled(false);
  }
  status_label_->setText(reason);
  status_label_->show();
  controls_->hide();
}

void Player::set_audio(const std::optional<QString>& path) {
  if (!player_) return;
  const bool present = path && !path->isEmpty() && QFileInfo(*path).isFile();
  // A file cleanup deleted since the last call counts as a change too.
  if (loaded_ && path == source_ && present == present_) return;
  loaded_ = true;
  source_ = path;
  present_ = present;
  pending_seek_ms_.reset();
  player_->stop();
  shown_ms_ = 0;
  _sync_clock(0);
  if (!present) {
    player_->setSource(QUrl());
    position_slider_->setRange(0, 0);
    _show_time(0);
    _disable(path && !path->isEmpty() ? QStringLiteral("Проигрыватель недоступен: аудиофайл задания удален (%1).")
                                            .arg(QFileInfo(*path).fileName())
                                      : QStringLiteral("Проигрыватель недоступен: у задания нет аудиофайла."));
    return;
  }
  reason_.reset();
  for (QWidget* widget : std::initializer_list<QWidget*>{play_button_, back_button_, forward_button_, position_slider_,
                                                         speed_input_, volume_slider_}) {
    widget->setEnabled(true);
  }
  status_label_->clear();
  status_label_->hide();
  position_slider_->show();
  controls_->show();
  player_->setSource(QUrl::fromLocalFile(*path));
}

void Player::seek_and_play(double seconds) {
  if (!available()) return;
  seek(seconds);
  player_->play();
}

void Player::seek(double seconds) {
  if (!available()) return;
  const qint64 target = _ms(seconds);
  if (player_->mediaStatus() == QMediaPlayer::LoadingMedia || player_->mediaStatus() == QMediaPlayer::NoMedia) {
    pending_seek_ms_ = target;
  } else {
    player_->setPosition(target);
  }
  _sync_clock(target);
  shown_ms_ = target;
}

void Player::toggle_play() {
  if (!available()) return;
  if (player_->playbackState() == QMediaPlayer::PlayingState)
    player_->pause();
  else
    player_->play();
}

void Player::skip(double seconds) {
  if (!available()) return;
  const qint64 duration = player_->duration();
  qint64 target = std::max(player_->position(), shown_ms_) + _ms(std::abs(seconds)) * (seconds < 0 ? -1 : 1);
  target = std::max<qint64>(0, duration > 0 ? std::min(target, duration) : target);
  player_->setPosition(target);
  _sync_clock(target);
  _show_position(target);
}

double Player::position_seconds() const {
  return player_ ? static_cast<double>(std::max(player_->position(), shown_ms_)) / 1000.0 : 0.0;
}

bool Player::playing() const { return player_ && player_->playbackState() == QMediaPlayer::PlayingState; }

void Player::_show_time(qint64 position_ms) {
  const qint64 duration = player_ ? player_->duration() : 0;
  time_label_->setText(_format_clock(static_cast<double>(position_ms) / 1000.0) + QStringLiteral(" / ") +
                       _format_clock(static_cast<double>(duration) / 1000.0));
}

}  // namespace glasopis
