// Every text the window shows is Russian: its pages with a finished job, its menus, and the
// dialogs Qt draws for it (through Qt's own Russian translations). Latin letters are allowed
// only in names of products, models and file formats.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QTreeView>

#include "core/display_format.h"
#include "support/history_window_fixture.h"
#include "ui/action_row.h"
#include "ui/new_transcription_page.h"
#include "ui/qt_translations.h"
#include "ui/recording_panel.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

// Names that stay as they are in Russian text: services, programs, models and their parts,
// file formats, units of the hardware.
const QStringList kAllowed = {
    // services and programs
    "Deepgram",
    "Whisper",
    "Local",
    "Groq",
    "OpenAI",
    "Ollama",
    "Codex",
    "CLI",
    "API",
    "AI",
    "Hugging",
    "Face",
    "FFmpeg",
    "whisper.cpp",
    "faster",
    "vLLM",
    "Sonix",
    "AssemblyAI",
    "ElevenLabs",
    "Scribe",
    "Gladia",
    "Speechmatics",
    "Gemma",
    "Qwen",
    "GPU",
    "CPU",
    "CUDA",
    "NVIDIA",
    "Auto",
    "FAQ",
    "Word",
    // models and their settings
    "nova",
    "large",
    "v3",
    "turbo",
    "whisper",
    "gemma3",
    "qwen3",
    "llama",
    "versatile",
    "gpt",
    "4o",
    "mini",
    "int8",
    "float32",
    "float16",
    "auto",
    "12b",
    "14b",
    "70b",
    "b",
    "scribe_v1",
    "scribe_v2",
    "enhanced",
    "standard",
    // file formats
    "txt",
    "md",
    "srt",
    "vtt",
    "docx",
    "json",
    "pdf",
    "mp3",
    "mp4",
    "wav",
    "m4a",
    "aac",
    "aiff",
    "flac",
    "ogg",
    "opus",
    "webm",
    "mkv",
    "mov",
    "avi",
    "wma",
    "Markdown",
    "SubRip",
    "WebVTT",
    // keys as the keyboard names them
    "Ctrl",
    "Shift",
    "Return",
    "Enter",
    "Tab",
    "PgDown",
    "PgUp",
    "Del",
    "Esc",
    "F3",
    "F5",
    // Qt's Russian translation keeps it, as Russian programs write it
    "OK",
    // a Windows drive
    "D",
    // the address placeholder of a Whisper server
    "http",
    "gpu",
    "box",
    "v1",
};

// The Latin words of `text` that are not allowed names; links, paths and file patterns aside,
// and the languages, which the job's line names as "Russian / русский", both ways.
QStringList english_words(QString text) {
  for (const WhisperLanguage& language : WHISPER_LANGUAGE_NAMES) {
    if (text.contains(language.name)) text.remove(language.name.toString());
  }
  static const QRegularExpression skipped(
      QStringLiteral(R"((Ctrl|Shift|Alt)\+\S+|https?://\S+|\*\.\w+|\S*[/\\]\S*|\S+@\S+)"));
  text.remove(skipped);
  static const QRegularExpression word(QStringLiteral(R"([A-Za-z][A-Za-z0-9.\-]*[A-Za-z0-9]|[A-Za-z])"));
  QStringList found;
  for (auto it = word.globalMatch(text); it.hasNext();) {
    const QString match = it.next().captured();
    bool allowed = kAllowed.contains(match, Qt::CaseInsensitive);
    for (const QString& part : match.split(QRegularExpression(QStringLiteral("[.\\-]")), Qt::SkipEmptyParts)) {
      if (!allowed && !kAllowed.contains(part, Qt::CaseInsensitive) && !part.front().isDigit()) {
        found << match;
        break;
      }
    }
  }
  return found;
}

QString plain(const QString& text) {
  return Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
}

// Every text a user can read on `root` and its visible children, tooltips included.
// `skipped` (and what lies in it, such as a combo box's popup) shows names the system gives, such
// as the sound inputs', not the program's words.
QStringList texts_of(QWidget* root, const QWidget* skipped = nullptr) {
  QStringList texts{root->windowTitle(), root->toolTip()};
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(root)) continue;
    if (skipped && (widget == skipped || skipped->isAncestorOf(widget))) continue;
    texts << widget->toolTip() << widget->accessibleName();
    if (auto* label = qobject_cast<QLabel*>(widget)) texts << plain(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts << button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) texts << edit->placeholderText();
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    }
    if (auto* list = qobject_cast<QListWidget*>(widget)) {
      for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text() << list->item(i)->toolTip();
    }
    if (auto* table = qobject_cast<QTableWidget*>(widget)) {
      for (int column = 0; column < table->columnCount(); ++column) {
        if (table->horizontalHeaderItem(column)) texts << table->horizontalHeaderItem(column)->text();
        for (int row = 0; row < table->rowCount(); ++row) {
          if (table->item(row, column))
            texts << table->item(row, column)->text() << table->item(row, column)->toolTip();
        }
      }
    }
    if (auto* view = qobject_cast<QAbstractItemView*>(widget);
        view && !qobject_cast<QListWidget*>(widget) && !qobject_cast<QTableWidget*>(widget) && view->model()) {
      for (int row = 0; row < std::min(view->model()->rowCount(view->rootIndex()), 50); ++row) {
        texts << view->model()->index(row, 0, view->rootIndex()).data().toString();
      }
      if (auto* tree = qobject_cast<QTreeView*>(view)) {
        for (int column = 0; column < tree->model()->columnCount(); ++column) {
          texts << tree->model()->headerData(column, Qt::Horizontal).toString();
        }
      }
    }
  }
  return texts;
}

QStringList texts_of(QMenu* menu) {
  QStringList texts{menu->title()};
  emit menu->aboutToShow();
  for (QAction* action : menu->actions()) {
    texts << action->text() << action->toolTip();
    if (action->menu()) texts << texts_of(action->menu());
  }
  return texts;
}

class WindowWords : public HistoryWindowTest {
 protected:
  void SetUp() override {
    static const bool installed = install_qt_translations(*qApp, QCoreApplication::applicationDirPath());
    ASSERT_TRUE(installed) << "Qt's Russian translations (qt6-translations-l10n) are missing";
    save_settings();
    open_window();
    const LocalJob job = store().create_job(QStringLiteral("/media/лекция.mp4"), QStringLiteral("deepgram"));
    store().update_job(job.id, {{QStringLiteral("status"), QStringLiteral("done")},
                                {QStringLiteral("transcript"), QStringLiteral("Текст лекции.")},
                                {QStringLiteral("language"), QStringLiteral("ru")},
                                {QStringLiteral("language_probability"), 0.98},
                                {QStringLiteral("transcription_seconds"), 65.0},
                                {QStringLiteral("summary"), QStringLiteral("# Саммари\n\nКратко.")}});
    const LocalJob running = store().create_job(QStringLiteral("/media/идет.mp4"), QStringLiteral("deepgram"));
    store().update_job(running.id, {{QStringLiteral("status"), QStringLiteral("transcribing")},
                                    {QStringLiteral("message"), QStringLiteral("Отправляю аудио в Deepgram: 45%")}});
    window->show();
    window->resize(980, 720);
    tick();
  }

  // Each text with the English words found in it, for the failure message.
  void expect_russian(const QString& where, const QStringList& texts) {
    QStringList bad;
    for (const QString& text : texts) {
      const QStringList words = english_words(text);
      if (!words.isEmpty()) bad << QStringLiteral("«%1»: %2").arg(text.left(80), words.join(QStringLiteral(", ")));
    }
    bad.removeDuplicates();
    EXPECT_TRUE(bad.isEmpty()) << where.toStdString() << ":\n" << bad.join(QLatin1Char('\n')).toStdString();
  }
};

}  // namespace

TEST(EnglishWords, TheCheckFindsWhatItShould) {
  struct Case {
    const char* text;
    QStringList found;
  };
  const Case cases[] = {
      {"Ключ Deepgram API", {}},
      {"Deepgram API key", {"key"}},
      {"Модель: whisper-large-v3-turbo, файл lecture.srt", {"lecture.srt"}},
      {"Медиафайлы (*.mp3 *.wav)", {}},
      {"Cancel", {"Cancel"}},
      {"Files of type:", {"Files", "of", "type"}},
      {"Данные: /home/user/Glasopis", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(english_words(QString::fromUtf8(c.text)), c.found) << c.text;
}

TEST_F(WindowWords, EveryPageAndMenuSpeaksRussian) {
  for (int page = 0; page < window->pages()->count(); ++page) {
    window->show_page(page);
    tick();
    expect_russian(QStringLiteral("page %1").arg(page),
                   texts_of(window.get(), new_page()->recording_panel()->input_choice()));
  }
  window->show_page(1);
  window->resize(760, 520);
  tick();
  expect_russian(QStringLiteral("«Ещё»"), texts_of(view()->action_row()->more_menu()));
  expect_russian(QStringLiteral("retry"), texts_of(view()->retry_menu()));
  auto* text = qobject_cast<QTextBrowser*>(view()->result_tabs()->currentWidget());
  expect_russian(QStringLiteral("text menu"),
                 texts_of(std::unique_ptr<QMenu>(view()->create_text_context_menu(text, {2, 2})).get()));
  expect_russian(QStringLiteral("field menu"),
                 texts_of(std::unique_ptr<QMenu>(history()->search_input()->createStandardContextMenu()).get()));
  for (int row = 0; row < history()->jobs_list()->count(); ++row) {
    std::unique_ptr<QMenu> menu(history()->create_job_context_menu(history()->jobs_list()->item(row)));
    if (menu) expect_russian(QStringLiteral("job menu"), texts_of(menu.get()));
  }
}

TEST_F(WindowWords, QtsOwnDialogsSpeakRussian) {
  // The file dialog as Qt draws it where the desktop offers none of its own.
  // In an empty folder: the names of the user's files are theirs, not the program's.
  const QString empty = tmp.file(QStringLiteral("пусто"));
  QDir().mkpath(empty);
  QFileDialog files(window.get(), QStringLiteral("Выбрать файлы"), empty,
                    QStringLiteral("Текст (*.txt);;Все файлы (*)"));
  files.setOption(QFileDialog::DontUseNativeDialog);
  files.setFileMode(QFileDialog::ExistingFiles);
  files.show();
  QCoreApplication::processEvents();
  // The folders the dialog lists by name (the home folder is named after the user).
  const auto dialog_texts = [&] {
    QStringList texts = texts_of(&files);
    texts.removeAll(QDir::home().dirName());
    return texts;
  };
  expect_russian(QStringLiteral("open dialog"), dialog_texts());
  files.setAcceptMode(QFileDialog::AcceptSave);
  QCoreApplication::processEvents();
  expect_russian(QStringLiteral("save dialog"), dialog_texts());
  files.hide();

  QMessageBox question(QMessageBox::Question, QStringLiteral("Гласопис"), QStringLiteral("Удалить?"),
                       QMessageBox::Yes | QMessageBox::No, window.get());
  expect_russian(QStringLiteral("question"), texts_of(&question));
  QDialogButtonBox save(QDialogButtonBox::Save | QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
  expect_russian(QStringLiteral("buttons"), texts_of(&save));
}
