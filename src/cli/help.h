#pragma once
// What glasopis-cli tells about itself: its commands with their options, the exit statuses and
// the version. The terminal help and the manual page are both made from these records.
#include <QString>
#include <vector>

namespace glasopis::cli {

struct OptionHelp {
  QString term;  // "--limit N", "PATH..."
  QString text;
};

struct CommandHelp {
  QString name;
  QString synopsis;  // the arguments after the command's name
  QString summary;   // one line
  std::vector<OptionHelp> options;
};

struct ExitStatusHelp {
  int status;
  QString text;
};

// Every command, in the order the help lists them.
const std::vector<CommandHelp>& command_help();
// The command named `name`, or nullptr.
const CommandHelp* find_command_help(const QString& name);
const std::vector<ExitStatusHelp>& exit_status_help();
// The options every command understands (help, version).
const std::vector<OptionHelp>& general_option_help();

// The command's one line as a sentence: capital letter, full stop.
QString summary_sentence(const CommandHelp& command);

// `glasopis-cli --help`: every command with one line of explanation.
QString usage_text();
// `glasopis-cli COMMAND --help`: the command's synopsis and options.
QString command_usage_text(const CommandHelp& command);
// `glasopis-cli --version`.
QString version_text();

}  // namespace glasopis::cli
