#include "ui/settings_page.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "service/providers.h"
#include "core/display_format.h"
#include "core/text.h"

namespace glasopis {

namespace {

using ComboItems = std::vector<std::pair<QString, QString>>;  // label, value

QComboBox* _combo(const ComboItems& items, int initial_index, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  for (const auto& [label, value] : items) combo->addItem(label, value);
  combo->setCurrentIndex(initial_index);
  return combo;
}

// The item whose value equals `value`, the first one when none does.
int _index_of_value(const ComboItems& items, const QString& value) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].second == value) return static_cast<int>(i);
  }
  return 0;
}

QLineEdit* _line_edit(const QString& text, bool secret, QWidget* parent) {
  auto* edit = new QLineEdit(text, parent);
  // Password echo also keeps the value out of the clipboard.
  if (secret) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

QString _combo_value(const QComboBox* combo) { return combo->currentData().toString(); }

// The cloud transcription services' rows: settings key, label, a secret or not, and what an
// empty field saves.
struct CloudServiceRow {
  const char* key;
  const char* label;
  bool secret;
  const char* fallback;
};
constexpr CloudServiceRow kCloudServiceRows[] = {
    {"elevenlabsApiKey", "Ключ ElevenLabs", true, ""},
    {"elevenlabsModel", "Модель ElevenLabs Scribe", false, "scribe_v1"},
    {"assemblyaiApiKey", "Ключ AssemblyAI", true, ""},
    {"assemblyaiModel", "Модель AssemblyAI (пусто — выбор сервиса)", false, ""},
    {"speechmaticsApiKey", "Ключ Speechmatics", true, ""},
    {"speechmaticsModel", "Режим Speechmatics (enhanced или standard)", false, "enhanced"},
    {"gladiaApiKey", "Ключ Gladia", true, ""},
    {"sonixApiKey", "Ключ Sonix", true, ""},
    {"sonixLanguage", "Язык записей для Sonix", false, "ru"},
};

// How the confirmation names a secret that could not be stored.
QString _secret_display_name(const QString& key) {
  for (const CloudServiceRow& row : kCloudServiceRows) {
    if (key == QLatin1String(row.key)) return QString::fromUtf8(row.label);
  }
  if (key == QLatin1String("deepgramApiKey")) return QStringLiteral("Ключ Deepgram");
  if (key == QLatin1String("groqApiKey")) return QStringLiteral("Ключ Groq");
  if (key == QLatin1String("openaiApiKey")) return QStringLiteral("Ключ OpenAI");
  if (key == QLatin1String("huggingFaceToken")) return QStringLiteral("Токен Hugging Face");
  if (key == QLatin1String("syncToken")) return QStringLiteral("Токен синхронизации");
  if (key == QLatin1String("whisperServerApiKey")) return QStringLiteral("Ключ Whisper-сервера");
  return key;
}

// "Настройки сохранены." or, when secrets did not reach the credential storage and the new
// record therefore lacks them, one line per lost secret naming the variable that can supply it.
// Only names, never the values.
QString _confirmation(const QStringList& lost_secrets) {
  if (lost_secrets.isEmpty()) return QStringLiteral("Настройки сохранены.");
  QStringList lines{QStringLiteral("Настройки сохранены, но хранилище учётных данных недоступно.")};
  for (const QString& key : lost_secrets) {
    lines << QStringLiteral("%1 не сохранён: задайте его через переменную окружения %2.")
                 .arg(_secret_display_name(key), secret_environment_variable(key));
  }
  return lines.join(QLatin1Char('\n'));
}

const ComboItems kDeviceItems = {{QStringLiteral("CPU"), QStringLiteral("cpu")},
                                 {QStringLiteral("CUDA/NVIDIA"), QStringLiteral("cuda")},
                                 {QStringLiteral("Auto"), QStringLiteral("auto")}};
const ComboItems kComputeItems = {{QStringLiteral("int8"), QStringLiteral("int8")},
                                  {QStringLiteral("float32"), QStringLiteral("float32")},
                                  {QStringLiteral("float16"), QStringLiteral("float16")},
                                  {QStringLiteral("auto"), QStringLiteral("auto")}};
const ComboItems kSpeedItems = {{QStringLiteral("авто"), QStringLiteral("auto")},
                                {QStringLiteral("быстрее"), QStringLiteral("fast")},
                                {QStringLiteral("точнее"), QStringLiteral("accurate")}};
const ComboItems kAppearanceItems = {{QStringLiteral("как в системе"), QStringLiteral("system")},
                                     {QStringLiteral("светлое"), QStringLiteral("light")},
                                     {QStringLiteral("темное"), QStringLiteral("dark")}};
// The providers an engine runs, by their cards' names.
ComboItems _provider_items() {
  ComboItems items;
  for (const ProviderInfo& info : providers()) {
    if (info.active) items.emplace_back(info.name, info.id);
  }
  return items;
}

}  // namespace

SettingsPage::SettingsPage(AppContext& context, QWidget* parent) : QWidget(parent), context_(context) {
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

  root_value_ = new QLabel(wrappable_path(QDir::toNativeSeparators(settings.root_dir)), form);
  root_value_->setWordWrap(true);
  deepgram_key_input_ = _line_edit(settings.deepgram_api_key.value_or(QString()), true, form);
  huggingface_token_input_ = _line_edit(settings.huggingface_token.value_or(QString()), true, form);
  deepgram_model_input_ = _line_edit(settings.deepgram_model, false, form);
  whisper_model_input_ = _line_edit(settings.whisper_model, false, form);
  whisper_device_input_ = _combo(kDeviceItems, _index_of_value(kDeviceItems, settings.whisper_device), form);
  whisper_compute_input_ =
      _combo(kComputeItems, _index_of_value(kComputeItems, settings.whisper_compute_type), form);
  whisper_speed_input_ = _combo(kSpeedItems, _index_of_value(kSpeedItems, settings.whisper_speed), form);
  const ComboItems provider_items = _provider_items();
  // A provider no engine runs shows Deepgram, as the form always did for anything but local Whisper.
  const bool known_provider = std::any_of(provider_items.begin(), provider_items.end(),
                                          [&](const auto& item) { return item.second == settings.default_provider; });
  default_provider_input_ =
      _combo(provider_items, known_provider ? _index_of_value(provider_items, settings.default_provider) : 1, form);
  sync_url_input_ = _line_edit(settings.sync_url, false, form);
  sync_token_input_ = _line_edit(settings.sync_token.value_or(QString()), true, form);
  groq_key_input_ = _line_edit(settings.groq_api_key.value_or(QString()), true, form);
  openai_key_input_ = _line_edit(settings.openai_api_key.value_or(QString()), true, form);
  groq_whisper_model_input_ = _line_edit(settings.groq_whisper_model, false, form);
  openai_whisper_model_input_ = _line_edit(settings.openai_whisper_model, false, form);
  whisper_server_url_input_ = _line_edit(settings.whisper_server_url, false, form);
  whisper_server_url_input_->setPlaceholderText(QStringLiteral("http://gpu-box:8080/v1"));
  whisper_server_key_input_ = _line_edit(settings.whisper_server_api_key.value_or(QString()), true, form);
  whisper_server_key_input_->setPlaceholderText(QStringLiteral("если сервер требует ключ"));
  whisper_server_model_input_ = _line_edit(settings.whisper_server_model, false, form);
  for (const CloudServiceRow& row : kCloudServiceRows) {
    const QString key = QString::fromLatin1(row.key);
    cloud_service_inputs_.emplace_back(key, _line_edit(settings.value_for_key(key), row.secret, form));
  }
  cloud_jobs_input_ = new QSpinBox(form);
  cloud_jobs_input_->setRange(kCloudJobsMin, kCloudJobsMax);
  cloud_jobs_input_->setValue(settings.cloud_jobs_limit());
  appearance_input_ = _combo(kAppearanceItems, _index_of_value(kAppearanceItems, settings.appearance), form);
  // The look changes as soon as it is chosen, and is kept like the AI model choice is.
  connect(appearance_input_, &QComboBox::currentIndexChanged, this, [this] {
    context_.run_user_handler([this] {
      const QString value = _combo_value(appearance_input_);
      context_.update_settings(std::make_shared<const LocalSettings>(
          context_.settings->save_updates({{QStringLiteral("appearance"), value}})));
      emit appearance_changed(value);
    });
  });

  std::vector<std::pair<QString, QWidget*>> rows = {
      {QStringLiteral("Папка данных"), root_value_},
      {QStringLiteral("Ключ Deepgram API"), deepgram_key_input_},
      {QStringLiteral("Токен Hugging Face для спикеров"), huggingface_token_input_},
      {QStringLiteral("Модель Deepgram"), deepgram_model_input_},
      {QStringLiteral("Модель Whisper"), whisper_model_input_},
      {QStringLiteral("Режим Whisper"), whisper_device_input_},
      {QStringLiteral("Вычисления Whisper"), whisper_compute_input_},
      {QStringLiteral("Скорость и точность"), whisper_speed_input_},
      {QStringLiteral("Нейросеть по умолчанию"), default_provider_input_},
      {QStringLiteral("Адрес синхронизации"), sync_url_input_},
      {QStringLiteral("Токен синхронизации"), sync_token_input_},
      {QStringLiteral("Ключ Groq API"), groq_key_input_},
      {QStringLiteral("Модель Groq Whisper"), groq_whisper_model_input_},
      {QStringLiteral("Ключ OpenAI API"), openai_key_input_},
      {QStringLiteral("Модель OpenAI Whisper"), openai_whisper_model_input_},
      {QStringLiteral("Адрес Whisper-сервера"), whisper_server_url_input_},
      {QStringLiteral("Ключ Whisper-сервера"), whisper_server_key_input_},
      {QStringLiteral("Модель Whisper-сервера"), whisper_server_model_input_},
  };
  for (size_t i = 0; i < cloud_service_inputs_.size(); ++i) {
    rows.emplace_back(QString::fromUtf8(kCloudServiceRows[i].label), cloud_service_inputs_[i].second);
  }
  rows.emplace_back(QStringLiteral("Облачных заданий одновременно"), cloud_jobs_input_);
  rows.emplace_back(QStringLiteral("Оформление"), appearance_input_);
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    auto* label = new QLabel(rows[static_cast<std::size_t>(row)].first, form);
    label->setObjectName(QStringLiteral("formLabel"));
    // Long names take two lines in a narrow window rather than pushing the fields out of it.
    label->setWordWrap(true);
    grid->addWidget(label, row, 0);
    grid->addWidget(rows[static_cast<std::size_t>(row)].second, row, 1);
  }
  save_settings_button_ = new QPushButton(QStringLiteral("Сохранить настройки"), form);
  save_settings_button_->setObjectName(QStringLiteral("primaryButton"));
  grid->addWidget(save_settings_button_, static_cast<int>(rows.size()), 1, Qt::AlignLeft);
  connect(save_settings_button_, &QPushButton::clicked, this,
          [this] { context_.run_user_handler([this] { save_settings(); }); });

  layout->addWidget(form);
  layout->addStretch(1);
}

QLineEdit* SettingsPage::cloud_service_input(const QString& key) const {
  for (const auto& [row_key, input] : cloud_service_inputs_) {
    if (row_key == key) return input;
  }
  return nullptr;
}

void SettingsPage::save_settings() {
  const auto field = [](const QLineEdit* edit) { return trim_unicode(edit->text()); };
  const auto field_or = [&](const QLineEdit* edit, const QString& fallback) {
    const QString value = field(edit);
    return value.isEmpty() ? fallback : value;
  };
  QString sync_url = field(sync_url_input_);
  while (sync_url.endsWith(QLatin1Char('/'))) sync_url.chop(1);
  if (sync_url.isEmpty()) sync_url = default_sync_url();
  QString whisper_server_url = field(whisper_server_url_input_);
  while (whisper_server_url.endsWith(QLatin1Char('/'))) whisper_server_url.chop(1);

  SettingsUpdates updates = {
      {QStringLiteral("deepgramApiKey"), field(deepgram_key_input_)},
      {QStringLiteral("huggingFaceToken"), field(huggingface_token_input_)},
      {QStringLiteral("deepgramModel"), field_or(deepgram_model_input_, QStringLiteral("nova-3"))},
      {QStringLiteral("whisperModel"), field_or(whisper_model_input_, QStringLiteral("large-v3"))},
      {QStringLiteral("whisperDevice"), _combo_value(whisper_device_input_)},
      {QStringLiteral("whisperComputeType"), _combo_value(whisper_compute_input_)},
      {QStringLiteral("whisperSpeed"), _combo_value(whisper_speed_input_)},
      {QStringLiteral("defaultProvider"), _combo_value(default_provider_input_)},
      {QStringLiteral("syncUrl"), sync_url},
      {QStringLiteral("syncToken"), field(sync_token_input_)},
      {QStringLiteral("groqApiKey"), field(groq_key_input_)},
      {QStringLiteral("openaiApiKey"), field(openai_key_input_)},
      {QStringLiteral("groqWhisperModel"), field_or(groq_whisper_model_input_, QStringLiteral("whisper-large-v3-turbo"))},
      {QStringLiteral("openaiWhisperModel"), field_or(openai_whisper_model_input_, QStringLiteral("whisper-1"))},
      {QStringLiteral("whisperServerUrl"), whisper_server_url},
      {QStringLiteral("whisperServerApiKey"), field(whisper_server_key_input_)},
      {QStringLiteral("whisperServerModel"), field_or(whisper_server_model_input_, QStringLiteral("whisper-1"))},
      {QStringLiteral("cloudJobsAtOnce"), QString::number(cloud_jobs_input_->value())},
      {QStringLiteral("appearance"), _combo_value(appearance_input_)},
  };
  for (size_t i = 0; i < cloud_service_inputs_.size(); ++i) {
    updates.emplace_back(cloud_service_inputs_[i].first,
                         field_or(cloud_service_inputs_[i].second, QString::fromUtf8(kCloudServiceRows[i].fallback)));
  }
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
  context_.dialogs->information(context_.window, QCoreApplication::applicationName(), _confirmation(lost));
}

}  // namespace glasopis
