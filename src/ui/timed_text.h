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
#include "settings/config.h"
#include "store/storage.h"

#ifdef Q_OS_WIN
// Qt declares a QDebug operator for Windows' MSG and leaves MSG incomplete, and a JSON value
// converts to anything: registering the JSON type (signals carry it) would ask whether it can
// become a MSG and fail to compile. A JSON value is never written to QDebug.
template <>
struct QTypeTraits::has_ostream_operator<QDebug, nlohmann::ordered_json, void> : std::false_type {};
#endif

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTextBrowser;
class QUndoStack;

namespace glasopis {

class _WordMarks;
// What the view shows for a word list, worked out apart from any widget (so that a lecture's can
// be worked out beside the window): the words, the text with a line break between blocks, each
// word's place in it, the speaker headings and the words the engine was unsure of.
struct TimedLayout {
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  std::vector<TimedWord> timed;
  QStringList labels;
  // Position and length of each word in `text`, -1 for words not shown; the shown words in
  // document order.
  std::vector<std::pair<int, int>> spans;
  std::vector<int> shown;
  // Heading blocks: block number → speaker label; their places in the text.
  QHash<int, QString> headings;
  std::vector<std::pair<int, int>> heading_spans;
  // The shown words with a confidence below the threshold, and their places.
  std::vector<int> low_confidence;
  std::vector<std::pair<int, int>> unsure;
  QString text;
};
// Word lists longer than this (in characters of their JSON, about 2,000 words) are read and laid
// out beside the window.
inline constexpr qsizetype kReadBesideWindowChars = 200 * 1000;

// A stored word list; one that is damaged reads as no words.
nlohmann::ordered_json read_word_list(const QString& words_json);

// `empty_text` stands in for a list without words ("У этого задания нет слов со временем.").
TimedLayout timed_layout(nlohmann::ordered_json words, const SpeakerNames& names, double low_confidence_below,
                         const QString& empty_text = {});

class TimedTextView : public QWidget {
  Q_OBJECT
 public:
  explicit TimedTextView(QWidget* parent = nullptr);

  // Shows the job's words and speaker names. Another job, or words that changed elsewhere (the
  // original text restored, speakers found), start a new undo history; the words this view just
  // handed out coming back change nothing.
  void set_job(const LocalJob& job);
  void clear();
  // The words of edit `revision` (see words_edited) were stored as `words_json`: a job that comes
  // back with that text is the one shown.
  void saved(int revision, const QString& words_json);
  // `text` in the line above the text ("Сохраняю исправление…"); empty: the usual hint again.
  void show_status(const QString& text);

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
  // Every run of words that reads `find` (whole words, any case, punctuation around them aside)
  // becomes `replacement`, keeping the run's punctuation and the case of its first letter; one
  // step of the undo history. Gives the number of runs replaced.
  int replace_all(const QString& find, const QString& replacement);
  // Selects the next (1) or previous (-1) word the engine was unsure of after or before the
  // caret, round at the ends, and moves the player there. Gives its index, -1 when there is none.
  int step_low_confidence(int step);
  // Words with a confidence below `threshold` are underlined (the settings' default unless set).
  void set_low_confidence_below(double threshold);
  double low_confidence_below() const { return low_confidence_below_; }
  const std::vector<int>& low_confidence_words() const { return low_confidence_; }

  // The speaker number (from 1) of the heading or word at `position`; nothing elsewhere.
  std::optional<int> speaker_number_at(int position) const;
  // The view's context menu at document position `position`; the caller owns it.
  QMenu* create_context_menu(int position);

  const nlohmann::ordered_json& words() const { return words_; }
  QTextBrowser* text_view() const { return text_; }
  QLineEdit* editor() const { return editor_; }
  QUndoStack* undo_stack() const { return undo_stack_; }
  QPushButton* restore_button() const { return restore_button_; }
  QWidget* replace_bar() const { return replace_bar_; }

 signals:
  void seek_requested(double seconds);
  // The user corrected the words (or undid or redid a correction): `words` is the whole list,
  // `revision` counts the edits of this view.
  void words_edited(const nlohmann::ordered_json& words, int revision);
  // The same edit as the changes it made to the list before it (what the job view saves).
  void words_spliced(const std::vector<WordSplice>& splices, int revision);
  void rename_requested(int speaker_number);
  void restore_requested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class _EditWords;
  friend class _WordMarks;
  // Shows `words` (the job's own or an edited list) and keeps the lit word lit.
  void _show(nlohmann::ordered_json words);
  void _apply(TimedLayout layout);
  // A layout worked out beside the window, shown if it is still the one last asked for.
  void _take_layout(TimedLayout layout, quint64 request);
  // Reads and lays out `words_json` on a worker thread; the newest `request` is taken when done.
  void _lay_out_beside_window(const QString& words_json, const SpeakerNames& names, quint64 request);
  // The document's text becomes `text`, changing only the part that differs from what it shows;
  // with `refill` nothing is kept and the text goes in a piece at a time.
  void _replace_document_text(const QString& text, bool refill);
  // Where the piece of `text` that starts at `from` ends (at a line break).
  static qsizetype _piece_end(const QString& text, qsizetype from);
  void _schedule_loading();
  void _append_loaded(qsizetype end);
  // The rest of the text into the document now (before anything that needs all of it).
  void _finish_loading();
  // Records first..first+remove-1 of the words become `*insert`.
  struct Splice {
    int first;
    std::size_t remove;
    const nlohmann::ordered_json* insert;
  };
  // The splices in the order given, then one redraw and one words_edited; the caret goes to
  // word `caret_word`. An edit of the user's.
  void _splice(const std::vector<Splice>& splices, int caret_word);
  int _word_under(const QPoint& viewport_point) const;
  void _scroll_to_word(int index);

  QTextBrowser* text_ = nullptr;
  QLineEdit* editor_ = nullptr;
  QUndoStack* undo_stack_ = nullptr;
  QPushButton* restore_button_ = nullptr;
  QLabel* hint_ = nullptr;
  QWidget* replace_bar_ = nullptr;
  QLineEdit* find_input_ = nullptr;
  QLineEdit* replace_input_ = nullptr;
  std::optional<QString> job_id_;
  // The stored words_json that words_ stands for (the edits since then are still being saved).
  QString words_json_;
  // The document's text as last set.
  QString shown_text_;
  int revision_ = 0;
  // Counts the layouts asked for; a layout worked out beside the window for an older one is dropped.
  quint64 layout_request_ = 0;
  double low_confidence_below_ = kLowConfidenceDefault;
  // The shown words with a confidence below that, in document order.
  std::vector<int> low_confidence_;
  // Their places in the text, in document order.
  std::vector<std::pair<int, int>> unsure_;
  _WordMarks* marks_ = nullptr;
  // How much of shown_text_ the document holds yet, and which loading the pieces belong to.
  qsizetype loaded_ = 0;
  quint64 load_generation_ = 0;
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
