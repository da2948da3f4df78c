#pragma once
// Dialogs that answer from a script and record what the window asked, so widget tests never
// block on a modal loop.
#include <QStringList>
#include <deque>
#include <optional>

#include "ui/dialogs.h"

namespace glasopis::testing {

class RecordingDialogs : public Dialogs {
 public:
  struct Box {
    QString kind;  // "information", "warning", "critical", "question", "saved"
    QString title;
    QString text;
    bool announcement = false;           // shown without waiting for the user
    QString action;                      // a confirmation's button ("Удалить")
    std::optional<bool> option_checked;  // its check box as it was offered
  };
  std::vector<Box> boxes;
  std::deque<bool> question_answers;  // default: No
  // A confirmation: nothing cancels (the default), a value confirms with the check box in that state.
  std::deque<std::optional<bool>> confirm_answers;
  QStringList confirm_options;                 // each confirmation's check box label
  std::deque<QStringList> open_files_answers;  // default: cancelled
  std::deque<QString> directory_answers;
  std::deque<std::pair<QString, QString>> save_answers;  // path, selected filter
  std::deque<std::optional<QString>> edit_answers;
  QStringList filters_seen;
  QStringList dirs_seen;  // the folder (or proposed path) each file dialog was opened with

  void information(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({QStringLiteral("information"), title, text});
  }
  void warning(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({QStringLiteral("warning"), title, text});
  }
  void critical(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({QStringLiteral("critical"), title, text});
  }
  bool question(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({QStringLiteral("question"), title, text});
    return _pop(question_answers, false);
  }
  std::optional<bool> confirm_with_option(QWidget*, const QString& title, const QString& text, const QString& action,
                                          const QString& option, const QString&, bool checked) override {
    Box box{QStringLiteral("confirm"), title, text};
    box.action = action;
    box.option_checked = checked;
    boxes.push_back(box);
    confirm_options << option;
    return _pop(confirm_answers, std::optional<bool>());
  }
  QStringList open_file_names(QWidget*, const QString&, const QString& dir, const QString& filter) override {
    filters_seen << filter;
    dirs_seen << dir;
    return _pop(open_files_answers, QStringList());
  }
  QString existing_directory(QWidget*, const QString&, const QString& dir) override {
    dirs_seen << dir;
    return _pop(directory_answers, QString());
  }
  QString save_file_name(QWidget*, const QString&, const QString& dir, const QString& filter,
                         QString* selected_filter) override {
    filters_seen << filter;
    dirs_seen << dir;
    auto answer = _pop(save_answers, std::pair<QString, QString>());
    if (selected_filter) *selected_filter = answer.second;
    return answer.first;
  }
  std::optional<QString> edit_text(QWidget*, const QString&, const QString&, const QString&) override {
    return _pop(edit_answers, std::optional<QString>());
  }
  // Answered from the same queue as edit_text; the titles tell which kind of editor was opened.
  std::optional<QString> edit_line(QWidget*, const QString& title, const QString&, const QString&) override {
    line_editors << title;
    return _pop(edit_answers, std::optional<QString>());
  }
  QStringList line_editors;

  void announce(QWidget*, bool warning, const QString& title, const QString& text) override {
    boxes.push_back({warning ? QStringLiteral("warning") : QStringLiteral("information"), title, text, true});
  }

  void file_saved(QWidget*, const QString& title, const QString& path) override {
    boxes.push_back({QStringLiteral("saved"), title, file_saved_text(path)});
  }

  int count(const QString& kind) const {
    int n = 0;
    for (const Box& b : boxes) n += b.kind == kind;
    return n;
  }

 private:
  // GCC 12 warns spuriously about copying an optional<QString> out of a deque.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  template <typename T>
  static T _pop(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T value = queue.front();
    queue.pop_front();
    return value;
  }
#pragma GCC diagnostic pop
};

}  // namespace glasopis::testing
