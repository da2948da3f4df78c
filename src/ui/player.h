#pragma once
// The player under the job view: the job's MP3 with play/pause, a position slider and its time,
// five seconds back and forth, speed and volume. Without an MP3 or without a sound output it
// stays disabled and says why; the rest of the view works as before.
#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <initializer_list>
#include <optional>

class QAudioOutput;
class QComboBox;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QSlider;
class QTimer;

namespace glasopis {

class Player : public QWidget {
  Q_OBJECT
 public:
  explicit Player(QWidget* parent = nullptr);

  // The recording to play: the MP3 at `path`. Nothing, or a file that is gone (cleanup deletes
  // MP3s), disables the player with the reason. The same path as before changes nothing.
  void set_audio(const std::optional<QString>& path);

  // Plays from `seconds` on.
  void seek_and_play(double seconds);
  // Moves to `seconds`; a paused player stays paused, a playing one goes on from there.
  void seek(double seconds);
  void toggle_play();
  // `seconds` forward (negative: back), within the recording.
  void skip(double seconds);

  bool available() const { return player_ != nullptr && !reason_.has_value(); }
  // Why the player is disabled; nothing while it can play.
  const std::optional<QString>& unavailable_reason() const { return reason_; }
  double position_seconds() const;
  bool playing() const;

  QMediaPlayer* media_player() const { return player_; }
  QPushButton* play_button() const { return play_button_; }
  QSlider* position_slider() const { return position_slider_; }
  QLabel* time_label() const { return time_label_; }
  QComboBox* speed_input() const { return speed_input_; }
  QSlider* volume_slider() const { return volume_slider_; }
  QLabel* status_label() const { return status_label_; }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 signals:
  // The playing position moved (by playback or by a seek).
  void position_changed(double seconds);

 private:
  void _disable(const QString& reason);
  // The least room `widgets` take side by side.
  int _width_of(std::initializer_list<QWidget*> widgets) const;
  void _show_time(qint64 position_ms);
  // Shows `position_ms` on the slider and the clock and tells the listeners.
  void _show_position(qint64 position_ms);
  // The playback clock starts again from `position_ms` (a report of the backend, a seek, a start).
  void _sync_clock(qint64 position_ms);

  QMediaPlayer* player_ = nullptr;
  QAudioOutput* output_ = nullptr;
  std::optional<QString> source_;
  std::optional<QString> reason_;
  // A seek asked for before the file was loaded waits for it.
  std::optional<qint64> pending_seek_ms_;
  QPushButton* play_button_ = nullptr;
  QPushButton* back_button_ = nullptr;
  QPushButton* forward_button_ = nullptr;
  QSlider* position_slider_ = nullptr;
  QLabel* time_label_ = nullptr;
  QComboBox* speed_input_ = nullptr;
  QSlider* volume_slider_ = nullptr;
  QLabel* status_label_ = nullptr;
  QWidget* controls_ = nullptr;
  bool slider_held_ = false;
  // The backend may leave the position unreported for many seconds after the first start; while
  // it plays, a clock of its own carries the position on from the last report.
  QTimer* clock_tick_ = nullptr;
  QElapsedTimer clock_;
  qint64 clock_origin_ms_ = 0;
  qint64 shown_ms_ = 0;
  bool loaded_ = false;
  bool present_ = false;
};

}  // namespace glasopis
