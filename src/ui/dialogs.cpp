#include "ui/dialogs.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QUrl>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QTextEdit>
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

QStringList QtDialogs::open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                       const QString& filter) {
  return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString QtDialogs::existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
  return QFileDialog::getExistingDirectory(parent, caption, dir);
}

QString QtDialogs::save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                  const QString& filter, QString* selected_filter) {
  return QFileDialog::getSaveFileName(parent, caption, dir, filter, selected_filter);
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


void QtDialogs::announce(QWidget* parent, bool warning, const QString& title, const QString& text) {
  QPointer<QMessageBox>& box = open_announcements_[title];
  if (box && box->isVisible()) {
    box->setText(box->text() + QStringLiteral("\n\n") + text);
    return;
  }
  // A modal box would hold the refresh timer inside its own event loop: the window behind it
  // would stop following the jobs until the box is closed.
  box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, title, text, QMessageBox::Ok,
                        parent);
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
