/*
 * Exercises the main window through its public accessors and real Qt events. A fixture builds a
 * TranscriberWindow over a temporary root, with recording dialogs and an in-memory credential
 * store. The tests then check the shell geometry, navigation, drag-and-drop intake, and how
 * exceptions thrown from handlers become warning boxes. Drag and drop goes through
 * QCoreApplication::sendEvent, so the window's own handlers run synchronously before the test
 * reads the result. The startup tests build the window directly, to show that a malformed settings
 * file throws and that unusable values give one announced warning.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>

#include "support/recording_dialogs.h"
#include "support/temp_root.h"
#include "ui/new_transcription_page.h"
#include "ui/transcriber_window.h"

using namespace glasopis;
using glasopis::testing::RecordingDialogs;
using glasopis::testing::TempDir;

namespace {

// Each test gets a fresh temp directory and a fresh window, so no page, selection or settings
// state carries over between tests.
class Window : public ::testing::Test {
 protected:
  TempDir tmp;
  // The same RecordingDialogs object is handed to the window, so the test can read every box the
  // window showed.
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  std::unique_ptr<TranscriberWindow> window;
  // The window's root is a path inside tmp, so everything it creates is removed with the temp
  // directory.
  void SetUp() override {
    window = std::make_unique<TranscriberWindow>(dialogs, tmp.file(QStringLiteral("root")),
                                                 std::make_shared<MemoryCredentialStore>());
  }

  // Acceptance is cleared before sending, so a true result can only come from the window's
  // drag-enter handler accepting the event.
  bool drag_accepted(QMimeData* data) {
    QDragEnterEvent event(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    event.setAccepted(false);
    QCoreApplication::sendEvent(window.get(), &event);
    return event.isAccepted();
  }
  // The drop's effect is read from the window's pages and selection afterwards, not from the
  // event.
  void drop(QMimeData* data) {
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &event);
  }
};

}  // namespace

TEST_F(Window, ShellSizesTitleAndTimer) {
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Гласопис"));
  EXPECT_EQ(window->minimumSize(), QSize(760, 520));
  EXPECT_EQ(window->size(), QSize(980, 720));
  // Resizing below the minimum is clamped to 760x520, not to the requested 300x200.
  window->resize(300, 200);
  EXPECT_EQ(window->size(), QSize(760, 520));
  EXPECT_EQ(window->pages()->count(), 4);
  EXPECT_EQ(window->refresh_timer()->interval(), 1800);
  EXPECT_TRUE(window->refresh_timer()->isActive());
  EXPECT_TRUE(window->acceptDrops());
  ASSERT_EQ(window->nav_buttons().size(), 4);
  EXPECT_EQ(window->nav_buttons()[0]->text(), QStringLiteral("Новая транскрибация"));
  EXPECT_EQ(window->nav_buttons()[3]->text(), QStringLiteral("Настройки"));
  // Construction creates the data directory but writes no settings.json when none existed.
  EXPECT_TRUE(QFileInfo(tmp.file(QStringLiteral("root/data"))).isDir());
  EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("root/data/settings.json"))));
}

TEST_F(Window, NavigationKeepsExactlyOneButtonChecked) {
  const auto& buttons = window->nav_buttons();
  // The repeated 1 checks that clicking the current button again leaves it checked, and the run
  // ends back on page 0.
  for (int index : {2, 3, 1, 1, 0}) {
    buttons[index]->click();
    EXPECT_EQ(window->pages()->currentIndex(), index);
    for (int i = 0; i < buttons.size(); ++i) EXPECT_EQ(buttons[i]->isChecked(), i == index) << index << " " << i;
  }
}

TEST_F(Window, DropAddsLocalFilesAndShowsTheFirstPage) {
  // The test starts away from page 0 so it can see a drop switch pages.
  window->show_page(3);
  QMimeData web_only;
  web_only.setUrls({QUrl(QStringLiteral("https://example.org/video.mp4"))});
  // A drop holding only non-local URLs changes neither the page nor the selection.
  drop(&web_only);
  EXPECT_EQ(window->pages()->currentIndex(), 3);
  EXPECT_TRUE(window->new_transcription_page()->selected_paths().isEmpty());

  QMimeData data;
  const QString a = tmp.file(QStringLiteral("a.mp3"));
  const QString b = tmp.file(QStringLiteral("b c.mp4"));
  glasopis::testing::write_bytes(a, "mp3");
  glasopis::testing::write_bytes(b, "mp4");
  // The web URL in the middle is skipped and the local files keep their order; the space in "b
  // c.mp4" checks the conversion from URL to path.
  data.setUrls({QUrl::fromLocalFile(a), QUrl(QStringLiteral("https://example.org/x.mp3")), QUrl::fromLocalFile(b)});
  EXPECT_TRUE(drag_accepted(&data));
  drop(&data);
  EXPECT_EQ(window->pages()->currentIndex(), 0);
  EXPECT_EQ(window->new_transcription_page()->selected_paths(), QStringList({a, b}));
  // The same files dropped again are listed once.
  drop(&data);
  EXPECT_EQ(window->new_transcription_page()->selected_paths().size(), 2);
}

TEST_F(Window, DragWithoutUrlsIsRefused) {
  QMimeData text;
  text.setText(QStringLiteral("just text"));
  EXPECT_FALSE(drag_accepted(&text));
}

TEST_F(Window, FailingUserHandlerShowsWarningAndWindowGoesOn) {
  // The exception is caught inside run_user_handler and its message becomes the text of one
  // warning box.
  window->context().run_user_handler([] { throw std::runtime_error("сломалось"); });
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("warning"));
  EXPECT_EQ(dialogs->boxes[0].text, QStringLiteral("сломалось"));
  // An exception from a timer handler is swallowed without a box, so the count stays at one.
  AppContext::run_timer_handler([] { throw std::runtime_error("tick"); });
  EXPECT_EQ(dialogs->boxes.size(), 1u);
}

// A settings file that is not valid JSON makes the constructor throw SettingsError instead of
// starting the window.
TEST(WindowStartup, UnreadableSettingsFailConstruction) {
  TempDir tmp;
  glasopis::testing::write_bytes(tmp.file(QStringLiteral("root/data/settings.json")), "{broken");
  auto dialogs = std::make_shared<RecordingDialogs>();
  EXPECT_THROW(TranscriberWindow(dialogs, tmp.file(QStringLiteral("root")), std::make_shared<MemoryCredentialStore>()),
               SettingsError);
}

TEST(WindowStartup, SettingsThatCouldNotBeUsedAreAnnouncedOnce) {
  TempDir tmp;
  glasopis::testing::write_bytes(tmp.file(QStringLiteral("root/data/settings.json")),
                                 R"({"cloudJobsAtOnce": 99999999999, "appearance": ["dark"]})");
  auto dialogs = std::make_shared<RecordingDialogs>();
  TranscriberWindow window(dialogs, tmp.file(QStringLiteral("root")), std::make_shared<MemoryCredentialStore>());
  // The announcement arrives only once events are processed, and five passes show it is shown a
  // single time.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(dialogs->boxes.size(), 1u);
  EXPECT_EQ(dialogs->boxes[0].kind, QStringLiteral("warning"));
  EXPECT_TRUE(dialogs->boxes[0].announcement);
  const QString text = dialogs->boxes[0].text;
  EXPECT_TRUE(text.contains(QStringLiteral("Настройка appearance: "))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Настройка cloudJobsAtOnce: "))) << text.toStdString();
  // The rejected value 99999999999 leaves the cloud job limit at 3.
  EXPECT_EQ(window.context().settings->cloud_jobs_limit(), 3);
}
