#include "ui/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

namespace glasopis {

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}

void QtDialogs::critical(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}

bool QtDialogs::question(QWidget* parent, const QString& title, const QString& text) {
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

std::optional<bool> QtDialogs::confirm_with_option(QWidget* parent, const QString& title, const QString& text,
                                                   const QString& action, const QString& option, const QString&,
                                                   bool checked) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
  QPushButton* remove = box.addButton(action, QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  auto* check = new QCheckBox(option, &box);
  check->setChecked(checked);
  box.setCheckBox(check);
  box.exec();
  if (box.clickedButton() != remove) return std::nullopt;
  return check->isChecked();
}

QStringList QtDialogs::open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                       const QString& filter) {
  return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString QtDialogs::existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
  return QFileDialog::getExistingDirectory(parent, caption, dir);
}

QString QtDialogs::save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                                  QString* selected_filter) {
  QFileDialog dialog(parent, caption, dir, filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // The suffix follows the filter, so the name the dialog checks for an existing file is the one
  // that gets written.
  const auto follow = [&dialog](const QString& chosen_filter) {
    static const QRegularExpression pattern(QStringLiteral(R"(\*\.([A-Za-z0-9]+))"));
    dialog.setDefaultSuffix(pattern.match(chosen_filter).captured(1));
  };
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, follow);
  // Qt's own dialog tells of a filter only when it is picked with the mouse or keys.
  if (auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
    QObject::connect(types, &QComboBox::currentTextChanged, &dialog, follow);
  }
  follow(dialog.selectedNameFilter());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  if (selected_filter) *selected_filter = dialog.selectedNameFilter();
  return dialog.selectedFiles().constFirst();
}

std::optional<QString> QtDialogs::edit_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& text) {
  QDialog dialog(parent);
  dialog.setWindowTitle(title);
  dialog.resize(720, 560);
  auto* layout = new QVBoxLayout(&dialog);
  if (!label.isEmpty()) {
    auto* caption = new QLabel(label, &dialog);
    caption->setWordWrap(true);
    layout->addWidget(caption);
  }
  auto* editor = new QTextEdit(&dialog);
  editor->setAcceptRichText(false);
  editor->setPlainText(text);
  layout->addWidget(editor, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return editor->toPlainText();
}

std::optional<QString> QtDialogs::edit_line(QWidget* parent, const QString& title, const QString& label,
                                            const QString& text) {
  QDialog dialog(parent);
  dialog.setWindowTitle(title);
  auto* layout = new QVBoxLayout(&dialog);
  if (!label.isEmpty()) {
    auto* caption = new QLabel(label, &dialog);
    caption->setWordWrap(true);
    layout->addWidget(caption);
  }
  auto* editor = new QLineEdit(text, &dialog);
  editor->selectAll();
  // Room for a person's full name; the height is what the line and the buttons need.
  editor->setMinimumWidth(editor->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 40);
  layout->addWidget(editor);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return editor->text();
}

void QtDialogs::announce(QWidget* parent, bool warning, const QString& title, const QString& text) {
  QPointer<QMessageBox>& box = open_announcements_[title];
  if (box && box->isVisible()) {
    box->setText(box->text() + QStringLiteral("\n\n") + text);
    return;
  }
  // A modal box would hold the refresh timer inside its own event loop: the window behind it
  // would stop following the jobs until the box is closed.
  box =
      new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

QString file_saved_text(const QString& path) {
  return QStringLiteral("Файл сохранен: %1").arg(QDir::toNativeSeparators(path));
}

void QtDialogs::file_saved(QWidget* parent, const QString& title, const QString& path) {
  QMessageBox box(QMessageBox::Information, title, file_saved_text(path), QMessageBox::Ok, parent);
  QPushButton* open_folder = box.addButton(QStringLiteral("Открыть папку"), QMessageBox::ActionRole);
  box.exec();
  if (box.clickedButton() == open_folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
  }
}

}  // namespace glasopis
