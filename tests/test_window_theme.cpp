// The two looks of the window: every text readable on what it is drawn on, the system's colour
// scheme followed unless the user chose, and a choice on the settings page taking effect at once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QStackedWidget>

#include "support/history_window_fixture.h"
#include "ui/history_row.h"
#include "ui/settings_page.h"
#include "ui/style.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

QPalette palette_of(const QColor& window, const QColor& text) {
  QPalette palette;
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  return palette;
}

// The colour the page is painted in, as a user sees it.
QColor page_background(TranscriberWindow& window) {
  // A corner of the page's margin, where nothing but the page is drawn.
  return window.grab().toImage().pixelColor(window.pages()->mapTo(&window, QPoint(6, 6)));
}

}  // namespace

TEST(Theme, EveryTextKeepsItsContrastInBothLooks) {
  struct Pair {
    const char* what;
    QColor ThemeColors::*text;
    QColor ThemeColors::*background;
  };
  const Pair pairs[] = {
      {"text on page", &ThemeColors::text, &ThemeColors::window},
      {"text on card", &ThemeColors::text, &ThemeColors::surface},
      {"hint on page", &ThemeColors::muted, &ThemeColors::window},
      {"hint on card", &ThemeColors::muted, &ThemeColors::surface},
      {"button text", &ThemeColors::text, &ThemeColors::button},
      {"button text, hovered", &ThemeColors::text, &ThemeColors::button_hover},
      {"disabled button", &ThemeColors::disabled_text, &ThemeColors::button},
      {"primary button", &ThemeColors::on_accent, &ThemeColors::accent},
      {"primary button, hovered", &ThemeColors::on_accent, &ThemeColors::accent_hover},
      {"chosen provider", &ThemeColors::text, &ThemeColors::chosen},
      {"provider not set up", &ThemeColors::idle_text, &ThemeColors::idle},
      {"sidebar", &ThemeColors::sidebar_text, &ThemeColors::sidebar},
      {"sidebar, hovered", &ThemeColors::sidebar_text, &ThemeColors::sidebar_hover},
      {"sidebar hints", &ThemeColors::sidebar_muted, &ThemeColors::sidebar},
      {"found words", &ThemeColors::text, &ThemeColors::highlight},
  };
  for (const auto& [name, theme] : {std::pair{"light", light_theme()}, std::pair{"dark", dark_theme()}}) {
    for (const Pair& pair : pairs) {
      EXPECT_GE(contrast_ratio(theme.*pair.text, theme.*pair.background), 4.5) << name << ": " << pair.what;
    }
    // A status mark is no text: 3:1 tells it from the row behind it.
    for (const StatusMark mark : {StatusMark::queued, StatusMark::running, StatusMark::done, StatusMark::warning,
                                  StatusMark::stopped, StatusMark::failed}) {
      EXPECT_GE(contrast_ratio(status_mark_color(mark, theme), theme.surface), 3.0)
          << name << ": mark " << static_cast<int>(mark);
    }
  }
  EXPECT_GE(contrast_ratio(found_mark_text(), found_mark_background()), 4.5);
  // The measure itself: black on white is the top of the scale, a colour on itself the bottom.
  EXPECT_NEAR(contrast_ratio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(QColor(0x777777), QColor(0x777777)), 1.0, 1e-9);
}

TEST(Theme, TheSettingOrElseTheSystemPicksTheLook) {
  const QPalette dark_system = palette_of(QColor(0x202020), QColor(0xeeeeee));
  const QPalette light_system = palette_of(QColor(0xf0f0f0), QColor(0x101010));
  struct Case {
    const char* appearance;
    const QPalette* system;
    bool dark;
  };
  const Case cases[] = {
      {"system", &dark_system, true}, {"system", &light_system, false}, {"light", &dark_system, false},
      {"dark", &light_system, true},  {"", &dark_system, true},         {"неизвестно", &light_system, false},
  };
  for (const Case& c : cases) {
    const ThemeColors colors = theme_for(QString::fromUtf8(c.appearance), *c.system);
    EXPECT_EQ(colors.window, (c.dark ? dark_theme() : light_theme()).window) << c.appearance << " " << c.dark;
  }
}

class WindowTheme : public HistoryWindowTest {};

TEST_F(WindowTheme, TheChosenLookIsPaintedAtOnceAndKept) {
  save_settings({{QStringLiteral("appearance"), QStringLiteral("dark")}});
  open_window();
  window->show();
  EXPECT_EQ(page_background(*window), dark_theme().window);
  EXPECT_EQ(history()->colors().status_done, dark_theme().status_done);

  window->show_page(3);
  QComboBox* choice = qobject_cast<QComboBox*>(window->settings_page()->field(QStringLiteral("appearance")));
  EXPECT_EQ(choice->currentData().toString(), QStringLiteral("dark"));
  choice->setCurrentIndex(choice->findData(QStringLiteral("light")));
  EXPECT_EQ(page_background(*window), light_theme().window);
  EXPECT_EQ(history()->colors().status_done, light_theme().status_done);
  EXPECT_EQ(settings_on_disk().appearance, QStringLiteral("light"));
  // Saving the whole form keeps the look chosen.
  window->settings_page()->save_settings();
  EXPECT_EQ(settings_on_disk().appearance, QStringLiteral("light"));
}

TEST_F(WindowTheme, FollowsTheSystemWhileTheSettingSaysSo) {
  const QPalette original = QApplication::palette();
  save_settings();
  open_window();
  window->show();
  const QColor first = page_background(*window);
  const bool system_dark = system_prefers_dark(original);
  EXPECT_EQ(first, (system_dark ? dark_theme() : light_theme()).window);

  QApplication::setPalette(system_dark ? palette_of(QColor(0xf0f0f0), QColor(0x101010))
                                       : palette_of(QColor(0x202020), QColor(0xeeeeee)));
  EXPECT_EQ(page_background(*window), (system_dark ? light_theme() : dark_theme()).window);
  QApplication::setPalette(original);
  EXPECT_EQ(page_background(*window), first);

  // A look the user chose stays when the system changes.
  window->show_page(3);
  QComboBox* choice = qobject_cast<QComboBox*>(window->settings_page()->field(QStringLiteral("appearance")));
  choice->setCurrentIndex(choice->findData(QStringLiteral("dark")));
  QApplication::setPalette(palette_of(QColor(0xf0f0f0), QColor(0x101010)));
  EXPECT_EQ(page_background(*window), dark_theme().window);
  QApplication::setPalette(original);
}
