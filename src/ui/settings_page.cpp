#include "ui/settings_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <utility>

#include "core/display_format.h"
#include "core/errors.h"
#include "core/text.h"
#include "service/providers.h"
#include "ui/glossary_editor.h"

namespace glasopis {

namespace {

const QString kTrue = QStringLiteral("true");
const QString kFalse = QStringLiteral("false");

// The rows with a field on the page, group by group in the order of settings_groups(), and
// within a group in the order of the table.
std::vector<SettingRow> _page_rows(std::vector<SettingRow> rows) {
  QStringList groups = settings_groups();
  std::vector<SettingRow> shown;
  for (SettingRow& row : rows) {
    if (row.field.widget == SettingWidget::Hidden || row.field.label.isEmpty()) continue;
    if (!groups.contains(row.field.group)) groups << row.field.group;
    shown.push_back(std::move(row));
  }
  std::stable_sort(shown.begin(), shown.end(), [&](const SettingRow& a, const SettingRow& b) {
    return groups.indexOf(a.field.group) < groups.indexOf(b.field.group);
  });
  return shown;
}

// A secret is masked whatever its field says: password echo also keeps it out of the clipboard.
bool _masked(const SettingRow& row) {
  return row.kind == SettingKind::Secret || row.field.widget == SettingWidget::Secret;
}

// How messages name a row's setting.
QString _display_name(const SettingRow& row) { return row.field.name.isEmpty() ? row.field.label : row.field.name; }

QComboBox* _combo(const SettingRow& row, const QString& value, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  std::vector<SettingChoice> items = row.field.choices ? row.field.choices() : std::vector<SettingChoice>();
  if (row.key == QLatin1String("defaultProvider")) {
    // The engines' registry is above the settings: the providers an engine runs, by their cards.
    for (const ProviderInfo& info : providers()) {
      if (info.active) items.push_back({info.name, info.id});
    }
  }
  for (const SettingChoice& item : items) combo->addItem(item.label, item.value);
  int index = combo->findData(value);
  if (index < 0 && !row.field.unknown_choice.isEmpty()) index = combo->findData(row.field.unknown_choice);
  combo->setCurrentIndex(std::max(index, 0));
  return combo;
}

QWidget* _number_box(const SettingRow& row, const QString& value, QWidget* parent) {
  bool ok = false;
  double number = trim_unicode(value).toDouble(&ok);
  if (!ok) number = row.default_value.toDouble();
  if (row.field.decimals == 0) {
    auto* box = new QSpinBox(parent);
    box->setRange(static_cast<int>(row.field.minimum), static_cast<int>(row.field.maximum));
    box->setSingleStep(std::max(1, static_cast<int>(row.field.step)));
    box->setValue(static_cast<int>(number));
    return box;
  }
  auto* box = new QDoubleSpinBox(parent);
  box->setDecimals(row.field.decimals);
  box->setRange(row.field.minimum, row.field.maximum);
  box->setSingleStep(row.field.step);
  box->setValue(number);
  return box;
}

// The field of one row, filled with `value`, named by the row's key. `cell` is what stands in
// the form's second column: the field, or the field with its button.
QWidget* _make_field(const SettingRow& row, const QString& value, AppContext& context, QWidget* parent,
                     QWidget** cell) {
  QWidget* field = nullptr;
  *cell = nullptr;
  switch (row.field.widget) {
    case SettingWidget::Hidden:
      return nullptr;
    case SettingWidget::Text:
    case SettingWidget::Secret: {
      auto* edit = new QLineEdit(value, parent);
      if (_masked(row)) edit->setEchoMode(QLineEdit::Password);
      edit->setPlaceholderText(row.field.placeholder);
      field = edit;
      break;
    }
    case SettingWidget::Choice:
      field = _combo(row, value, parent);
      break;
    case SettingWidget::Number:
      field = _number_box(row, value, parent);
      break;
    case SettingWidget::Check: {
      auto* box = new QCheckBox(parent);
      box->setChecked(trim_unicode(value) == kTrue);
      field = box;
      break;
    }
    case SettingWidget::Folder: {
      auto* box = new QWidget(parent);
      auto* line = new QHBoxLayout(box);
      line->setContentsMargins(0, 0, 0, 0);
      auto* edit = new QLineEdit(QDir::toNativeSeparators(value), box);
      edit->setPlaceholderText(row.field.placeholder);
      auto* pick = new QPushButton(QStringLiteral("Выбрать…"), box);
      line->addWidget(edit, 1);
      line->addWidget(pick);
      const QString caption = row.field.label;
      QObject::connect(pick, &QPushButton::clicked, edit, [&context, edit, caption] {
        context.run_user_handler([&context, edit, caption] {
          const QString chosen = context.dialogs->existing_directory(context.window, caption, edit->text());
          if (!chosen.isEmpty()) edit->setText(QDir::toNativeSeparators(chosen));
        });
      });
      field = edit;
      *cell = box;
      break;
    }
  }
  field->setObjectName(row.key);
  if (!*cell) *cell = field;
  return field;
}

// Calls `changed` whenever the user changes the field.
void _on_change(QWidget* field, QObject* receiver, const std::function<void()>& changed) {
  if (auto* combo = qobject_cast<QComboBox*>(field)) {
    QObject::connect(combo, &QComboBox::currentIndexChanged, receiver, changed);
  } else if (auto* box = qobject_cast<QCheckBox*>(field)) {
    QObject::connect(box, &QCheckBox::toggled, receiver, changed);
  } else if (auto* spin = qobject_cast<QSpinBox*>(field)) {
    QObject::connect(spin, &QSpinBox::valueChanged, receiver, changed);
  } else if (auto* spin = qobject_cast<QDoubleSpinBox*>(field)) {
    QObject::connect(spin, &QDoubleSpinBox::valueChanged, receiver, changed);
  } else if (auto* edit = qobject_cast<QLineEdit*>(field)) {
    QObject::connect(edit, &QLineEdit::editingFinished, receiver, changed);
  }
}

}  // namespace

SettingsPage::SettingsPage(AppContext& context, QWidget* parent) : SettingsPage(context, settings_table(), parent) {}

SettingsPage::SettingsPage(AppContext& context, std::vector<SettingRow> rows, QWidget* parent)
    : QWidget(parent), context_(context), rows_(_page_rows(std::move(rows))) {
  const LocalSettings& settings = *context_.settings;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(14);
  auto* title = new QLabel(QStringLiteral("Настройки"), this);
  title->setObjectName(QStringLiteral("pageTitle"));
  layout->addWidget(title);

  auto* form = new QFrame(this);
  form->setObjectName(QStringLiteral("card"));
  auto* grid = new QGridLayout(form);
  grid->setContentsMargins(20, 18, 20, 18);
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(12);

  int rows_added = 0;
  const auto add_row = [&](const QString& text, QWidget* cell) {
    const int row = rows_added++;
    auto* label = new QLabel(text, form);
    label->setObjectName(QStringLiteral("formLabel"));
    // Long names take two lines in a narrow window rather than pushing the fields out of it.
    label->setWordWrap(true);
    grid->addWidget(label, row, 0);
    grid->addWidget(cell, row, 1);
  };
  // The data folder is where the settings file lives, so it is shown, never edited here.
  auto* root_value = new QLabel(wrappable_path(QDir::toNativeSeparators(settings.root_dir)), form);
  root_value->setObjectName(QStringLiteral("rootValue"));
  root_value->setWordWrap(true);
  add_row(QStringLiteral("Папка данных"), root_value);

  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const SettingRow& row = rows_[i];
    QWidget* cell = nullptr;
    QWidget* field = _make_field(row, settings.value_for_key(row.key), context_, form, &cell);
    fields_.push_back(field);
    add_row(row.field.label, cell);
    if (!row.field.saved_at_once) continue;
    _on_change(field, this, [this, i] {
      context_.run_user_handler([this, i] {
        const QString value = _value_of(rows_[i], fields_[i]);
        context_.update_settings(
            std::make_shared<const LocalSettings>(context_.settings->save_updates({{rows_[i].key, value}})));
        emit settings_saved();
      });
    });
  }
  save_settings_button_ = new QPushButton(QStringLiteral("Сохранить настройки"), form);
  save_settings_button_->setObjectName(QStringLiteral("primaryButton"));
  grid->addWidget(save_settings_button_, rows_added, 1, Qt::AlignLeft);
  connect(save_settings_button_, &QPushButton::clicked, this,
          [this] { context_.run_user_handler([this] { save_settings(); }); });

  layout->addWidget(form);
  layout->addWidget(new GlossaryEditor(context_, this));
  layout->addStretch(1);
}

QWidget* SettingsPage::field(const QString& key) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].key == key) return fields_[i];
  }
  return nullptr;
}

QString SettingsPage::_value_of(const SettingRow& row, const QWidget* field) const {
  QString value;
  if (const auto* combo = qobject_cast<const QComboBox*>(field)) {
    value = combo->currentData().toString();
  } else if (const auto* box = qobject_cast<const QCheckBox*>(field)) {
    value = box->isChecked() ? kTrue : kFalse;
  } else if (const auto* spin = qobject_cast<const QSpinBox*>(field)) {
    value = QString::number(spin->value());
  } else if (const auto* spin = qobject_cast<const QDoubleSpinBox*>(field)) {
    value = QString::number(spin->value());
  } else if (const auto* edit = qobject_cast<const QLineEdit*>(field)) {
    value = trim_unicode(edit->text());
    if (row.field.address) {
      while (value.endsWith(QLatin1Char('/'))) value.chop(1);
    }
    // An emptied field saves the row's default (a folder's default is the empty text: the
    // folder under the data folder).
    if (value.isEmpty() && row.kind != SettingKind::Path) value = row.default_value;
  }
  if (!row.check || value.isEmpty()) return value;
  const std::optional<QString> checked = row.check(value);
  if (!checked) {
    throw SettingsError(row.field.refusal.isEmpty()
                            ? QStringLiteral("%1: значение «%2» не подходит.").arg(_display_name(row), value)
                            : row.field.refusal);
  }
  return *checked;
}

namespace {

// How the confirmation names a secret that could not be stored.
QString _secret_display_name(const std::vector<SettingRow>& rows, const QString& key) {
  for (const std::vector<SettingRow>* table : {&rows, &settings_table()}) {
    for (const SettingRow& row : *table) {
      if (row.key == key && !_display_name(row).isEmpty()) return _display_name(row);
    }
  }
  return key;
}

// "Настройки сохранены." or, when secrets did not reach the credential storage and the new
// record therefore lacks them, one line per lost secret naming the variable that can supply it.
// Only names, never the values.
QString _confirmation(const std::vector<SettingRow>& rows, const QStringList& lost_secrets) {
  if (lost_secrets.isEmpty()) return QStringLiteral("Настройки сохранены.");
  QStringList lines{QStringLiteral("Настройки сохранены, но хранилище учётных данных недоступно.")};
  for (const QString& key : lost_secrets) {
    lines << QStringLiteral("%1 не сохранён: задайте его через переменную окружения %2.")
                 .arg(_secret_display_name(rows, key), secret_environment_variable(key));
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

void SettingsPage::save_settings() {
  // Every field is read and checked before anything is written: a refused value saves nothing.
  SettingsUpdates updates;
  for (std::size_t i = 0; i < rows_.size(); ++i) updates.emplace_back(rows_[i].key, _value_of(rows_[i], fields_[i]));
  const std::shared_ptr<const LocalSettings> previous = context_.settings;
  QStringList unstored;
  auto saved = std::make_shared<const LocalSettings>(previous->save_updates(updates, &unstored));

  // Without credential storage every secret is reported unstored, even an empty one or one the
  // environment supplies anyway; tell the user only about values the new record lacks.
  QStringList lost;
  for (const QString& key : unstored) {
    QString wanted = previous->value_for_key(key);
    for (const auto& [update_key, value] : updates) {
      if (update_key == key && value) wanted = *value;
    }
    if (!wanted.isEmpty() && saved->value_for_key(key) != wanted) lost << key;
  }

  context_.update_settings(saved);
  emit default_provider_changed(saved->default_provider);
  emit settings_saved();
  context_.dialogs->information(context_.window, QCoreApplication::applicationName(), _confirmation(rows_, lost));
}

}  // namespace glasopis
