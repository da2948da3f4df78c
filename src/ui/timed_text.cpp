/*
 * Shows a transcript's timed words as one read-only text, lights the playing word, and lets the
 * user correct words in place, replace phrases and step through words of low confidence.
 * timed_layout turns a JSON word list into the text, each word's span in it, the speaker headings
 * and the unsure spans. TimedTextView::_apply moves such a layout into its members, and
 * _replace_document_text puts the text into the document: piece by piece when the content is new,
 * as a replacement of only the changed part otherwise. Corrections become _EditWords steps on a
 * QUndoStack; their redo and undo call _splice, which rebuilds the word list, lays it out again
 * and emits it with a bumped revision. Word lists at or above kReadBesideWindowChars characters
 * are laid out on the thread pool, and a request counter lets only the newest layout take effect.
 */
#include "ui/timed_text.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QShortcut>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QThreadPool>
#include <QTimer>
#include <QUndoCommand>
#include <QUndoStack>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "core/text.h"
#include "ui/action_row.h"

namespace glasopis {

using Json = nlohmann::ordered_json;

// One step of the undo history: runs of records as they were and as they became, in the order
// of the list, so that undo and redo are exact without keeping a lecture's whole word list per
// step. A correction is one run; "Заменить все" is many.
class _EditWords : public QUndoCommand {
 public:
  // first is the index in the word list where the run starts; before and after are JSON arrays of
  // the records taken out and put in, and their sizes can differ, which undo accounts for.
  struct Run {
    int first;
    Json before;
    Json after;
  };
  // runs must be in ascending order of first and must not overlap, because redo applies them from
  // the back and undo derives each run's shifted place from the runs before it; redo and undo read
  // runs_.front(), and both callers push only non-empty runs.
  _EditWords(TimedTextView* view, std::vector<Run> runs)
      : QUndoCommand(QStringLiteral("исправление текста")), view_(view), runs_(std::move(runs)) {}
  // Each splice points into this command's own after array. Example: runs at 2 and 10 become
  // splices at 10 then 2, and the caret goes to word 2.
  void redo() override {
    // From the last run back, so that the places of the runs before it stay as they were.
    std::vector<TimedTextView::Splice> splices;
    for (auto run = runs_.rbegin(); run != runs_.rend(); ++run) {
      splices.push_back({run->first, run->before.size(), &run->after});
    }
    view_->_splice(splices, runs_.front().first);
  }
  // Example: a run at 2 that turned one record into two, then a run at 10 that kept one record.
  // After redo the second run stands at 11, so places are 2 and 11, and the splices remove 1 at
  // 11, then 2 at 2, putting the before records back.
  void undo() override {
    // Where each run stands once the runs before it have taken their new sizes.
    std::vector<int> places;
    std::ptrdiff_t shift = 0;
    for (const Run& run : runs_) {
      places.push_back(static_cast<int>(run.first + shift));
      shift += static_cast<std::ptrdiff_t>(run.after.size()) - static_cast<std::ptrdiff_t>(run.before.size());
    }
    std::vector<TimedTextView::Splice> splices;
    for (std::size_t i = runs_.size(); i-- > 0;)
      splices.push_back({places[i], runs_[i].after.size(), &runs_[i].before});
    view_->_splice(splices, runs_.front().first);
  }

 private:
  // Not owned: the command lives in the view's undo stack, a child of the view.
  TimedTextView* view_;
  std::vector<Run> runs_;
};

// Draws the speaker headings bold and the words the engine was unsure of with a dotted line, as
// each block is laid out: nothing of it is written into the document, so a lecture's thousands of
// marks cost no document changes and an edit redraws only its own blocks.
class _WordMarks : public QSyntaxHighlighter {
 public:
  // Attached to the text's document. It reads headings_ and unsure_ straight from the view, so
  // those members must hold the new layout before the document text changes.
  _WordMarks(TimedTextView* view, QTextDocument* document) : QSyntaxHighlighter(document), view_(view) {}

 protected:
  // Qt calls this for each block whose content changed and on rehighlight(). A change of the
  // view's marks alone does not trigger it, which is why set_low_confidence_below calls
  // rehighlight itself.
  void highlightBlock(const QString& text) override {
    const QTextBlock block = currentBlock();
    // A heading block is bold from start to end and gets no unsure marks, as it holds no words.
    if (view_->headings_.contains(block.blockNumber())) {
      QTextCharFormat bold;
      bold.setFontWeight(QFont::Bold);
      setFormat(0, static_cast<int>(text.size()), bold);
      return;
    }
    QTextCharFormat doubtful;
    doubtful.setUnderlineStyle(QTextCharFormat::DotLine);
    doubtful.setUnderlineColor(QColor(0xd9, 0x77, 0x06));
    // begin and end are document positions of this block. unsure_ holds spans in the layout text,
    // which are document positions because the document is filled with that text unchanged.
    const int begin = block.position();
    const int end = begin + static_cast<int>(text.size());
    const auto& unsure = view_->unsure_;
    // unsure_ ascends by start, since it follows the shown words in text order. lower_bound finds
    // the first span in this block, and the loop stops at the first span past it.
    for (auto it = std::lower_bound(unsure.begin(), unsure.end(), begin,
                                    [](const std::pair<int, int>&span, int at) { return span.first < at; });
         it != unsure.end() && it->first < end; ++it) {
      // setFormat takes offsets within the block, so the span start is made relative to begin.
      setFormat(it->first - begin, it->second, doubtful);
    }
  }

 private:
  TimedTextView* view_;
};

namespace {

// Shown at construction and whenever show_status gets an empty string.
const QString kHint = QStringLiteral(
    "Щелчок по слову — перейти к нему в записи; двойной щелчок или F2 — исправить; Ctrl+H — заменить; F8 — "
    "следующее неуверенное слово.");

// A word without the punctuation around it: what "Заменить все" compares.
QString _word_core(const QString& text) {
  // Example: "«Мир»," gives "Мир". A word of punctuation alone gives an empty string, which
  // _word_cores drops.
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && !text[begin].isLetterOrNumber()) ++begin;
  while (end > begin && !text[end - 1].isLetterOrNumber()) --end;
  return text.mid(begin, end - begin);
}

// Words the user wrote are no longer words the engine was unsure of.
Json _checked(Json records) {
  // Entries that are not objects are left as they are.
  for (Json& record : records) {
    if (record.is_object()) record.erase("confidence");
  }
  return records;
}

// Splits on any run of Unicode whitespace and keeps the non-empty cores, so "  мир,  дом " gives
// "мир" and "дом". A phrase of punctuation only gives an empty list.
QStringList _word_cores(const QString& phrase) {
  QStringList cores;
  for (const QString& part :
       phrase.split(QRegularExpression(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption),
                    Qt::SkipEmptyParts)) {
    const QString core = _word_core(part);
    if (!core.isEmpty()) cores << core;
  }
  return cores;
}

// A word beginning with one of these marks is written with no space before it, so "Привет" then
// "," shows as "Привет,".
bool _attaches_to_previous(const QString& text) {
  if (text.isEmpty()) return false;
  switch (text.front().unicode()) {
    case ',':
    case '.':
    case '!':
    case '?':
    case ';':
    case ':':
      return true;
    default:
      return false;
  }
}

// Watches a text view's viewport for clicks on written times.
class _TimeClicks : public QObject {
 public:
  // Parented to the view, so the filter is deleted with it.
  _TimeClicks(QTextBrowser* view, std::function<void(double)> seek)
      : QObject(view), view_(view), seek_(std::move(seek)) {}

  // Adds the scroll offsets to turn the click into document coordinates, finds the character hit
  // and asks clock_time_at whether a written time covers that offset within its block. Always
  // returns false, so the browser still handles the release. Other buttons and a release that ends
  // a selection are ignored.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != view_->viewport() || event->type() != QEvent::MouseButtonRelease) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton || view_->textCursor().hasSelection()) return false;
    const QPoint in_document = mouse->position().toPoint() +
                               QPoint(view_->horizontalScrollBar()->value(), view_->verticalScrollBar()->value());
    const int position = view_->document()->documentLayout()->hitTest(in_document, Qt::ExactHit);
    if (position < 0) return false;
    const QTextBlock block = view_->document()->findBlock(position);
    if (const std::optional<double> seconds = clock_time_at(block.text(), position - block.position())) seek_(*seconds);
    return false;
  }

 private:
  QTextBrowser* view_;
  std::function<void(double)> seek_;
};

}  // namespace

// Works on any QTextBrowser; seek receives the seconds of the clicked time.
void make_times_clickable(QTextBrowser* view, std::function<void(double)> seek) {
  view->viewport()->installEventFilter(new _TimeClicks(view, std::move(seek)));
}

// Builds the hint row, the hidden replace bar, the text browser with its highlighter and the
// inline editor, then the undo stack, the shortcuts and the connections. clear() comes last
// because it uses the undo stack and the restore button.
TimedTextView::TimedTextView(QWidget* parent) : QWidget(parent) {
  // By the name the signal spells, for queued connections and signal spies.
  qRegisterMetaType<nlohmann::ordered_json>("nlohmann::ordered_json");
  // Time base for last_user_scroll_ms_, read again in set_playing_time when it decides whether to
  // follow the playing word.
  clock_.start();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* row = new QHBoxLayout();
  // One line whatever it says: the hint cut to the room (whole in its tooltip), or a status such
  // as "Исправление сохранено" in its place, without moving the text being corrected.
  hint_ = new OneLineLabel(this);
  hint_->setText(kHint);
  hint_->setObjectName(QStringLiteral("statusText"));
  restore_button_ = new QPushButton(QStringLiteral("Вернуть исходный текст"), this);
  restore_button_->setEnabled(false);
  row->addWidget(hint_, 1);
  row->addWidget(restore_button_);
  layout->addLayout(row);
  // Ctrl+H: find and replace across the words.
  replace_bar_ = new QWidget(this);
  auto* replace_row = new QHBoxLayout(replace_bar_);
  replace_row->setContentsMargins(0, 0, 0, 0);
  find_input_ = new QLineEdit(replace_bar_);
  find_input_->setPlaceholderText(QStringLiteral("Найти слово или фразу"));
  replace_input_ = new QLineEdit(replace_bar_);
  replace_input_->setPlaceholderText(QStringLiteral("Заменить на"));
  auto* replace_button = new QPushButton(QStringLiteral("Заменить все"), replace_bar_);
  auto* close_button = new QPushButton(QStringLiteral("Закрыть"), replace_bar_);
  replace_row->addWidget(find_input_, 1);
  replace_row->addWidget(replace_input_, 1);
  replace_row->addWidget(replace_button);
  replace_row->addWidget(close_button);
  replace_bar_->hide();
  layout->addWidget(replace_bar_);
  // Shared by the button and by Enter in the replacement field.
  const auto replace = [this] {
    const int replaced = replace_all(find_input_->text(), replace_input_->text());
    show_status(replaced > 0 ? QStringLiteral("Заменено: %1").arg(replaced) : QStringLiteral("Ничего не найдено."));
  };
  connect(replace_button, &QPushButton::clicked, this, replace);
  connect(replace_input_, &QLineEdit::returnPressed, this, replace);
  connect(close_button, &QPushButton::clicked, this, [this] {
    replace_bar_->hide();
    text_->setFocus();
  });
  // Read-only but selectable: text changes only through the inline editor and the replace bar.
  // Links are not opened.
  text_ = new QTextBrowser(this);
  text_->setObjectName(QStringLiteral("timedText"));
  text_->setOpenLinks(false);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setMinimumHeight(120);
  text_->setContextMenuPolicy(Qt::CustomContextMenu);
  marks_ = new _WordMarks(this, text_->document());
  layout->addWidget(text_, 1);
  // The viewport carries the clicks and double clicks handled in eventFilter.
  text_->viewport()->installEventFilter(this);
  text_->installEventFilter(this);
  // As a child of the viewport, the editor is placed in viewport coordinates, the same ones
  // cursorRect gives.
  editor_ = new QLineEdit(text_->viewport());
  editor_->hide();
  editor_->installEventFilter(this);
  undo_stack_ = new QUndoStack(this);

  connect(restore_button_, &QPushButton::clicked, this, &TimedTextView::restore_requested);
  // A scroll bar move made while scrolling_ is unset counts as the user's scroll. Its time goes to
  // follows_playback, which weighs it against following the playing word.
  connect(text_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    if (!scrolling_) last_user_scroll_ms_ = clock_.elapsed();
  });
  // The unique_ptr deletes the menu when exec returns. cursorForPosition takes the same viewport
  // point the signal gives.
  connect(text_, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
    const int position = text_->cursorForPosition(point).position();
    const std::unique_ptr<QMenu> menu(create_context_menu(position));
    menu->exec(text_->viewport()->mapToGlobal(point));
  });
  // The edit, undo, redo and unsure-word shortcuts are tied to the text browser and its children,
  // the inline editor among them. Ctrl+H belongs to the whole view.
  auto* edit = new QShortcut(QKeySequence(Qt::Key_F2), text_, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(edit, &QShortcut::activated, this, &TimedTextView::begin_edit);
  auto* undo = new QShortcut(QKeySequence::Undo, text_, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(undo, &QShortcut::activated, undo_stack_, &QUndoStack::undo);
  auto* redo = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), text_, nullptr, nullptr,
                             Qt::WidgetWithChildrenShortcut);
  connect(redo, &QShortcut::activated, undo_stack_, &QUndoStack::redo);
  // Opens the replace bar, filling the search field with the selected text if there is any.
  auto* open_replace =
      new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(open_replace, &QShortcut::activated, this, [this] {
    replace_bar_->show();
    const QString selected = text_->textCursor().selectedText();
    if (!selected.isEmpty()) find_input_->setText(selected);
    find_input_->setFocus();
    find_input_->selectAll();
  });
  // Escape closes the bar only while focus is inside it.
  auto* close_replace =
      new QShortcut(QKeySequence(Qt::Key_Escape), replace_bar_, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(close_replace, &QShortcut::activated, this, [this] {
    replace_bar_->hide();
    text_->setFocus();
  });
  auto* next_unsure = new QShortcut(QKeySequence(Qt::Key_F8), text_, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(next_unsure, &QShortcut::activated, this, [this] { step_low_confidence(1); });
  auto* previous_unsure =
      new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F8), text_, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(previous_unsure, &QShortcut::activated, this, [this] { step_low_confidence(-1); });
  clear();
}

// Forgets the job, its history and its stored text. The bump drops any layout still running on the
// thread pool when it comes back. _show then puts in the message shown for a job without timed
// words.
void TimedTextView::clear() {
  job_id_.reset();
  undo_stack_->clear();
  names_.clear();
  words_json_.clear();
  shown_text_.clear();
  ++layout_request_;
  restore_button_->setEnabled(false);
  _show(Json::array());
}

void TimedTextView::set_job(const LocalJob& job) {
  const SpeakerNames names = parse_speaker_names(job.speaker_names_json);
  // Enabled only when the job holds an original word list to go back to.
  restore_button_->setEnabled(!job.original_words_json.isEmpty());
  // The stored text this view already shows (or is laying out): only the names can have changed.
  // A lecture's word list is not read again at every refresh.
  if (job_id_ == job.id && job.words_json == words_json_) {
    // Equal names: nothing to lay out again, and the undo history and the caret are kept.
    if (names == names_) return;
    names_ = names;
    if (words_json_.size() < kReadBesideWindowChars) {
      // words_ is moved out, not copied; _show lays out the same records with the new names and
      // _apply puts them back into words_.
      Json words = std::move(words_);
      _show(std::move(words));
      return;
    }
    // A lecture's speakers renamed: laid out again beside the window, the old names meanwhile.
    _lay_out_beside_window(words_json_, names, ++layout_request_);
    return;
  }
  // For another job, the history, the time of the last user scroll and shown_text_ are dropped.
  // The last makes _apply refill the document rather than diff against the other job's text. The
  // same job with a changed stored text keeps them, and _take_layout still clears the history if
  // the words differ.
  const bool same_job = job_id_ == job.id;
  if (!same_job) {
    undo_stack_->clear();
    last_user_scroll_ms_.reset();
    shown_text_.clear();
  }
  job_id_ = job.id;
  words_json_ = job.words_json;
  names_ = names;
  // An open edit refers to word indices that the new list may not have.
  cancel_edit();
  const quint64 request = ++layout_request_;
  const double threshold = low_confidence_below_;
  if (job.words_json.size() < kReadBesideWindowChars) {
    _take_layout(timed_layout(read_word_list(job.words_json), names, threshold), request);
    return;
  }
  // A lecture's words are read and laid out beside the window; its text follows in a moment.
  if (!same_job) {
    // Only for a new job: the same job keeps its previous text until the new layout arrives. The
    // placeholder has no words, so the real layout that follows refills the document.
    _take_layout(timed_layout(Json::array(), {}, threshold, QStringLiteral("Загружаю текст со временем…")), request);
  }
  _lay_out_beside_window(job.words_json, names, request);
}

// Names and threshold are copied into the task, so the worker reads no member of the view.
// QPointer lets the result be dropped if the view is deleted before the layout finishes.
void TimedTextView::_lay_out_beside_window(const QString& words_json, const SpeakerNames& names, quint64 request) {
  QPointer<TimedTextView> self(this);
  const double threshold = low_confidence_below_;
  QThreadPool::globalInstance()->start([self, words_json, names, threshold, request] {
    // Parsing and layout run on a pool thread. The result is shared, so the lambda posted back can
    // carry it, and it is moved into _take_layout on the view's thread.
    auto layout = std::make_shared<TimedLayout>(timed_layout(read_word_list(words_json), names, threshold));
    QMetaObject::invokeMethod(
        self.data(),
        [self, layout, request] {
          if (self) self->_take_layout(std::move(*layout), request);
        },
        Qt::QueuedConnection);
  });
}

// Requests are numbered by layout_request_, which set_job, clear and _show bump. Example: set_job
// takes request 7 and starts a background layout; an edit then calls _show and makes it 8, so
// layout 7 is dropped when it returns.
void TimedTextView::_take_layout(TimedLayout layout, quint64 request) {
  // Only the newest request counts: a job chosen since, or an edit made meanwhile, wins.
  if (request != layout_request_) return;
  // Undo steps hold record runs at indices of the old list, so they are kept only when the
  // laid-out words equal those shown.
  if (layout.words != words_) undo_stack_->clear();
  _apply(std::move(layout));
}

// Keeps the stored text only for the latest revision, so a later set_job with that text counts as
// the text already shown and returns early. Example: after an edit makes revision 5, saved(4, …)
// is ignored and saved(5, …) is kept.
void TimedTextView::saved(int revision, const QString& words_json) {
  if (revision == revision_) words_json_ = words_json;
}

void TimedTextView::show_status(const QString& text) { hint_->setText(text.isEmpty() ? kHint : text); }

// Lays out synchronously with the current names and threshold. The bump stops an older background
// layout from replacing this one.
void TimedTextView::_show(Json words) {
  ++layout_request_;
  _apply(timed_layout(std::move(words), names_, low_confidence_below_));
}

void TimedTextView::_apply(TimedLayout layout) {
  // Changing the document moves the scroll bar; that is no scrolling of the user's. A job shown
  // again keeps its place.
  const bool was_scrolling = scrolling_;
  scrolling_ = true;
  const int scroll = text_->verticalScrollBar()->value();
  // Nothing to keep when no words were shown (another job, or the note shown while a lecture is
  // laid out): the text goes in afresh, a piece at a time.
  const bool refill = shown_text_.isEmpty() || timed_.empty();
  // The index lit before the change; highlighted_ is reset because indices may now name other
  // words.
  const int lit = highlighted_;
  highlighted_ = -1;
  words_ = std::move(layout.words);
  timed_ = std::move(layout.timed);
  speaker_labels_ = std::move(layout.labels);
  spans_ = std::move(layout.spans);
  shown_ = std::move(layout.shown);
  // headings_ and unsure_ are set before the document changes, as _WordMarks reads them while the
  // changed blocks are highlighted.
  headings_ = std::move(layout.headings);
  low_confidence_ = std::move(layout.low_confidence);
  unsure_ = std::move(layout.unsure);
  _replace_document_text(layout.text, refill);
  if (lit >= 0 && lit < static_cast<int>(timed_.size())) {
    // The same moment lights the word that now stands there.
    highlighted_ = -2;
    set_playing_time(timed_[static_cast<std::size_t>(lit)].start);
  } else {
    text_->setExtraSelections({});
  }
  // Only a diff keeps the earlier scroll position; a refill starts from the new text.
  if (!refill) text_->verticalScrollBar()->setValue(scroll);
  scrolling_ = was_scrolling;
}

// Text that is not JSON, or JSON that is not an array, gives an empty list rather than an
// exception.
Json read_word_list(const QString& words_json) {
  try {
    Json words = Json::parse(words_json.toStdString());
    return words.is_array() ? words : Json::array();
  } catch (const Json::exception&) {
    return Json::array();
  }
}

// Uses no view state, so it runs on a pool thread as well. Words in no paragraph keep the span
// {-1, 0} and are absent from shown.
TimedLayout timed_layout(nlohmann::ordered_json words, const SpeakerNames& names, double low_confidence_below,
                         const QString& empty_text) {
  TimedLayout layout;
  layout.words = words.is_array() ? std::move(words) : Json::array();
  layout.timed = timed_words(layout.words);
  layout.labels = speaker_labels(layout.words);
  layout.spans.assign(layout.timed.size(), {-1, 0});

  // The whole text as one string (a line break between blocks), the words' places in it as they
  // go: a lecture's tens of thousands of words are one document change, not one each.
  QString& text = layout.text;
  const std::vector<TimedParagraph> paragraphs = timed_paragraphs(layout.timed);
  if (paragraphs.empty())
    text = empty_text.isEmpty() ? QStringLiteral("У этого задания нет слов со временем.") : empty_text;
  int block = 0;
  bool first_block = true;
  // A block after the first starts with a line break, so block is the document block number of the
  // text written next. headings is keyed by it for _WordMarks and speaker_number_at.
  const auto new_block = [&] {
    if (!first_block) {
      text += QLatin1Char('\n');
      ++block;
    }
    first_block = false;
  };
  for (const TimedParagraph& paragraph : paragraphs) {
    if (!paragraph.speaker.isEmpty()) {
      new_block();
      layout.headings.insert(block, paragraph.speaker);
      // The heading ends with the start time of the paragraph's first word, as _format_clock
      // writes it.
      const double start = layout.timed[static_cast<std::size_t>(paragraph.words.front())].start;
      const QString heading = speaker_display_name(paragraph.speaker, layout.labels, names) + QStringLiteral(" [") +
                              _format_clock(start) + QLatin1Char(']');
      layout.heading_spans.emplace_back(static_cast<int>(text.size()), static_cast<int>(heading.size()));
      text += heading;
    }
    new_block();
    bool first_word = true;
    for (const int index : paragraph.words) {
      const QString& word = layout.timed[static_cast<std::size_t>(index)].text;
      // A line break inside a word would split the block and every position after it.
      QString shown = word;
      shown.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QChar::ParagraphSeparator, QLatin1Char(' '));
      // Example: "Привет", "," and "мир" give "Привет, мир" with spans {0, 6}, {6, 1} and {8, 3}.
      if (!first_word && !_attaches_to_previous(shown)) text += QLatin1Char(' ');
      first_word = false;
      // Spans count UTF-16 code units of the whole text, which are document positions once the
      // text is loaded.
      layout.spans[static_cast<std::size_t>(index)] = {static_cast<int>(text.size()), static_cast<int>(shown.size())};
      layout.shown.push_back(index);
      text += shown;
    }
  }
  // In text order, so low_confidence and unsure both ascend, as step_low_confidence and _WordMarks
  // need. A record without a numeric confidence is never unsure.
  for (const int index : layout.shown) {
    const Json& record = layout.words[static_cast<std::size_t>(index)];
    if (!record.is_object()) continue;
    const auto confidence = record.find("confidence");
    if (confidence == record.end() || !confidence->is_number() || confidence->get<double>() >= low_confidence_below) {
      continue;
    }
    layout.low_confidence.push_back(index);
    layout.unsure.push_back(layout.spans[static_cast<std::size_t>(index)]);
  }
  return layout;
}

void TimedTextView::_replace_document_text(const QString& text, bool refill) {
  QTextDocument* document = text_->document();
  QTextCharFormat plain;
  // A piece load scheduled for an older text compares this generation and does nothing.
  ++load_generation_;
  if (refill || document->isEmpty()) {
    // A lecture's text goes in a piece at a time, each at a turn of the event loop, so the window
    // answers while it is laid out; the first piece fills the screen at once.
    document->setUndoRedoEnabled(false);
    loaded_ = _piece_end(text, 0);
    document->setPlainText(text.left(loaded_));
    if (loaded_ < text.size()) _schedule_loading();
  } else {
    // The diff below compares with shown_text_, so the document must hold all of it first.
    _finish_loading();
    // Only what changed is replaced: a corrected word is a change of a few characters, a renamed
    // speaker a change of the heading lines, and the caret, the scroll position and the rest of
    // the layout stay as they are.
    const QList<QStringView> old_lines = QStringView(shown_text_).split(u'\n');
    const QList<QStringView> new_lines = QStringView(text).split(u'\n');
    std::vector<qsizetype> changed;
    // Lines are compared one to one only when their count is equal; otherwise the fallback below
    // handles the change.
    if (old_lines.size() == new_lines.size()) {
      for (qsizetype i = 0; i < old_lines.size(); ++i) {
        if (old_lines[i] != new_lines[i]) changed.push_back(i);
      }
    }
    QTextCursor cursor(document);
    // One edit block makes all replacements a single document change.
    cursor.beginEditBlock();
    // With two or more changed lines, such as several headings of a renamed speaker, each line is
    // replaced on its own; one prefix and suffix range would span everything between the first and
    // the last change.
    if (old_lines.size() == new_lines.size() && changed.size() > 1) {
      std::vector<qsizetype> old_starts(static_cast<std::size_t>(old_lines.size()));
      std::vector<qsizetype> new_starts(static_cast<std::size_t>(new_lines.size()));
      for (qsizetype i = 1; i < old_lines.size(); ++i) {
        old_starts[i] = old_starts[i - 1] + old_lines[i - 1].size() + 1;
        new_starts[i] = new_starts[i - 1] + new_lines[i - 1].size() + 1;
      }
      // From the last line back, so that the places of the lines before stay as they were.
      for (auto line = changed.rbegin(); line != changed.rend(); ++line) {
        cursor.setPosition(static_cast<int>(old_starts[*line]));
        cursor.setPosition(static_cast<int>(old_starts[*line] + old_lines[*line].size()), QTextCursor::KeepAnchor);
        // Inserted with a default format rather than the one at the cursor.
        cursor.insertText(new_lines[*line].toString(), plain);
      }
    } else {
      // Replaces only what lies between the common prefix and suffix. Example: "мир дом" to "мир
      // дым" gives prefix 5 and suffix 1, so the "о" at 5 becomes "ы".
      const qsizetype old_size = shown_text_.size();
      const qsizetype new_size = text.size();
      qsizetype prefix = 0;
      const qsizetype shorter = std::min(old_size, new_size);
      while (prefix < shorter && shown_text_[prefix] == text[prefix]) ++prefix;
      qsizetype suffix = 0;
      while (suffix < shorter - prefix && shown_text_[old_size - 1 - suffix] == text[new_size - 1 - suffix]) ++suffix;
      // Identical texts leave the document untouched.
      if (prefix < old_size - suffix || prefix < new_size - suffix) {
        cursor.setPosition(static_cast<int>(prefix));
        cursor.setPosition(static_cast<int>(old_size - suffix), QTextCursor::KeepAnchor);
        cursor.insertText(text.mid(prefix, new_size - suffix - prefix), plain);
      }
    }
    cursor.endEditBlock();
    loaded_ = text.size();
  }
  shown_text_ = text;
}

// A piece is at least 30000 characters and ends at a line break or space, which starts the next
// piece. Example: from 0 in a 100000-character text with a break at 31500, the piece ends at
// 31500. With the next break at 80000 and a space at 30003, it ends at 30003. Failing both, the
// whole rest goes in.
qsizetype TimedTextView::_piece_end(const QString& text, qsizetype from) {
  constexpr qsizetype kPieceChars = 30 * 1000;
  if (text.size() - from <= kPieceChars) return text.size();
  const qsizetype line_end = text.indexOf(QLatin1Char('\n'), from + kPieceChars);
  if (line_end >= 0 && line_end <= from + 2 * kPieceChars) return line_end;
  // A paragraph that runs on (words without punctuation make one): the piece ends between words.
  const qsizetype space = text.indexOf(QLatin1Char(' '), from + kPieceChars);
  if (space >= 0 && (line_end < 0 || space < line_end)) return space;
  return line_end < 0 ? text.size() : line_end;
}

void TimedTextView::_schedule_loading() {
  // With this as context, the call is dropped if the view is deleted; the generation drops it if
  // the text was replaced meanwhile. One piece is appended per turn of the event loop.
  QTimer::singleShot(0, this, [this, generation = load_generation_] {
    if (generation != load_generation_ || loaded_ >= shown_text_.size()) return;
    const qsizetype end = _piece_end(shown_text_, loaded_ + 1);
    _append_loaded(end);
    if (loaded_ < shown_text_.size()) _schedule_loading();
  });
}

void TimedTextView::_append_loaded(qsizetype end) {
  // The scroll bar moves as the document grows; that is not counted as the user's scroll.
  const bool was_scrolling = scrolling_;
  scrolling_ = true;
  QTextCursor cursor(text_->document());
  cursor.movePosition(QTextCursor::End);
  // Each piece after the first starts with the line break or space that ends the piece before it.
  cursor.insertText(shown_text_.mid(loaded_, end - loaded_), QTextCharFormat());
  loaded_ = end;
  scrolling_ = was_scrolling;
}

// Anything that maps word spans to document positions calls this first, because a span past
// loaded_ has no text in the document yet.
void TimedTextView::_finish_loading() {
  if (loaded_ < shown_text_.size()) _append_loaded(shown_text_.size());
}

// Example in "Привет, мир": position 7, the space, finds "," at 6 but lies past its end and gives
// -1; position 8 gives "мир". A position in a heading falls past the previous paragraph's last
// word and gives -1.
int TimedTextView::word_at_position(int position) const {
  // shown_ runs in document order: the last word starting at or before the position.
  const auto later = std::upper_bound(shown_.begin(), shown_.end(), position, [this](int p, int index) {
    return p < spans_[static_cast<std::size_t>(index)].first;
  });
  if (later == shown_.begin()) return -1;
  const int index = *(later - 1);
  const auto [start, length] = spans_[static_cast<std::size_t>(index)];
  return position < start + length ? index : -1;
}

// -1 both for an index out of range and for a word that is not shown.
int TimedTextView::word_position(int index) const {
  if (index < 0 || index >= static_cast<int>(spans_.size())) return -1;
  return spans_[static_cast<std::size_t>(index)].first;
}

// Viewport point to document point by the scroll offsets, then the character under it, or -1 off
// the text.
int TimedTextView::_word_under(const QPoint& viewport_point) const {
  const QPoint in_document =
      viewport_point + QPoint(text_->horizontalScrollBar()->value(), text_->verticalScrollBar()->value());
  const int position = text_->document()->documentLayout()->hitTest(in_document, Qt::ExactHit);
  return position < 0 ? -1 : word_at_position(position);
}

// Called as playback moves; while the same word plays, nothing is redrawn. A word past the loaded
// text forces the rest in so that its span exists.
void TimedTextView::set_playing_time(double seconds) {
  const int index = word_at_time(timed_, seconds);
  if (index == highlighted_) return;
  highlighted_ = index;
  if (index < 0 || spans_[static_cast<std::size_t>(index)].first < 0) {
    text_->setExtraSelections({});
    return;
  }
  const auto [start, length] = spans_[static_cast<std::size_t>(index)];
  if (start + length > loaded_) _finish_loading();
  QTextCursor cursor(text_->document());
  cursor.setPosition(start);
  cursor.setPosition(start + length, QTextCursor::KeepAnchor);
  QTextCharFormat lit;
  lit.setBackground(QColor(0xff, 0xe5, 0x8a));
  text_->setExtraSelections({{cursor, lit}});
  if (follows_playback(clock_.elapsed(), last_user_scroll_ms_)) _scroll_to_word(index);
}

// Only a word outside the viewport scrolls. Example: a viewport 600 high and a word whose top is
// at 900 raise the value by 700, putting the word at 200.
void TimedTextView::_scroll_to_word(int index) {
  QTextCursor cursor(text_->document());
  cursor.setPosition(spans_[static_cast<std::size_t>(index)].first);
  const QRect rect = text_->cursorRect(cursor);
  const int height = text_->viewport()->height();
  if (rect.top() >= 0 && rect.bottom() <= height) return;
  const bool was_scrolling = scrolling_;
  scrolling_ = true;
  // The word goes to the upper third, with what follows it in sight.
  QScrollBar* bar = text_->verticalScrollBar();
  bar->setValue(bar->value() + rect.top() - height / 3);
  scrolling_ = was_scrolling;
}

// Covers the words the selection touches, or else the word at the caret, then opens the editor
// over the first of them. Does nothing without a job or a word.
void TimedTextView::begin_edit() {
  _finish_loading();
  if (!job_id_) return;
  const QTextCursor cursor = text_->textCursor();
  int first = -1;
  int last = -1;
  if (cursor.hasSelection()) {
    for (const int index : shown_) {
      const auto [start, length] = spans_[static_cast<std::size_t>(index)];
      // A word counts when the selection covers at least one of its characters.
      if (start + length <= cursor.selectionStart() || start >= cursor.selectionEnd()) continue;
      if (first < 0) first = index;
      last = index;
    }
  } else {
    first = word_at_position(cursor.position());
    // A caret just after a word's last character still edits it: at the end of "Привет, мир",
    // position 11 finds nothing and 10 finds "мир".
    if (first < 0) first = word_at_position(cursor.position() - 1);
    last = first;
  }
  if (first < 0) return;
  edit_first_ = first;
  edit_last_ = last;
  QStringList texts;
  // Words with empty text are left out of the editor's text but stay in the range that is
  // replaced.
  for (int i = first; i <= last; ++i) {
    if (!timed_[static_cast<std::size_t>(i)].text.isEmpty()) texts << timed_[static_cast<std::size_t>(i)].text;
  }
  QTextCursor at(text_->document());
  at.setPosition(spans_[static_cast<std::size_t>(first)].first);
  const QRect rect = text_->cursorRect(at);
  editor_->setText(texts.join(QLatin1Char(' ')));
  editor_->selectAll();
  // At least 160 pixels wide, kept inside the viewport, and at the first word's line.
  const int width = std::max(160, editor_->fontMetrics().horizontalAdvance(editor_->text()) + 40);
  editor_->setGeometry(std::max(0, std::min(rect.left(), text_->viewport()->width() - width)), rect.top(),
                       std::min(width, text_->viewport()->width()), editor_->sizeHint().height());
  editor_->show();
  editor_->setFocus();
}

// Reached only by Enter in the editor. The new records come from replacement_words and lose their
// confidence.
void TimedTextView::commit_edit() {
  if (edit_first_ < 0) return;
  const int first = edit_first_;
  const int last = edit_last_;
  Json before = Json::array();
  for (int i = first; i <= last; ++i) before.push_back(words_[static_cast<std::size_t>(i)]);
  Json after = _checked(replacement_words(words_, first, last, editor_->text()));
  // first and last are copied because cancel_edit clears them. The push runs redo at once, which
  // splices and lays out the text.
  cancel_edit();
  // An unchanged text adds no undo step.
  if (after == before) return;
  std::vector<_EditWords::Run> runs;
  runs.push_back({first, std::move(before), std::move(after)});
  undo_stack_->push(new _EditWords(this, std::move(runs)));
}

void TimedTextView::cancel_edit() {
  const bool was_editing = edit_first_ >= 0;
  // The range is reset before hide(), so the FocusOut that hiding can send finds no open edit and
  // does not cancel again. Focus returns to the text only if an edit was open.
  edit_first_ = edit_last_ = -1;
  editor_->hide();
  if (was_editing) text_->setFocus();
}

// Called by both redo and undo; each call bumps revision_ and emits the changes and the whole new
// list.
void TimedTextView::_splice(const std::vector<Splice>& splices, int caret_word) {
  Json words = std::move(words_);
  std::vector<WordSplice> changes;
  for (const Splice& splice : splices) {
    changes.push_back({splice.first, static_cast<int>(splice.remove), *splice.insert});
  }
  apply_word_splices(words, changes);
  _show(std::move(words));
  // The caret stays on the corrected run.
  if (const int at = word_position(caret_word); at >= 0) {
    QTextCursor cursor(text_->document());
    cursor.setPosition(at);
    text_->setTextCursor(cursor);
  }
  ++revision_;
  emit words_spliced(changes, revision_);
  emit words_edited(words_, revision_);
}

// Replaces every run of words whose cores match the phrase, ignoring case, and pushes them all as
// one undo step. Returns the number of runs replaced, 0 when the phrase has no word or there is no
// job.
int TimedTextView::replace_all(const QString& find, const QString& replacement) {
  _finish_loading();
  const QStringList wanted = _word_cores(find);
  if (wanted.isEmpty() || !job_id_) return 0;
  const QStringList with =
      trim_unicode(replacement)
          .split(QRegularExpression(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption),
                 Qt::SkipEmptyParts);
  std::vector<_EditWords::Run> runs;
  const int count = static_cast<int>(timed_.size());
  // The same index picks a word in timed_ and its record in words_. The loop stops once fewer
  // words remain than the phrase has.
  for (int i = 0; i + static_cast<int>(wanted.size()) <= count;) {
    // The words with text from i on, as many as the phrase has.
    int matched = 0;
    int at = i;
    // Words with empty text between matching words are skipped and end up inside the run.
    for (; at < count && matched < wanted.size(); ++at) {
      const QString& text = timed_[static_cast<std::size_t>(at)].text;
      if (text.isEmpty()) continue;
      if (_word_core(text).compare(wanted[matched], Qt::CaseInsensitive) != 0) break;
      ++matched;
    }
    // A run must start on a word with text, so a match found from an empty word is found again
    // from the next index.
    if (matched < wanted.size() || timed_[static_cast<std::size_t>(i)].text.isEmpty()) {
      ++i;
      continue;
    }
    const int last = at - 1;
    // Punctuation around the run and the case of its first letter stay as they were.
    const QString& first_text = timed_[static_cast<std::size_t>(i)].text;
    const QString& last_text = timed_[static_cast<std::size_t>(last)].text;
    const QString core = _word_core(first_text);
    // Example: replacing "мир" with "дом" in "«Мир»," keeps "«" before, capitalises the first
    // letter and keeps "»," after, giving "«Дом»,".
    const qsizetype lead = first_text.indexOf(core);
    QString text = with.join(QLatin1Char(' '));
    if (!text.isEmpty() && !core.isEmpty() && core.front().isUpper()) text[0] = text[0].toUpper();
    const QString last_core = _word_core(last_text);
    text = first_text.left(lead) + text + last_text.mid(last_text.lastIndexOf(last_core) + last_core.size());
    Json before = Json::array();
    for (int k = i; k <= last; ++k) before.push_back(words_[static_cast<std::size_t>(k)]);
    Json after = _checked(replacement_words(words_, i, last, text));
    // A run that comes out the same, such as a word replaced by itself, is left out.
    if (after != before) runs.push_back({i, std::move(before), std::move(after)});
    // Runs never overlap: the search goes on after the run.
    i = last + 1;
  }
  if (runs.empty()) return 0;
  const int replaced = static_cast<int>(runs.size());
  undo_stack_->push(new _EditWords(this, std::move(runs)));
  return replaced;
}

// step > 0 goes to the next unsure word after the caret, else to the previous one, wrapping round
// at either end. Returns its index, or -1 when there is none.
int TimedTextView::step_low_confidence(int step) {
  _finish_loading();
  if (low_confidence_.empty()) return -1;
  const int caret = text_->textCursor().position();
  int found = -1;
  if (step > 0) {
    for (const int index : low_confidence_) {
      if (spans_[static_cast<std::size_t>(index)].first > caret) {
        found = index;
        break;
      }
    }
    if (found < 0) found = low_confidence_.front();
  } else {
    for (auto it = low_confidence_.rbegin(); it != low_confidence_.rend(); ++it) {
      const auto [start, length] = spans_[static_cast<std::size_t>(*it)];
      if (start + length < caret) {
        found = *it;
        break;
      }
    }
    if (found < 0) found = low_confidence_.back();
  }
  const auto [start, length] = spans_[static_cast<std::size_t>(found)];
  QTextCursor cursor(text_->document());
  // The anchor is set at the end and the cursor at the start, so the caret stands at the word's
  // start: F8 then looks past it and Shift+F8 before it.
  cursor.setPosition(start + length);
  cursor.setPosition(start, QTextCursor::KeepAnchor);
  text_->setTextCursor(cursor);
  text_->ensureCursorVisible();
  emit seek_requested(timed_[static_cast<std::size_t>(found)].start);
  return found;
}

// The text does not change, so no block is rehighlighted by the document; rehighlight redraws the
// new marks.
void TimedTextView::set_low_confidence_below(double threshold) {
  if (threshold == low_confidence_below_) return;
  low_confidence_below_ = threshold;
  if (!shown_text_.isEmpty()) {
    Json words = std::move(words_);
    _show(std::move(words));
    marks_->rehighlight();
  }
}

// Gives the speaker's 1-based place in speaker_labels_, as rename_requested carries it. A position
// on a heading, on a word, or between the words of a paragraph all find it.
std::optional<int> TimedTextView::speaker_number_at(int position) const {
  const QTextBlock block = text_->document()->findBlock(position);
  QString label = headings_.value(block.blockNumber());
  if (label.isEmpty()) {
    int index = word_at_position(position);
    // In a paragraph, off a word: the paragraph's first word tells the speaker.
    if (index < 0) index = word_at_position(block.position());
    if (index >= 0) label = timed_[static_cast<std::size_t>(index)].speaker;
  }
  const qsizetype number = speaker_labels_.indexOf(label);
  if (label.isEmpty() || number < 0) return std::nullopt;
  return static_cast<int>(number) + 1;
}

// The caller owns the returned menu.
QMenu* TimedTextView::create_context_menu(int position) {
  _finish_loading();
  auto* menu = new QMenu(this);
  const int word = word_at_position(position);
  // A right click on a word with no selection moves the caret there, so "Исправить…" edits that
  // word; a selection is kept and edited whole.
  if (word >= 0 && !text_->textCursor().hasSelection()) {
    QTextCursor cursor(text_->document());
    cursor.setPosition(position);
    text_->setTextCursor(cursor);
  }
  QAction* edit = menu->addAction(QStringLiteral("Исправить…"), this, &TimedTextView::begin_edit);
  edit->setShortcut(QKeySequence(Qt::Key_F2));
  edit->setEnabled(word >= 0 || text_->textCursor().hasSelection());
  if (const std::optional<int> number = speaker_number_at(position)) {
    menu->addAction(QStringLiteral("Переименовать спикера…"), this, [this, n = *number] { emit rename_requested(n); });
  }
  menu->addSeparator();
  // These actions follow the undo stack's state and text.
  QAction* undo = undo_stack_->createUndoAction(menu, QStringLiteral("Отменить"));
  undo->setShortcut(QKeySequence::Undo);
  QAction* redo = undo_stack_->createRedoAction(menu, QStringLiteral("Повторить"));
  redo->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
  menu->addAction(undo);
  menu->addAction(redo);
  menu->addSeparator();
  // Copies the whole plain text, headings included; _finish_loading above made it complete.
  menu->addAction(QStringLiteral("Копировать всё"), this,
                  [this] { QGuiApplication::clipboard()->setText(text_->toPlainText()); });
  return menu;
}

// Always passes on to QWidget::eventFilter except for the editor keys and a double click on a
// word, which it consumes.
bool TimedTextView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      commit_edit();
      return true;
    }
    if (key->key() == Qt::Key_Escape) {
      cancel_edit();
      return true;
    }
  }
  // Clicking elsewhere leaves the word as it was: only Enter saves.
  if (watched == editor_ && event->type() == QEvent::FocusOut && edit_first_ >= 0) {
    // Clicking elsewhere leaves the word as it was: only Enter saves.
    cancel_edit();
  }
  // Consumed, so the browser selects nothing, and begin_edit, with no selection, edits the word
  // under the caret.
  if (watched == text_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const int word = _word_under(mouse->position().toPoint());
    if (word >= 0) {
      QTextCursor cursor(text_->document());
      cursor.setPosition(spans_[static_cast<std::size_t>(word)].first);
      text_->setTextCursor(cursor);
      begin_edit();
      return true;
    }
  }
  // Not consumed: the browser still handles the release.
  if (watched == text_->viewport() && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && !text_->textCursor().hasSelection()) {
      const int word = _word_under(mouse->position().toPoint());
      if (word >= 0) emit seek_requested(timed_[static_cast<std::size_t>(word)].start);
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace glasopis
