#pragma once
#include <QColor>
#include <QString>

namespace glasopis {

// The colours of one look of the window. Every pair of text and the background it is drawn on
// keeps a contrast of at least 4.5:1.
struct ThemeColors {
  QColor window;         // page background
  QColor surface;        // cards, lists, text fields
  QColor text;
  QColor muted;          // hints, subtitles, form labels
  QColor border;
  QColor accent;         // chosen navigation item, chosen tab, primary button
  QColor accent_hover;
  QColor on_accent;      // text on the accent
  QColor button;
  QColor button_hover;
  QColor disabled_text;  // on `button`
  QColor chosen;         // the chosen provider card
  QColor idle;           // a provider that cannot be chosen
  QColor idle_text;
  QColor sidebar;
  QColor sidebar_hover;
  QColor sidebar_text;
  QColor sidebar_muted;
  QColor highlight;      // found words
};

ThemeColors light_theme();
ThemeColors dark_theme();

// The style sheet of the window's contents. It is set on the central widget, not on the window,
// so that file dialogs and message boxes keep the system's own look; every rule names the
// widgets it is meant for, so a label on a card stays as clear as the card.
QString window_style_sheet(const ThemeColors& colors = light_theme());

// WCAG contrast ratio of two opaque colours, 1..21.
double contrast_ratio(const QColor& a, const QColor& b);

}  // namespace glasopis
