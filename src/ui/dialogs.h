#pragma once
// Every message box and file dialog of the window goes through this interface, so tests can
// answer them instead of blocking on a modal loop.
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace glasopis {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
  // Yes or No; anything but Yes counts as No.
  virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
  // Asks before an action that is hard to undo (a deletion, a retry over corrections), with the
  // buttons `action` ("Удалить") and "Отмена" — the default, so that Enter does nothing — and the
  // check box `option` offered as `checked`. Nothing when cancelled, otherwise the state the user
  // left the check box in. `option_key` names the check box for those who remember it.
  virtual std::optional<bool> confirm_with_option(QWidget* parent, const QString& title, const QString& text,
                                                  const QString& action, const QString& option,
                                                  const QString& option_key, bool checked) = 0;
  virtual QStringList open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                      const QString& filter) = 0;
  virtual QString existing_directory(QWidget* parent, const QString& caption, const QString& dir) = 0;
  // The chosen path (empty when cancelled) and the chosen filter.
  virtual QString save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                                 QString* selected_filter) = 0;
  // A modal multi-line text editor; nothing when cancelled.
  virtual std::optional<QString> edit_text(QWidget* parent, const QString& title, const QString& label,
                                           const QString& text) = 0;
  // A small modal box with one line to edit (a name); nothing when cancelled.
  virtual std::optional<QString> edit_line(QWidget* parent, const QString& title, const QString& label,
                                           const QString& text) = 0;
  // A box that returns at once and stays until the user closes it, for news the window announces
  // on its own; `warning` picks the warning icon. Refreshes go on while it is open.
  virtual void announce(QWidget* parent, bool warning, const QString& title, const QString& text) = 0;
  // Tells where a file was written ("Файл сохранен: PATH"), with a button that opens its folder.
  virtual void file_saved(QWidget* parent, const QString& title, const QString& path) = 0;
};

// "Файл сохранен: PATH", the path as the system writes it.
QString file_saved_text(const QString& path);

// The real dialogs of Qt.
class QtDialogs : public Dialogs {
 public:
  void information(QWidget* parent, const QString& title, const QString& text) override;
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void critical(QWidget* parent, const QString& title, const QString& text) override;
  bool question(QWidget* parent, const QString& title, const QString& text) override;
  std::optional<bool> confirm_with_option(QWidget* parent, const QString& title, const QString& text,
                                          const QString& action, const QString& option, const QString& option_key,
                                          bool checked) override;
  QStringList open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                              const QString& filter) override;
  QString existing_directory(QWidget* parent, const QString& caption, const QString& dir) override;
  // Qt's own dialog: a name typed without an extension gets the chosen filter's, and the dialog
  // itself asks before it names a file that exists.
  QString save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                         QString* selected_filter) override;
  std::optional<QString> edit_text(QWidget* parent, const QString& title, const QString& label,
                                   const QString& text) override;
  std::optional<QString> edit_line(QWidget* parent, const QString& title, const QString& label,
                                   const QString& text) override;
  // A second announcement under a title whose box is still open is added to that box, so a
  // window left alone collects one box per title rather than a pile of them.
  void announce(QWidget* parent, bool warning, const QString& title, const QString& text) override;
  void file_saved(QWidget* parent, const QString& title, const QString& path) override;

 private:
  QHash<QString, QPointer<QMessageBox>> open_announcements_;
};

}  // namespace glasopis
