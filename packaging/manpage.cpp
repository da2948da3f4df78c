// Writes the manual pages of glasopis and glasopis-cli (roff, man macros) from the help the
// programs themselves print, so a page and `--help` never disagree.
//
//   glasopis-manpage glasopis|glasopis-cli DATE PAGE.1
#include <QCoreApplication>
#include <QSaveFile>
#include <QString>
#include <cstdio>

#include "build_config.h"
#include "cli/help.h"
#include "ui/command_line.h"

namespace {

// Text for roff: a backslash is printed with \e, a hyphen with \- (a minus that is never broken
// or turned into a dash, as options need), and no line starts with a control character.
QString _roff(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('\\'), QStringLiteral("\\e"));
  out.replace(QLatin1Char('-'), QStringLiteral("\\-"));
  QStringList lines = out.split(QLatin1Char('\n'));
  for (QString& line : lines) {
    if (line.startsWith(QLatin1Char('.')) || line.startsWith(QLatin1Char('\''))) line.prepend(QStringLiteral("\\&"));
  }
  return lines.join(QLatin1Char('\n'));
}

QString _tagged(const QString& tag, const QString& text) {
  return QStringLiteral(".TP\n.B %1\n%2\n").arg(_roff(tag), _roff(text));
}

QString _header(const QString& program, const QString& date, const QString& what) {
  return QStringLiteral(".TH %1 1 \"%2\" \"%3\" \"Гласопис\"\n.SH ИМЯ\n%4 \\- %5\n")
      .arg(_roff(program.toUpper()), date, _roff(program + QStringLiteral(" " GLASOPIS_VERSION_TEXT)), _roff(program),
           what);
}

// Where the data lives and what is read from the environment, for both programs.
const QString kEnvironmentAndFiles = QStringLiteral(
    ".SH ОКРУЖЕНИЕ\n"
    ".TP\n"
    ".B LOCAL_TRANSCRIBER_ROOT\n"
    "папка данных; без неё \\(em ~/Glasopis\n"
    ".TP\n"
    ".BR DEEPGRAM_API_KEY \", \" GROQ_API_KEY \", \" OPENAI_API_KEY \", \" HF_TOKEN\n"
    "ключи сервисов на случай, когда хранилище паролей системы недоступно\n"
    ".SH ФАЙЛЫ\n"
    ".TP\n"
    ".I ~/Glasopis/data/settings.json\n"
    "настройки\n"
    ".TP\n"
    ".I ~/Glasopis/data/local\\-transcriber.sqlite\n"
    "база заданий\n");

QString _window_page(const QString& date) {
  QString page = _header(QStringLiteral("glasopis"), date, QStringLiteral("аудио- и видеозаписи в текст и учебные материалы"));
  page += QStringLiteral(".SH ОБЗОР\n.B glasopis\n.RI [ ПАРАМЕТРЫ ]\n.RI [ ФАЙЛ \" или \" ПАПКА ...]\n");
  page += QStringLiteral(".SH ОПИСАНИЕ\n") + _roff(glasopis::window_description()) + QLatin1Char('\n');
  page += QStringLiteral(".SH ПАРАМЕТРЫ\n");
  for (const auto& [term, text] : glasopis::window_options()) page += _tagged(term, text);
  return page + kEnvironmentAndFiles + QStringLiteral(".SH СМ. ТАКЖЕ\n.BR glasopis\\-cli (1)\n");
}

QString _cli_page(const QString& date) {
  using namespace glasopis::cli;
  QString page = _header(QStringLiteral("glasopis-cli"), date, QStringLiteral("транскрибация записей в Гласописе без окна"));
  page += QStringLiteral(".SH ОБЗОР\n.B glasopis\\-cli\n.I КОМАНДА\n.RI [ ПАРАМЕТРЫ ]\n");
  page += QStringLiteral(
      ".SH ОПИСАНИЕ\n"
      ".B glasopis\\-cli\n"
      "выполняет из терминала те же задания, что и окно Гласописа: извлекает звук с помощью FFmpeg,\n"
      "расшифровывает запись локальным Whisper или сервисом Deepgram, готовит учебные материалы и\n"
      "экспортирует результаты. Он работает с той же папкой данных, настройками и базой заданий, что\n"
      "и окно; с одной папкой данных одновременно работает только одна программа.\n");
  page += QStringLiteral(".SH КОМАНДЫ\n");
  for (const CommandHelp& command : command_help()) {
    page += _tagged(command.name + QLatin1Char(' ') + command.synopsis, summary_sentence(command));
    page += QStringLiteral(".RS\n");
    for (const OptionHelp& option : command.options) page += _tagged(option.term, option.text);
    page += QStringLiteral(".RE\n");
  }
  page += QStringLiteral(".SH ОБЩИЕ ПАРАМЕТРЫ\n");
  for (const OptionHelp& option : general_option_help()) page += _tagged(option.term, option.text);
  page += QStringLiteral(".SH КОДЫ ВЫХОДА\n");
  for (const ExitStatusHelp& status : exit_status_help()) page += _tagged(QString::number(status.status), status.text);
  return page + kEnvironmentAndFiles + QStringLiteral(".SH СМ. ТАКЖЕ\n.BR glasopis (1)\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  const QString program = args.value(1);
  if (args.size() != 4 || (program != QLatin1String("glasopis") && program != QLatin1String("glasopis-cli"))) {
    std::fprintf(stderr, "usage: glasopis-manpage glasopis|glasopis-cli DATE PAGE.1\n");
    return 2;
  }
  const QString page = program == QLatin1String("glasopis") ? _window_page(args[2]) : _cli_page(args[2]);
  QSaveFile file(args[3]);
  if (!file.open(QIODevice::WriteOnly) || file.write(page.toUtf8()) < 0 || !file.flush() || !file.commit()) {
    std::fprintf(stderr, "glasopis-manpage: cannot write %s: %s\n", qPrintable(args[3]), qPrintable(file.errorString()));
    return 1;
  }
  return 0;
}
