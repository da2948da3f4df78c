#pragma once
// What the window remembers between starts: its geometry, the splitters, the page and result tab
// last open, and the folder each file dialog was last left in. It lives in
// data/window-state.json beside the settings, never in the settings file: it is the window's
// memory, not a choice the user made.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <memory>

#include "ui/dialogs.h"

namespace glasopis {

class LocalSettings;

struct WindowState {
  QByteArray geometry;                  // QWidget::saveGeometry()
  QMap<QString, QList<int>> splitters;  // name → sizes
  int page = 0;
  QString result_tab;              // the result kind's key
  QMap<QString, QString> folders;  // file dialog's caption → last folder
  QMap<QString, bool> choices;     // a question's check box → how the user left it

  bool operator==(const WindowState&) const = default;
};

// data/window-state.json: the folder of the settings file.
QString window_state_path(const LocalSettings& settings);

// The state stored at `path`. A missing, unreadable or damaged file, and any value of the wrong
// kind, gives the defaults for what it lacks: a bad file must never keep the window from opening.
WindowState load_window_state(const QString& path);
// Replaces the file whole (the old one stays when the write fails). Throws FileWriteError.
void save_window_state(const QString& path, const WindowState& state);

// The dialogs of the window that open in the folder their caption was last left in (when it
// still exists) and remember the folder the user chose, and the check boxes of questions as the
// user left them; everything else goes straight through.
class FolderMemoryDialogs : public Dialogs {
 public:
  FolderMemoryDialogs(std::shared_ptr<Dialogs> inner, QMap<QString, QString>* folders,
                      QMap<QString, bool>* choices = nullptr)
      : inner_(std::move(inner)), folders_(folders), choices_(choices) {}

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
  QString save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                         QString* selected_filter) override;
  std::optional<QString> edit_text(QWidget* parent, const QString& title, const QString& label,
                                   const QString& text) override;
  std::optional<QString> edit_line(QWidget* parent, const QString& title, const QString& label,
                                   const QString& text) override;
  void announce(QWidget* parent, bool warning, const QString& title, const QString& text) override;
  void file_saved(QWidget* parent, const QString& title, const QString& path) override;

 private:
  // `dir` with its folder replaced by the remembered one; a file name at its end stays.
  QString _start_in(const QString& caption, const QString& dir, bool names_file) const;

  std::shared_ptr<Dialogs> inner_;
  QMap<QString, QString>* folders_;
  QMap<QString, bool>* choices_;
};

}  // namespace glasopis
