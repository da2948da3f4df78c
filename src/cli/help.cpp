#include "cli/help.h"

#include "build_config.h"
#include "core/ai_providers.h"
#include "export/job_export.h"
#include "service/providers.h"

namespace glasopis::cli {

namespace {

// The AI text providers the chain knows.
QString _ai_providers() { return QStringLiteral("--provider ") + ai_provider_ids().join(QLatin1Char('|')); }

// The engines that run today, so the help never offers one that is still to come.
QString _providers() { return QStringLiteral("--provider ") + active_provider_ids().join(QLatin1Char('|')); }

OptionHelp _provider_option() {
  return {_providers(), QStringLiteral("движок транскрибации; без параметра — движок по умолчанию из настроек")};
}

// Options and explanations indented as in the help of most terminal programs.
void _append_options(QString& text, const std::vector<OptionHelp>& options) {
  for (const OptionHelp& option : options) {
    text += QStringLiteral("  %1\n      %2\n").arg(option.term, option.text);
  }
}

}  // namespace

const std::vector<CommandHelp>& command_help() {
  static const std::vector<CommandHelp> commands = {
      {QStringLiteral("add"),
       QLatin1Char('[') + _providers() + QStringLiteral("] [--no-glossary] PATH..."),
       QStringLiteral("поставить файлы и папки в очередь и следить за заданиями до конца"),
       {_provider_option(),
        {QStringLiteral("--no-glossary"),
         QStringLiteral("без словаря: движок не получает словарь, услышанные формы не заменяются")},
        {QStringLiteral("PATH..."),
         QStringLiteral("медиафайлы или папки; в папках берутся медиафайлы на любой глубине")}}},
      {QStringLiteral("record"),
       QStringLiteral("[--device NAME] [--seconds N] [") + _providers() +
           QStringLiteral("] | --list-devices | --recover"),
       QStringLiteral("записать звук с микрофона, сохранить запись как задание и следить за ним до конца"),
       {{QStringLiteral("--device NAME"),
         QStringLiteral("устройство записи (название или идентификатор из --list-devices); без параметра — "
                        "устройство по умолчанию")},
        {QStringLiteral("--seconds N"),
         QStringLiteral("остановить запись после N секунд звука; без параметра — по Ctrl+C (запись сохраняется)")},
        _provider_option(),
        {QStringLiteral("--list-devices"),
         QStringLiteral("только перечислить устройства записи: идентификатор и название")},
        {QStringLiteral("--recover"),
         QStringLiteral(
             "только сохранить как задания записи, прерванные сбоем (они сохраняются и перед новой записью)")}}},
      {QStringLiteral("list"),
       QStringLiteral("[--limit N] [--json]"),
       QStringLiteral("последние задания, новые первыми"),
       {{QStringLiteral("--limit N"), QStringLiteral("не больше N заданий (по умолчанию 100)")},
        {QStringLiteral("--json"), QStringLiteral("список в JSON вместо строк с табуляцией")}}},
      {QStringLiteral("show"),
       QStringLiteral("ID [--field NAME] [--json]"),
       QStringLiteral("одно задание со всеми полями или одно поле как оно хранится"),
       {{QStringLiteral("ID"), QStringLiteral("идентификатор задания")},
        {QStringLiteral("--field NAME"), QStringLiteral("только значение поля NAME, без перевода строки в конце")},
        {QStringLiteral("--json"), QStringLiteral("задание одним объектом JSON")}}},
      {QStringLiteral("settings"),
       QStringLiteral("[--json]"),
       QStringLiteral("действующие настройки; вместо секретов — только set или not set"),
       {{QStringLiteral("--json"), QStringLiteral("настройки одним объектом JSON")}}},
      {QStringLiteral("speakers"),
       QStringLiteral("ID [--name N=ИМЯ]..."),
       QStringLiteral("разметить спикеров готового задания и дождаться результата или назвать спикеров"),
       {{QStringLiteral("ID"), QStringLiteral("идентификатор задания с готовой транскрибацией")},
        {QStringLiteral("--name N=ИМЯ"),
         QStringLiteral("имя спикера N (1 — первый заговоривший) вместо «Спикер N»; пустое имя убирает прежнее; "
                        "разметка при этом не запускается")}}},
      {QStringLiteral("retry"),
       QStringLiteral("ID [") + _providers() + QLatin1Char(']'),
       QStringLiteral("обработать задание заново и следить за ним до конца"),
       {{QStringLiteral("ID"), QStringLiteral("идентификатор задания")}, _provider_option()}},
      {QStringLiteral("resume"),
       QStringLiteral("ID"),
       QStringLiteral("продолжить прерванное задание локального Whisper после сохраненных фрагментов"),
       {{QStringLiteral("ID"), QStringLiteral("идентификатор задания")}}},
      {QStringLiteral("ai"),
       QStringLiteral("ID [") + _ai_providers() + QStringLiteral("] [--model NAME]"),
       QStringLiteral("заново написать AI-материалы по сохраненной транскрипции"),
       {{QStringLiteral("ID"), QStringLiteral("идентификатор задания с готовой транскрибацией")},
        {_ai_providers(), QStringLiteral("AI-провайдер; без параметра — цепочка провайдеров из настроек")},
        {QStringLiteral("--model NAME"), QStringLiteral("модель этого провайдера")}}},
      {QStringLiteral("translate"),
       QStringLiteral("ID --to LANG"),
       QStringLiteral("перевести субтитры задания через AI-провайдеров (новая вкладка «Субтитры (LANG)»)"),
       {{QStringLiteral("ID"), QStringLiteral("идентификатор задания с готовыми субтитрами")},
        {QStringLiteral("--to LANG"), QStringLiteral("язык: en, de, fr, es, zh, uk или kk")}}},
      {QStringLiteral("delete"),
       QStringLiteral("ID... [--yes]"),
       QStringLiteral("удалить задания вместе с их файлами"),
       {{QStringLiteral("ID..."), QStringLiteral("идентификаторы заданий")},
        {QStringLiteral("--yes"),
         QStringLiteral("без вопроса; без терминала на стандартном вводе этот параметр обязателен")}}},
      {QStringLiteral("export"),
       QStringLiteral("ID --tab KEY --out PATH [--filter TEXT] [--force]"),
       QStringLiteral("записать один результат в файл так, как его экспортирует окно"),
       {{QStringLiteral("ID"), QStringLiteral("идентификатор задания")},
        {QStringLiteral("--tab KEY"),
         QStringLiteral("вкладка результата: ") + result_keys().join(QStringLiteral(", "))},
        {QStringLiteral("--out PATH"), QStringLiteral("файл, в который записать результат")},
        {QStringLiteral("--filter TEXT"),
         QStringLiteral("фильтр диалога сохранения, например \"Text (*.txt)\"; задаёт формат и расширение файла")},
        {QStringLiteral("--force"), QStringLiteral("заменить файл, если он уже есть")}}},
      {QStringLiteral("search"),
       QStringLiteral("QUERY [--limit N] [--json]"),
       QStringLiteral("найти слова во всех заданиях: по строке на совпадение, лучшие задания первыми"),
       {{QStringLiteral("QUERY"),
         QStringLiteral("слова в любой форме (все должны найтись), \"фраза в кавычках\", слово* — начало слова")},
        {QStringLiteral("--limit N"), QStringLiteral("не больше N совпадений (по умолчанию 20)")},
        {QStringLiteral("--json"), QStringLiteral("совпадения в JSON вместо строк с табуляцией")}}},
      {QStringLiteral("glossary"),
       QStringLiteral("list [--json] | add TERM [--heard-as FORM]... | remove TERM"),
       QStringLiteral("словарь имен и терминов: его получает каждый движок, услышанные формы исправляются"),
       {{QStringLiteral("list"),
         QStringLiteral("слова словаря, чаще исправляемые первыми: слово, услышанные формы через запятую, "
                        "сколько раз исправлено")},
        {QStringLiteral("add TERM"), QStringLiteral("добавить слово или фразу (уже записанному — новые формы)")},
        {QStringLiteral("--heard-as FORM"),
         QStringLiteral("как движок пишет его вместо этого; такие слова в новых заданиях заменяются на TERM")},
        {QStringLiteral("remove TERM"), QStringLiteral("убрать слово из словаря")},
        {QStringLiteral("--json"), QStringLiteral("словарь в JSON вместо строк с табуляцией")}}},
  };
  return commands;
}

const CommandHelp* find_command_help(const QString& name) {
  for (const CommandHelp& command : command_help()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

const std::vector<ExitStatusHelp>& exit_status_help() {
  static const std::vector<ExitStatusHelp> statuses = {
      {0, QStringLiteral("успех; для add и retry — каждое задание завершилось со статусом done")},
      {1, QStringLiteral("ошибка; её текст — в стандартном потоке ошибок")},
      {2, QStringLiteral("неверный вызов: неизвестная команда или параметр")},
      {3, QStringLiteral("с папкой данных уже работает другая программа")},
  };
  return statuses;
}

const std::vector<OptionHelp>& general_option_help() {
  static const std::vector<OptionHelp> options = {
      {QStringLiteral("-h, --help"), QStringLiteral("эта справка; после команды — параметры команды")},
      {QStringLiteral("-v, --version"), QStringLiteral("версия программы")},
  };
  return options;
}

QString usage_text() {
  QString text = QStringLiteral("Использование: glasopis-cli КОМАНДА [ПАРАМЕТРЫ]\n\nКоманды:\n");
  for (const CommandHelp& command : command_help()) {
    text += QStringLiteral("  %1 %2\n      %3\n").arg(command.name, command.synopsis, command.summary);
  }
  text += QStringLiteral("\nОбщие параметры:\n");
  _append_options(text, general_option_help());
  text += QStringLiteral("\nКоды выхода:\n");
  for (const ExitStatusHelp& status : exit_status_help()) {
    text += QStringLiteral("  %1  %2\n").arg(status.status).arg(status.text);
  }
  return text;
}

QString summary_sentence(const CommandHelp& command) {
  return command.summary.left(1).toUpper() + command.summary.mid(1) + QLatin1Char('.');
}

QString command_usage_text(const CommandHelp& command) {
  QString text = QStringLiteral("Использование: glasopis-cli %1 %2\n\n%3\n\nПараметры:\n")
                     .arg(command.name, command.synopsis, summary_sentence(command));
  _append_options(text, command.options);
  return text;
}

QString version_text() { return QStringLiteral("glasopis-cli (Гласопис) " GLASOPIS_VERSION_TEXT "\n"); }

}  // namespace glasopis::cli
