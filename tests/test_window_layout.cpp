// The window at the sizes people use, in the font the machine has (here the fallback for the
// sheet's Segoe UI): every button and label that shows gets the width of its text, the result
// kinds are all in sight, and the job actions keep one line.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTextBrowser>

#include "core/output_kinds.h"
#include "support/history_window_fixture.h"
#include "support/media_fixtures.h"
#include "ui/action_row.h"
#include "ui/player.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

int text_width(const QFontMetrics& metrics, const QString& text) {
  int widest = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, metrics.horizontalAdvance(line));
  return widest;
}

// The room a push button leaves for its text once the sheet's padding and borders are taken off.
int text_room(QPushButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  if (button->menu()) option.features |= QStyleOptionButton::HasMenu;
  const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
  int room = contents.width();
  // The arrow of a button with a menu takes its part of the contents.
  if (button->menu()) room -= button->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, button);
  return room;
}

// Everything that shows and would be cut, with the reason; empty when nothing is.
QStringList clipped_in(QWidget* window) {
  QStringList found;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->window() != window) continue;
    // Pages scroll up and down, never sideways: a widget must end inside the page's width.
    // (A ScrollRow is the one line made to scroll sideways.)
    QWidget* frame = window;
    bool sideways = false;
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
      if (auto* area = qobject_cast<QScrollArea*>(up)) {
        frame = area->viewport();
        sideways = qobject_cast<ScrollRow*>(area) != nullptr;
        break;
      }
    }
    if (sideways) continue;
    // A one-line label ends a text too long in "…" and shows it whole in its tooltip.
    if (qobject_cast<OneLineLabel*>(widget)) continue;
    const int right = widget->mapToGlobal(QPoint(widget->width(), 0)).x() - frame->mapToGlobal(QPoint(0, 0)).x();
    const auto name = [&](const QString& text) { return QStringLiteral("«%1»").arg(text.left(40)); };
    if (auto* button = qobject_cast<QPushButton*>(widget); button && !button->text().isEmpty()) {
      const int needed = text_width(button->fontMetrics(), button->text());
      if (text_room(button) < needed) {
        found << QStringLiteral("%1: %2 px for %3 px of text")
                     .arg(name(button->text()))
                     .arg(text_room(button))
                     .arg(needed);
      }
      if (right > frame->width()) found << name(button->text()) + QStringLiteral(" ends outside the page");
    } else if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty()) {
      if (right > frame->width()) found << name(label->text()) + QStringLiteral(" ends outside the page");
      if (Qt::mightBeRichText(label->text())) continue;
      const QRect room = label->contentsRect();
      if (label->wordWrap()) {
        if (label->height() < label->heightForWidth(label->width())) {
          found << QStringLiteral("%1: %2 px high for %3 px of wrapped text")
                       .arg(name(label->text()))
                       .arg(label->height())
                       .arg(label->heightForWidth(label->width()));
        }
      } else if (room.width() < text_width(label->fontMetrics(), label->text())) {
        found << QStringLiteral("%1: %2 px for %3 px of text")
                     .arg(name(label->text()))
                     .arg(room.width())
                     .arg(text_width(label->fontMetrics(), label->text()));
      }
    }
  }
  return found;
}

void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

class WindowLayout : public HistoryWindowTest {
 protected:
  void SetUp() override {
    save_settings();
    open_window();
    // A long name and a long meta line: the texts that pushed the buttons about.
    const LocalJob job = store().create_job(
        QStringLiteral("/media/Лекция по истории древнего мира, часть третья (запись с конференции).mp4"),
        QStringLiteral("deepgram"));
    store().update_job(job.id, {{QStringLiteral("status"), QStringLiteral("done")},
                                {QStringLiteral("transcript"), QStringLiteral("Текст лекции.")},
                                {QStringLiteral("summary"), QStringLiteral("# Саммари\n\nКратко.")}});
    window->show();
    tick();
    settle();
  }
};

}  // namespace

TEST_F(WindowLayout, NothingIsCutAtAnySizeOnAnyPage) {
  // The sheet asks for Segoe UI; here the machine's fallback stands in, as on most Linux desktops.
  std::cout << "font: " << QFontInfo(view()->export_button()->font()).family().toStdString() << "\n";
  for (const QSize size : {QSize(760, 520), QSize(980, 720), QSize(1920, 1080)}) {
    window->resize(size);
    for (int page = 0; page < window->pages()->count(); ++page) {
      window->show_page(page);
      settle();
      const QStringList clipped = clipped_in(window.get());
      EXPECT_TRUE(clipped.isEmpty()) << size.width() << "×" << size.height() << ", page " << page << ":\n"
                                     << clipped.join(QLatin1Char('\n')).toStdString();
    }
  }
}

TEST_F(WindowLayout, EveryResultKindIsInOneLineThatScrollsAndTheTextTakesTheRest) {
  window->show_page(1);
  // The player with a recording to play, every control of it in use (where there is a sound output).
  Player* player = view()->findChild<Player*>();
  ASSERT_NE(player, nullptr);
  const QString mp3 = tmp.file(QStringLiteral("job.mp3"));
  make_sine_media(mp3, 3.0);
  player->set_audio(mp3);
  std::cout << "player: " << (player->available() ? "can play" : "cannot play here") << "\n";
  ScrollRow* strip = view()->result_tab_strip();
  const int strip_height = strip->height();
  for (const QSize size : {QSize(760, 520), QSize(980, 720), QSize(1920, 1080)}) {
    window->resize(size);
    settle();
    ASSERT_TRUE(strip->isVisible());
    // One line of the same height at every width: the text below never moves.
    EXPECT_EQ(strip->height(), strip_height) << size.width();
    const int line_top = view()->result_tab_button(0)->y();
    const int last = view()->result_tabs()->count() - 1;
    for (int i = 0; i <= last; ++i) {
      // A translation's tab is offered only once the job has that translation.
      const bool translation = i < static_cast<int>(output_kinds().size()) &&
                               output_kinds()[static_cast<std::size_t>(i)].maker == OutputMaker::translation;
      if (translation) continue;
      QPushButton* button = view()->result_tab_button(i);
      EXPECT_TRUE(button->isVisible()) << i;
      EXPECT_EQ(button->y(), line_top) << size.width() << " tab " << i;
    }
    // The player is one compact row under the text: every control of it on the same line.
    for (QWidget* control : player->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!control->isVisible()) continue;
      EXPECT_LE(control->height(), player->height()) << size.width();
      EXPECT_GE(control->y() + control->height(), player->height() / 2) << size.width();
      EXPECT_LE(control->y(), player->height() / 2) << size.width() << " " << control->metaObject()->className();
      EXPECT_LE(control->x() + control->width(), player->width()) << size.width();
    }
    // Narrow, volume and speed step aside before the position and its time; wide, all are there.
    EXPECT_EQ(player->time_label()->isVisible(), player->available()) << size.width();
    EXPECT_EQ(player->status_label()->isVisible(), !player->available()) << size.width();
    if (size.width() >= 1920) {
      EXPECT_TRUE(player->volume_slider()->isVisible());
    }
    if (player->volume_slider()->isVisible()) {
      EXPECT_TRUE(player->speed_input()->isVisible()) << size.width();
    }
    // The last kind, chosen from elsewhere (a key, a link), scrolls into sight.
    view()->result_tabs()->setCurrentIndex(last);
    settle();
    QPushButton* chosen = view()->result_tab_button(last);
    const QRect in_viewport(chosen->mapTo(strip->viewport(), QPoint(0, 0)), chosen->size());
    EXPECT_TRUE(strip->viewport()->rect().contains(in_viewport)) << size.width();
    // Choosing a kind by its button opens its text, and the other way round.
    view()->result_tab_button(4)->click();
    EXPECT_EQ(view()->result_tabs()->currentIndex(), 4);
    view()->result_tabs()->setCurrentIndex(1);
    EXPECT_TRUE(view()->result_tab_button(1)->isChecked());
    EXPECT_FALSE(view()->result_tab_button(4)->isChecked());
  }
  // From the default size up the page needs no scrolling, and the text is what grows with the
  // window: every pixel of height added goes to the reading area.
  window->resize(980, 720);
  settle();
  auto* area = qobject_cast<QScrollArea*>(window->pages()->currentWidget());
  ASSERT_NE(area, nullptr);
  EXPECT_LE(area->widget()->height(), area->viewport()->height());
  QWidget* text = view()->result_tabs()->currentWidget();
  const int text_before = text->height();
  window->resize(980, 1000);
  settle();
  EXPECT_EQ(text->height() - text_before, 280);
  std::cout << "reading area at 980×720: " << text_before << " px\n";
}

TEST_F(WindowLayout, JobActionsKeepOneLineAndTheRestWaitInTheMenu) {
  window->show_page(1);
  ActionRow* row = view()->action_row();
  const QList<QPushButton*> order = {view()->export_button(),   view()->retry_ai_button(), view()->prompt_button(),
                                     view()->speakers_button(), view()->resume_button(),   view()->translate_button(),
                                     view()->retry_button()};
  struct Case {
    QSize window;
    qsizetype least_shown;  // at a full-screen width only the last, menu-holding button may wait
  };
  for (const Case& c : {Case{{760, 520}, 1}, Case{{1920, 1080}, order.size() - 1}}) {
    window->resize(c.window);
    settle();
    const QList<QPushButton*> waiting = row->overflow();
    EXPECT_GE(order.size() - waiting.size(), c.least_shown) << c.window.width();
    EXPECT_EQ(row->more_button()->isVisible(), !waiting.isEmpty()) << c.window.width();
    // The line is the first buttons in order, the menu the rest in order, each button in one place.
    const qsizetype shown = order.size() - waiting.size();
    for (qsizetype i = 0; i < order.size(); ++i) {
      EXPECT_EQ(order[i]->isVisible(), i < shown) << c.window.width() << " " << order[i]->text().toStdString();
    }
    EXPECT_EQ(waiting, order.mid(shown));
    int top = -1;
    for (qsizetype i = 0; i < shown; ++i) {
      if (top < 0) top = order[i]->y();
      EXPECT_EQ(order[i]->y(), top) << "one line";
    }
  }
  // From the menu, a waiting button does what its click does, and a disabled one stays off.
  window->resize(760, 520);
  settle();
  ASSERT_FALSE(row->overflow().isEmpty());
  emit row->more_menu()->aboutToShow();
  const QList<QAction*> actions = row->more_menu()->actions();
  ASSERT_EQ(actions.size(), row->overflow().size());
  for (qsizetype i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(actions[i]->text(), row->overflow()[i]->text());
    EXPECT_EQ(actions[i]->isEnabled(), row->overflow()[i]->isEnabled());
  }
  int clicks = 0;
  QPushButton* first = row->overflow().front();
  ASSERT_EQ(first->menu(), nullptr);
  first->setEnabled(true);
  QObject::connect(first, &QPushButton::clicked, [&] { ++clicks; });
  emit row->more_menu()->aboutToShow();
  row->more_menu()->actions().front()->trigger();
  EXPECT_EQ(clicks, 1);
  // A button with a menu of its own waits as that menu, its choices one step away.
  ASSERT_EQ(row->overflow().back(), view()->retry_button());
  EXPECT_EQ(row->more_menu()->actions().back()->menu(), view()->retry_button()->menu());
}

TEST(ActionRowAlone, AButtonHiddenByItsOwnerStaysOutOfLineAndMenu) {
  QWidget holder;
  auto* row = new ActionRow(&holder);
  QList<QPushButton*> buttons;
  for (const char* text : {"Первая", "Вторая", "Третья", "Четвёртая"}) {
    buttons << new QPushButton(QString::fromUtf8(text));
    row->add_button(buttons.back());
  }
  holder.show();
  row->resize(row->sizeHint());
  settle();
  EXPECT_TRUE(row->overflow().isEmpty());
  buttons[1]->hide();
  settle();
  EXPECT_FALSE(buttons[1]->isVisible());
  EXPECT_TRUE(buttons[2]->isVisible());
  // Narrowed: the buttons move to the menu from the end, the hidden one never appears.
  row->resize(row->minimumSizeHint());
  settle();
  EXPECT_EQ(row->overflow(), (QList<QPushButton*>{buttons[2], buttons[3]}));
  EXPECT_FALSE(buttons[1]->isVisible());
  buttons[1]->show();
  settle();
  EXPECT_EQ(row->overflow(), (QList<QPushButton*>{buttons[1], buttons[2], buttons[3]}));
}
