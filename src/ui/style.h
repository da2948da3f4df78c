#pragma once
#include <QColor>
#include <QLatin1StringView>
#include <QPalette>
#include <QString>

namespace glasopis {

// The colours of one look of the window. Every pair of text and the background it is drawn on
// keeps a contrast of at least 4.5:1.
struct ThemeColors {
  QColor window;   // page background
  QColor surface;  // cards, lists, text fields
  QColor text;
  QColor muted;  // hints, subtitles, form labels
  QColor border;
  QColor accent;  // chosen navigation item, chosen tab, primary button
  QColor accent_hover;
  QColor on_accent;  // text on the accent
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
  QColor highlight;  // found words
  // The mark before a history row: waiting, running, finished, failed. Each keeps 3:1 against
  // `surface`, the contrast a mark needs to be told from its background.
  QColor status_queued;
  QColor status_running;
  QColor status_done;
  QColor status_failed;
  QColor status_warning;  // finished, but something the user expects is missing
  QColor status_stopped;  // stopped by the user: grey, and told from waiting by its darker tone
};

ThemeColors light_theme();
ThemeColors dark_theme();

// The values of the "appearance" setting.
inline constexpr QLatin1StringView kAppearanceSystem{"system"};
inline constexpr QLatin1StringView kAppearanceLight{"light"};
inline constexpr QLatin1StringView kAppearanceDark{"dark"};

// Whether the system asks for dark windows: its palette draws windows darker than their text.
// (Qt here predates QStyleHints::colorScheme; the palette is what every platform theme sets.)
bool system_prefers_dark(const QPalette& system_palette);
// The colours for the "appearance" setting: "light", "dark", or the system's choice for anything
// else ("system" and values the program does not know).
ThemeColors theme_for(const QString& appearance, const QPalette& system_palette);

// Found words inside a text keep the marker look in both themes: dark text on yellow.
QColor found_mark_background();
QColor found_mark_text();

// The style sheet of the window's contents. It is set on the central widget, not on the window,
// so that file dialogs and message boxes keep the system's own look; every rule names the
// widgets it is meant for, so a label on a card stays as clear as the card.
QString window_style_sheet(const ThemeColors& colors = light_theme());

// The application palette of a theme, for what the style sheet does not reach: message boxes,
// menus, scroll bars and every disabled item.
QPalette theme_palette(const ThemeColors& colors);
// Gives the whole application the look of `colors` where it differs from the system's (a dark
// look on a light system and the other way round), in the Fusion style that follows the palette
// everywhere; where it matches, the system's own palette stays or comes back.
void apply_application_look(const ThemeColors& colors);
// The palette the system gives the application, also while the look above replaces it.
QPalette system_look_palette();

// WCAG contrast ratio of two opaque colours, 1..21.
double contrast_ratio(const QColor& a, const QColor& b);

}  // namespace glasopis
