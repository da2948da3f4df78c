#pragma once
// The "Текст со временем" tab: the transcript built from the word records, one paragraph per
// speaker turn (or stretch of speech), where a click on a word plays from it, the playing word is
// lit and followed, words are corrected in place with undo and redo, and speakers are renamed.
// The view holds no job state of its own beyond the words shown: what the user changes leaves
// through the signals, and the job view saves it through the service.
#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/timed_words.h"
#include "store/storage.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTextBrowser;
class QUndoStack;

namespace glasopis {

class TimedTextView : public QWidget {
  Q_OBJECT
 public:
  explicit TimedTextView(QWidget* parent = nullptr);

  // Shows the job's words and speaker names. Another job, or words that changed elsewhere (the
  // original text restored, speakers found), start a new undo history; the words this view just
  // handed out coming back change nothing.
  void set_job(const LocalJob& job);
  void clear();

  // Lights the word sounding at `seconds` and scrolls it into sight, unless the user scrolled the
  // text within the last five seconds.
  void set_playing_time(double seconds);
  // The lit word's index in the word list; -1 when none.
  int highlighted_word() const { return highlighted_; }

  // The word whose text covers document position `position`; -1 between words.
  int word_at_position(int position) const;
  // The document position where word `index` begins; -1 when it is not shown.
  int word_position(int index) const;
  // Opens the editor on the selected run of words, or on the word at the text cursor.
  void begin_edit();
  // Enter in the editor: the run becomes the editor's words (one step of the undo history).
  void commit_edit();
  // Esc: the editor closes and nothing changes.
  void cancel_edit();

  // The speaker number (from 1) of the heading or word at `position`; nothing elsewhere.
  std::optional<int> speaker_number_at(int position) const;
  // The view's context menu at document position `position`; the caller owns it.
  QMenu* create_context_menu(int position);

  const nlohmann::ordered_json& words() const { return words_; }
  QTextBrowser* text_view() const { return text_; }
  QLineEdit* editor() const { return editor_; }
  QUndoStack* undo_stack() const { return undo_stack_; }
  QPushButton* restore_button() const { return restore_button_; }

 signals:
  void seek_requested(double seconds);
  // The user corrected the words (or undid or redid a correction): `words` is the whole list.
  void words_edited(const nlohmann::ordered_json& words);
  void rename_requested(int speaker_number);
  void restore_requested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class _EditWords;
  // Shows `words` (the job's own or an edited list) and keeps the lit word lit.
  void _show(const nlohmann::ordered_json& words);
  void _fill(const nlohmann::ordered_json& words);
  void _apply_edit(const nlohmann::ordered_json& words);
  int _word_under(const QPoint& viewport_point) const;
  void _scroll_to_word(int index);

  QTextBrowser* text_ = nullptr;
  QLineEdit* editor_ = nullptr;
  QUndoStack* undo_stack_ = nullptr;
  QPushButton* restore_button_ = nullptr;
  QLabel* hint_ = nullptr;
  std::optional<QString> job_id_;
  nlohmann::ordered_json words_ = nlohmann::ordered_json::array();
  std::vector<TimedWord> timed_;
  QStringList speaker_labels_;
  SpeakerNames names_;
  // Document position and length of each word, -1 for words not shown; and the shown words in
  // document order, for the search from a position.
  std::vector<std::pair<int, int>> spans_;
  std::vector<int> shown_;
  // Heading blocks: block number → speaker label.
  QHash<int, QString> headings_;
  int highlighted_ = -1;
  int edit_first_ = -1;
  int edit_last_ = -1;
  QElapsedTimer clock_;
  std::optional<qint64> last_user_scroll_ms_;
  bool scrolling_ = false;
};

// A click on a time written in `view` (a timestamp, a speaker heading, a subtitle's times) calls
// `seek` with it.
void make_times_clickable(QTextBrowser* view, std::function<void(double)> seek);

}  // namespace glasopis
