/*
 * Turns two fixed colour sets into what draws the window: a style sheet for the central widget's
 * contents, and an application palette for what the sheet does not reach. theme_for picks a
 * ThemeColors for the appearance setting, and window_style_sheet fills the sheet's @name
 * placeholders from it. apply_application_look installs theme_palette under Fusion only when the
 * chosen look's darkness differs from the system's. That function and system_look_palette share
 * one remembered system palette, which is captured before the first override replaces
 * QApplication's palette. contrast_ratio and _luminance measure colour pairs by the WCAG formula.
 */
#include "ui/style.h"

#include <QApplication>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <algorithm>
#include <cmath>

namespace glasopis {

// The initializers are designated, so in C++20 they must keep the declaration order of
// ThemeColors. A field added to the struct and left out here starts as a default, invalid QColor.
ThemeColors light_theme() {
  return {
      .window = QColor(0xf4f7fb),
      .surface = QColor(0xffffff),
      .text = QColor(0x071f4a),
      .muted = QColor(0x5b6a86),
      .border = QColor(0xd8e1ef),
      .accent = QColor(0x0f7f78),
      .accent_hover = QColor(0x0c6b65),
      .on_accent = QColor(0xffffff),
      .button = QColor(0xe9eef7),
      .button_hover = QColor(0xdfe8f5),
      .disabled_text = QColor(0x5b6779),
      .chosen = QColor(0xe6fbf8),
      .idle = QColor(0xf1f4f9),
      .idle_text = QColor(0x5a6780),
      .sidebar = QColor(0x0f2551),
      .sidebar_hover = QColor(0x183463),
      .sidebar_text = QColor(0xd7e2f2),
      .sidebar_muted = QColor(0xb9c7dd),
      .highlight = QColor(0xffe58a),
      .status_queued = QColor(0x7a869c),
      .status_running = QColor(0x1f6fd1),
      .status_done = QColor(0x16803c),
      .status_failed = QColor(0xc62828),
      .status_warning = QColor(0xb26a00),
      .status_stopped = QColor(0x4a5568),
  };
}

// Same fields and order as light_theme. apply_application_look decides whether a set is dark from
// the lightness of its window and text fields alone, so those two fields decide which way this set
// counts.
ThemeColors dark_theme() {
  return {
      .window = QColor(0x10161f),
      .surface = QColor(0x1a2230),
      .text = QColor(0xe6edf7),
      .muted = QColor(0xa3b1c6),
      .border = QColor(0x2f3b4f),
      .accent = QColor(0x1f9d94),
      .accent_hover = QColor(0x23b0a6),
      .on_accent = QColor(0x06121a),
      .button = QColor(0x263142),
      .button_hover = QColor(0x2f3c50),
      .disabled_text = QColor(0x8f9cb0),
      .chosen = QColor(0x173a3a),
      .idle = QColor(0x1d2532),
      .idle_text = QColor(0x939fb3),
      .sidebar = QColor(0x0a0f16),
      .sidebar_hover = QColor(0x1a2433),
      .sidebar_text = QColor(0xd7e2f2),
      .sidebar_muted = QColor(0xa9b8cf),
      .highlight = QColor(0x6b5a12),
      .status_queued = QColor(0x8d99ad),
      .status_running = QColor(0x5aa2ff),
      .status_done = QColor(0x4cc27a),
      .status_failed = QColor(0xff6b6b),
      .status_warning = QColor(0xf0a530),
      .status_stopped = QColor(0x6f7a8c),
  };
}

// Compares the HSL lightness (0..255) of the window and window-text roles in the palette's current
// colour group. A window at 30 with text at 230 gives true; equal lightness gives false, so a
// palette that cannot be told apart counts as light.
bool system_prefers_dark(const QPalette& system_palette) {
  return system_palette.color(QPalette::Window).lightness() < system_palette.color(QPalette::WindowText).lightness();
}

// The comparison is exact and case-sensitive, so "Dark" matches neither constant and falls through
// to the system's choice. That choice is read from `system_palette` on each call.
ThemeColors theme_for(const QString& appearance, const QPalette& system_palette) {
  if (appearance == kAppearanceLight) return light_theme();
  if (appearance == kAppearanceDark) return dark_theme();
  return system_prefers_dark(system_palette) ? dark_theme() : light_theme();
}

// These are fixed, not taken from ThemeColors. The background equals light_theme's highlight,
// while dark_theme's highlight differs, so text marked with these looks the same under both
// themes.
QColor found_mark_background() { return QColor(0xffe58a); }
QColor found_mark_text() { return QColor(0x1a1a1a); }

namespace {

// Relative luminance as WCAG defines it: each 0..1 channel is linearised, then weighted, green
// most. White gives 0.2126+0.7152+0.0722 = 1 and black gives 0. Alpha is ignored, so a translucent
// colour is measured as if opaque.
double _luminance(const QColor& color) {
  const auto channel = [](double value) {
    // A channel of 0.02 lies under the threshold and becomes 0.02/12.92 ≈ 0.0015. A channel of 0.5
    // takes the power branch: ((0.5+0.055)/1.055)^2.4 ≈ 0.214.
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// The sheet names its colours @like_this; each is replaced by the theme's value.
const char* const kSheet = R"(
QWidget#shell, QWidget#page, QScrollArea#pageScroll, QScrollArea#pageScroll > QWidget#qt_scrollarea_viewport {
  background: @window;
}
QWidget#shell QWidget {
  color: @text;
  font-family: "Segoe UI";
  font-size: 14px;
}
QWidget#shell QFrame#sidebar {
  background: @sidebar;
}
QWidget#shell QFrame#sidebar QLabel {
  background: transparent;
}
QWidget#shell QLabel#sidebarTitle {
  color: @sidebar_text;
  font-size: 24px;
  font-weight: 650;
}
QWidget#shell QLabel#sidebarSubtitle, QWidget#shell QLabel#sidebarPath {
  color: @sidebar_muted;
  font-size: 13px;
}
QWidget#shell QFrame#sidebar QPushButton {
  background: transparent;
  color: @sidebar_text;
  text-align: left;
  border: none;
  border-radius: 8px;
  padding: 11px 12px;
  font-weight: 500;
}
QWidget#shell QFrame#sidebar QPushButton:hover {
  background: @sidebar_hover;
}
QWidget#shell QFrame#sidebar QPushButton:checked {
  background: @accent;
  color: @on_accent;
}
QWidget#shell QLabel#pageTitle {
  font-size: 28px;
  font-weight: 650;
}
QWidget#shell QLabel#sectionTitle {
  font-size: 19px;
  font-weight: 650;
}
QWidget#shell QLabel#pageSubtitle, QWidget#shell QLabel#smallHint, QWidget#shell QLabel#statusText, QWidget#shell QLabel#formLabel {
  color: @muted;
  font-weight: 400;
}
QWidget#shell QFrame#card {
  background: @surface;
  border: 1px solid @border;
  border-radius: 8px;
}
QWidget#shell QGroupBox#plainGroup {
  border: none;
  font-size: 16px;
  font-weight: 650;
  margin-top: 8px;
}
QWidget#shell QPushButton {
  background: @button;
  border: none;
  border-radius: 8px;
  padding: 9px 14px;
  color: @text;
  font-weight: 500;
}
QWidget#shell QPushButton:hover:enabled {
  background: @button_hover;
}
QWidget#shell QPushButton:disabled {
  color: @disabled_text;
}
QWidget#shell QPushButton#primaryButton {
  background: @accent;
  color: @on_accent;
  font-weight: 650;
}
QWidget#shell QPushButton#resultTab:checked {
  background: @accent;
  color: @on_accent;
}
QWidget#shell QPushButton#primaryButton:hover {
  background: @accent_hover;
}
QWidget#shell QPushButton#resultTab {
  padding: 6px 12px;
  border-radius: 7px;
  color: @muted;
}
QWidget#shell QPushButton#moreButton {
  padding-right: 24px;
}
QWidget#shell QPushButton[providerActive="true"] {
  text-align: left;
  border: 1px solid @border;
  background: @surface;
  padding: 8px 10px;
  font-weight: 500;
}
QWidget#shell QPushButton[providerActive="true"]:checked {
  background: @chosen;
  border: 2px solid @accent;
  color: @text;
}
QWidget#shell QPushButton[providerActive="false"] {
  text-align: left;
  background: @idle;
  color: @idle_text;
  border: 1px solid @border;
  padding: 8px 10px;
  font-weight: 500;
}
QWidget#shell QListWidget, QWidget#shell QTableWidget, QWidget#shell QTextBrowser, QWidget#shell QTextEdit, QWidget#shell QLineEdit, QWidget#shell QComboBox, QWidget#shell QPlainTextEdit, QWidget#shell QSpinBox, QWidget#shell QDoubleSpinBox {
  background: @surface;
  color: @text;
  border: 1px solid @border;
  border-radius: 7px;
  padding: 7px;
  selection-background-color: @accent;
  selection-color: @on_accent;
}
QWidget#shell QComboBox QAbstractItemView, QWidget#shell QMenu {
  background: @surface;
  color: @text;
  selection-background-color: @accent;
  selection-color: @on_accent;
}
QWidget#shell QMenu {
  border: 1px solid @border;
}
QWidget#shell QMenu::item {
  padding: 5px 22px;
}
QWidget#shell QMenu::item:selected {
  background: @accent;
  color: @on_accent;
}
QWidget#shell QMenu::item:disabled {
  color: @disabled_text;
}
QWidget#shell QMenu::separator {
  height: 1px;
  background: @border;
  margin: 4px 8px;
}
QWidget#shell QComboBox::drop-down {
  border: none;
  width: 24px;
}
QWidget#shell QSpinBox, QWidget#shell QDoubleSpinBox {
  padding-right: 24px;
}
QWidget#shell QSpinBox::up-button, QWidget#shell QSpinBox::down-button, QWidget#shell QDoubleSpinBox::up-button,
QWidget#shell QDoubleSpinBox::down-button {
  subcontrol-origin: border;
  width: 22px;
  border: none;
  border-left: 1px solid @border;
  background: @button;
}
QWidget#shell QSpinBox::up-button, QWidget#shell QDoubleSpinBox::up-button {
  subcontrol-position: top right;
  border-top-right-radius: 7px;
}
QWidget#shell QSpinBox::down-button, QWidget#shell QDoubleSpinBox::down-button {
  subcontrol-position: bottom right;
  border-bottom-right-radius: 7px;
}
QWidget#shell QSpinBox::up-button:hover, QWidget#shell QSpinBox::down-button:hover,
QWidget#shell QDoubleSpinBox::up-button:hover, QWidget#shell QDoubleSpinBox::down-button:hover {
  background: @button_hover;
}
QWidget#shell QScrollBar:vertical {
  background: transparent;
  width: 12px;
  margin: 0;
}
QWidget#shell QScrollBar:horizontal {
  background: transparent;
  height: 12px;
  margin: 0;
}
QWidget#shell QScrollBar::handle {
  background: @border;
  border-radius: 5px;
  margin: 2px;
}
QWidget#shell QScrollBar::handle:hover {
  background: @muted;
}
QWidget#shell QScrollBar::handle:vertical {
  min-height: 28px;
}
QWidget#shell QScrollBar::handle:horizontal {
  min-width: 28px;
}
QWidget#shell QScrollBar::add-line, QWidget#shell QScrollBar::sub-line {
  width: 0;
  height: 0;
  border: none;
  background: none;
}
QWidget#shell QScrollBar::add-page, QWidget#shell QScrollBar::sub-page {
  background: none;
}
QWidget#shell QTableWidget {
  alternate-background-color: @window;
  gridline-color: @border;
}
QWidget#shell QTableWidget::indicator {
  width: 14px;
  height: 14px;
  border: 1px solid @muted;
  border-radius: 3px;
  background: @surface;
}
QWidget#shell QTableWidget::indicator:checked {
  background: @accent;
  border-color: @accent;
}
QWidget#shell QHeaderView::section {
  background: @button;
  color: @text;
  border: none;
  padding: 6px;
}
QWidget#shell QTabWidget::pane {
  border: none;
  background: transparent;
}
QWidget#shell QProgressBar {
  background: @button;
  color: @text;
  border: none;
  border-radius: 5px;
  text-align: center;
}
QWidget#shell QProgressBar::chunk {
  background: @accent;
  border-radius: 5px;
}
QWidget#shell QCheckBox, QWidget#shell QRadioButton, QWidget#shell QGroupBox, QWidget#shell QLabel {
  background: transparent;
}
QWidget#shell QToolTip {
  background: @surface;
  color: @text;
  border: 1px solid @border;
}
)";

}  // namespace

// Starts from a default QPalette, so roles not set below keep Qt's defaults. Active and Inactive
// get identical colours, so an unfocused window keeps its look. Only the Disabled group swaps the
// text roles to disabled_text and the highlight to border.
QPalette theme_palette(const ThemeColors& colors) {
  QPalette palette;
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool off = group == QPalette::Disabled;
    palette.setColor(group, QPalette::Window, colors.window);
    palette.setColor(group, QPalette::WindowText, off ? colors.disabled_text : colors.text);
    palette.setColor(group, QPalette::Base, colors.surface);
    palette.setColor(group, QPalette::AlternateBase, colors.window);
    palette.setColor(group, QPalette::Text, off ? colors.disabled_text : colors.text);
    palette.setColor(group, QPalette::PlaceholderText, colors.muted);
    palette.setColor(group, QPalette::Button, colors.button);
    palette.setColor(group, QPalette::ButtonText, off ? colors.disabled_text : colors.text);
    palette.setColor(group, QPalette::BrightText, colors.on_accent);
    palette.setColor(group, QPalette::Highlight, off ? colors.border : colors.accent);
    palette.setColor(group, QPalette::HighlightedText, colors.on_accent);
    palette.setColor(group, QPalette::ToolTipBase, colors.surface);
    palette.setColor(group, QPalette::ToolTipText, colors.text);
    palette.setColor(group, QPalette::Link, colors.accent);
    // Fusion draws frames, grooves and handles from these.
    palette.setColor(group, QPalette::Light, colors.button_hover);
    palette.setColor(group, QPalette::Midlight, colors.button);
    palette.setColor(group, QPalette::Mid, colors.border);
    // darker(130) divides the border's brightness by 1.3 and darker(200) halves the window's, so
    // Dark and Shadow are never lighter than the colours they edge, in either theme.
    palette.setColor(group, QPalette::Dark, colors.border.darker(130));
    palette.setColor(group, QPalette::Shadow, colors.window.darker(200));
  }
  return palette;
}

namespace {

// What apply_application_look remembers between calls: whether the application palette is
// currently a theme's, and the system palette captured before it was replaced.
struct _Look {
  bool overridden = false;
  QPalette system;
};

// A function-local static, created on first use and shared by apply_application_look and
// system_look_palette for the rest of the program.
_Look& _look() {
  static _Look look;
  return look;
}

}  // namespace

// While a theme palette is installed, QApplication::palette() returns that theme, so the
// remembered copy is the only record of the system's colours.
QPalette system_look_palette() {
  const _Look& look = _look();
  return look.overridden ? look.system : QApplication::palette();
}

// Example: dark colours on a light system. The first call stores the system palette, sees dark
// against light, switches to Fusion and installs theme_palette. A later call with light colours
// finds that they match the stored palette, so it clears the flag and restores that palette. A
// first call whose look already matches the system returns without touching anything.
void apply_application_look(const ThemeColors& colors) {
  _Look& look = _look();
  // The palette is captured only while not overridden: afterwards QApplication::palette() would
  // return the theme's own palette, and restoring that would leave the theme in place.
  if (!look.overridden) look.system = QApplication::palette();
  const bool dark = colors.window.lightness() < colors.text.lightness();
  if (dark == system_prefers_dark(look.system)) {
    if (!look.overridden) return;
    look.overridden = false;
    QApplication::setPalette(look.system);
    return;
  }
  look.overridden = true;
  // The platform's own styles draw scroll bars and message boxes in the system's colours.
  if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  }
  // This is set after any style switch because QApplication::setStyle resets the palette. Doing it
  // in this order leaves the theme's palette, not the style's default, in place.
  QApplication::setPalette(theme_palette(colors));
}

// Each entry maps a placeholder to its colour. The status_* colours are not listed because the
// sheet uses none of them, and a placeholder missing from this list would stay in the sheet as
// literal text. Longer names come before their prefixes, though the \b in the pattern already
// keeps them apart.
QString window_style_sheet(const ThemeColors& colors) {
  const std::pair<const char*, QColor> names[] = {
      {"window", colors.window},
      {"surface", colors.surface},
      {"text", colors.text},
      {"muted", colors.muted},
      {"border", colors.border},
      {"accent_hover", colors.accent_hover},
      {"accent", colors.accent},
      {"on_accent", colors.on_accent},
      {"button_hover", colors.button_hover},
      {"button", colors.button},
      {"disabled_text", colors.disabled_text},
      {"chosen", colors.chosen},
      {"idle_text", colors.idle_text},
      {"idle", colors.idle},
      {"sidebar_hover", colors.sidebar_hover},
      {"sidebar_text", colors.sidebar_text},
      {"sidebar_muted", colors.sidebar_muted},
      {"sidebar", colors.sidebar},
      {"highlight", colors.highlight},
  };
  // In the light theme, "background: @accent;" becomes "background: #0f7f78;", since
  // QColor::name() writes #rrggbb.
  QString sheet = QString::fromUtf8(kSheet);
  for (const auto& [name, color] : names) {
    // Whole names only: "@accent" must not eat the start of "@accent_hover".
    sheet.replace(QRegularExpression(QStringLiteral("@%1\\b").arg(QLatin1String(name))), color.name());
  }
  return sheet;
}

// The result is the same in either argument order, because the larger luminance always goes on
// top. White against black gives (1+0.05)/(0+0.05) = 21, and a colour against itself gives 1. The
// 0.05 keeps a black colour from dividing by zero.
double contrast_ratio(const QColor& a, const QColor& b) {
  const double la = _luminance(a);
  const double lb = _luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace glasopis
