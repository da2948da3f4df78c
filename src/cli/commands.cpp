#include "cli/commands.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cli/help.h"
#include "cli/record_loop.h"
#include "core/ai_processing.h"
#include "core/ai_providers.h"
#include "core/subtitle_translation.h"
#include "core/text.h"
#include "core/transcript_outputs.h"
#include "export/export_files.h"
#include "export/job_export.h"
#include "media/media.h"
#include "platform/process_runner.h"
#include "platform/tools.h"
#include "record/recorder.h"
#if GLASOPIS_WITH_WEBSOCKETS
#include "record/deepgram_live.h"
#endif
#include "record/saving.h"
#include "service/providers.h"
#include "service/service.h"
#include "settings/config.h"
#include "store/glossary.h"
#include "store/search.h"
#include "store/storage.h"

namespace glasopis::cli {

using json = nlohmann::ordered_json;

namespace {

class UsageError : public Error {
 public:
  using Error::Error;
};

void _out(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fflush(stdout);
}

void _err(const QString& text) {
  const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  std::fflush(stderr);
}

bool _is_help_option(const QString& arg) { return arg == QLatin1String("--help") || arg == QLatin1String("-h"); }

bool _asks_for_help(const QStringList& args) {
  for (const QString& arg : args) {
    if (arg == QLatin1String("--")) return false;
    if (_is_help_option(arg)) return true;
  }
  return false;
}

// Options with a value and flags, the rest positional.
struct Parsed {
  std::map<QString, QString> options;
  QStringList flags;
  QStringList positional;
};

Parsed _parse(const QStringList& args, const QStringList& value_options, const QStringList& flag_options) {
  Parsed parsed;
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == QLatin1String("--")) {
      parsed.positional << args.mid(i + 1);
      break;
    }
    if (value_options.contains(a)) {
      if (i + 1 >= args.size()) throw UsageError(QStringLiteral("Не указано значение для %1.").arg(a));
      parsed.options[a] = args[++i];
    } else if (flag_options.contains(a)) {
      parsed.flags << a;
    } else if (a.startsWith(QLatin1String("--"))) {
      throw UsageError(QStringLiteral("Неизвестный параметр: %1").arg(a));
    } else {
      parsed.positional << a;
    }
  }
  return parsed;
}

json _text(const QString& value) { return to_utf8(value); }
json _opt_number(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

QString _dump(const json& value) {
  return QString::fromStdString(value.dump(2, ' ', false, json::error_handler_t::replace));
}

// A field of a tab-separated line: a tab or a line break inside it (a file may be named so) would
// split the job's one line, so they are written as \t, \n and \r, and a backslash as \\.
QString _tsv_field(const QString& text) {
  QString field;
  field.reserve(text.size());
  for (const QChar c : text) {
    switch (c.unicode()) {
      case u'\\':
        field += QStringLiteral("\\\\");
        break;
      case u'\t':
        field += QStringLiteral("\\t");
        break;
      case u'\n':
        field += QStringLiteral("\\n");
        break;
      case u'\r':
        field += QStringLiteral("\\r");
        break;
      default:
        field += c;
    }
  }
  return field;
}

QString _time_text(double seconds) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000.0))
      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString _field_text(const json& value) {
  if (value.is_null()) return QString();
  if (value.is_string()) return from_utf8(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

// Settings values that could not be used are told once per run, on the error stream.
std::shared_ptr<const LocalSettings> _load_settings() {
  auto settings = std::make_shared<const LocalSettings>(LocalSettings::load());
  static bool warned = false;
  if (!warned) {
    warned = true;
    for (const QString& warning : settings->warnings) _err(warning);
  }
  return settings;
}

std::atomic<int> g_interrupts{0};

// The first Ctrl+C asks the jobs to stop; a second one ends the program at once.
extern "C" void _on_interrupt(int) {
  if (g_interrupts.fetch_add(1) > 0) std::_Exit(130);
}

constexpr int kStoppedStatus = 130;

// Prints one line per status or message change of each job as the service writes it, until
// every job is final and both queues are empty. Gives true when every job ended "done".
class JobFollower {
 public:
  void print_if_changed(const LocalJob& job) {
    std::lock_guard lock(mutex_);
    const QString message = job.message.value_or(QString());
    auto& last = seen_[job.id];
    if (last.first == job.status && last.second == message) return;
    last = {job.status, message};
    QString line = QStringLiteral("%1\t%2\t%3").arg(job.id, job.status, message);
    if (job.status == QLatin1String("error") && job.error) line += QStringLiteral("\t") + *job.error;
    _out(line + QLatin1Char('\n'));
  }

 private:
  std::mutex mutex_;
  std::map<QString, std::pair<QString, QString>> seen_;
};

// Waits until both queues are idle. Ctrl+C stops the jobs `job_ids` (see stop_job), and the
// wait goes on until they are marked. Gives the exit status: 0 when every job ended "done",
// 130 when stopped, 1 otherwise.
int _wait_for_jobs(LocalTranscriberService& service, const QStringList& job_ids) {
  bool stopping = false;
  while (!service.is_idle()) {
    if (!stopping && g_interrupts.load() > 0) {
      stopping = true;
      _err(QStringLiteral("Останавливаю задания… Ещё одно нажатие Ctrl+C завершит программу сразу."));
      for (const QString& id : job_ids) {
        try {
          service.stop_job(id);
        } catch (const JobNotFoundError&) {
          // Deleted meanwhile: nothing to stop.
        }
      }
    }
    QThread::msleep(100);
  }
  if (stopping || g_interrupts.load() > 0) return kStoppedStatus;
  // Writes the store refused while the jobs ran get one more try before the verdict.
  service.store_unstored_writes();
  bool all_done = true;
  for (const QString& id : job_ids) {
    // A status of 1 always comes with its reason on the error stream.
    if (const auto unstored = service.unstored_failure(id)) {
      all_done = false;
      _err(QStringLiteral("%1: %2").arg(id, *unstored));
      continue;
    }
    try {
      const LocalJob job = service.store().get_job(id);
      // A retry that failed and kept the earlier result is "done", but not a success.
      all_done = all_done && job.status == QLatin1String("done") && job.message != kept_result_message();
      if (job.error)
        _err(QStringLiteral("%1: %2").arg(id, *job.error));
      else if (job.status != QLatin1String("done"))
        _err(QStringLiteral("%1: %2").arg(id, job.message.value_or(job.status)));
    } catch (const JobNotFoundError& e) {
      all_done = false;
      _err(e.message());
    } catch (const std::exception& e) {
      all_done = false;
      _err(QStringLiteral("%1: %2").arg(id, QString::fromUtf8(e.what())));
    }
  }
  return all_done ? 0 : 1;
}

std::optional<QString> _provider_option(const Parsed& p) {
  auto it = p.options.find(QStringLiteral("--provider"));
  if (it == p.options.end()) return std::nullopt;
  const QStringList ids = active_provider_ids();
  if (!ids.contains(it->second)) {
    QString choices = ids.first();
    for (qsizetype i = 1; i < ids.size(); ++i)
      choices += (i + 1 == ids.size() ? QStringLiteral(" или ") : QStringLiteral(", ")) + ids[i];
    throw UsageError(QStringLiteral("Провайдер должен быть %1.").arg(choices));
  }
  return it->second;
}

// Starts the service, queues work with `queue`, prints the new jobs' ids and then one line per
// change until everything is finished. Exit status 0 when every job ended "done".
int _queue_and_follow(const std::function<std::vector<LocalJob>(LocalTranscriberService&)>& queue) {
  std::signal(SIGINT, _on_interrupt);
  auto settings = _load_settings();
  LocalTranscriberService service(settings, LocalJobStore(settings->database_path), shared_default_http_client(),
                                  shared_default_process_runner());
  JobFollower follower;
  std::vector<LocalJob> jobs;
  // Recursive: a retry's own reset is printed from this thread while the lock is held.
  std::recursive_mutex printing;
  {
    // The ids come first; the workers' lines wait until they are printed.
    std::unique_lock hold(printing);
    // Writes made while queuing on this thread (a retry's reset) are printed after the ids.
    bool queuing = true;
    const auto queuing_thread = std::this_thread::get_id();
    service.set_job_observer([&follower, &printing, &queuing, queuing_thread](const LocalJob& job) {
      std::lock_guard wait_for_ids(printing);
      if (queuing && std::this_thread::get_id() == queuing_thread) return;
      follower.print_if_changed(job);
    });
    jobs = queue(service);
    // Nothing to follow is not a success: a script must be able to tell.
    if (jobs.empty()) return 1;
    for (const LocalJob& job : jobs) _out(job.id + QLatin1Char('\n'));
    for (const LocalJob& job : jobs) follower.print_if_changed(job);
    queuing = false;
  }
  QStringList ids;
  for (const LocalJob& job : jobs) ids << job.id;
  const int status = _wait_for_jobs(service, ids);
  service.join();
  return status;
}

int _cmd_retry(const QStringList& args) {
  const Parsed p = _parse(args, {QStringLiteral("--provider")}, {});
  if (p.positional.size() != 1) throw UsageError(QStringLiteral("Укажите один идентификатор задания."));
  const std::optional<QString> provider = _provider_option(p);
  return _queue_and_follow([&](LocalTranscriberService& service) {
    return std::vector<LocalJob>{service.retry_job(p.positional.first(), provider)};
  });
}

// Only the AI stage again, on the stored transcript. Exit status 1 when the AI stage failed too.
int _cmd_ai(const QStringList& args) {
  const Parsed p = _parse(args, {QStringLiteral("--provider"), QStringLiteral("--model")}, {});
  if (p.positional.size() != 1) throw UsageError(QStringLiteral("Укажите один идентификатор задания."));
  std::optional<QString> ai_provider;
  if (const auto it = p.options.find(QStringLiteral("--provider")); it != p.options.end()) {
    const QStringList ids = ai_provider_ids();
    if (!ids.contains(it->second)) {
      throw UsageError(QStringLiteral("AI-провайдер должен быть %1 или %2.")
                           .arg(ids.mid(0, ids.size() - 1).join(QStringLiteral(", ")), ids.last()));
    }
    ai_provider = it->second;
  }
  std::optional<QString> model;
  if (const auto it = p.options.find(QStringLiteral("--model")); it != p.options.end()) model = it->second;
  const QString id = p.positional.first();
  const int status = _queue_and_follow([&](LocalTranscriberService& service) {
    return std::vector<LocalJob>{service.rerun_ai(id, ai_provider, model)};
  });
  if (status != 0) return status;
  const LocalJob job = LocalJobStore(_load_settings()->database_path).get_job(id);
  return job.message && job.message->startsWith(AI_FAILURE_PREFIX) ? 1 : 0;
}

// The subtitles translated by the AI chain, as the window's "Перевести субтитры…" does. Exit
// status 1 when the translation was refused (the reason is printed and nothing was stored).
int _cmd_translate(const QStringList& args) {
  const Parsed p = _parse(args, {QStringLiteral("--to")}, {});
  const auto to = p.options.find(QStringLiteral("--to"));
  if (p.positional.size() != 1 || to == p.options.end())
    throw UsageError(QStringLiteral("Укажите идентификатор задания и язык: translate ID --to en."));
  if (!find_subtitle_language(to->second)) {
    QStringList codes;
    for (const SubtitleLanguage& language : subtitle_languages()) codes << QString::fromLatin1(language.code);
    throw UsageError(QStringLiteral("Язык должен быть одним из: %1.").arg(codes.join(QStringLiteral(", "))));
  }
  const QString id = p.positional.first();
  const QString language = to->second.toLower();
  const int status = _queue_and_follow([&](LocalTranscriberService& service) {
    return std::vector<LocalJob>{service.translate_job_subtitles(id, language)};
  });
  if (status != 0) return status;
  const LocalJob job = LocalJobStore(_load_settings()->database_path).get_job(id);
  if (job.message && job.message->startsWith(TRANSLATION_DONE_PREFIX)) return 0;
  _err(job.message.value_or(QStringLiteral("Перевод не сделан.")));
  return 1;
}

int _cmd_resume(const QStringList& args) {
  const Parsed p = _parse(args, {}, {});
  if (p.positional.size() != 1) throw UsageError(QStringLiteral("Укажите один идентификатор задания."));
  return _queue_and_follow([&](LocalTranscriberService& service) {
    return std::vector<LocalJob>{service.resume_job(p.positional.first())};
  });
}

int _cmd_delete(const QStringList& args) {
  const Parsed p = _parse(args, {}, {QStringLiteral("--yes")});
  if (p.positional.isEmpty()) throw UsageError(QStringLiteral("Укажите хотя бы один идентификатор задания."));
  if (!p.flags.contains(QStringLiteral("--yes"))) {
#ifdef Q_OS_WIN
    const bool terminal = _isatty(_fileno(stdin)) != 0;
#else
    const bool terminal = isatty(fileno(stdin)) != 0;
#endif
    if (!terminal) {
      throw UsageError(QStringLiteral("Удаление без подтверждения: добавьте --yes."));
    }
  }
  auto settings = _load_settings();
  // As every command that changes jobs: with a window or an `add` at work on this data folder, a
  // job may be running, and its worker would go on writing to a job that is gone.
  const std::unique_ptr<QLockFile> lock = take_data_folder_lock(*settings);
  LocalJobStore store(settings->database_path);
  const QString forecast = trash_forecast_text(store.job_source_files(p.positional).size());
  if (p.flags.contains(QStringLiteral("--yes"))) {
    _out(QStringLiteral("Удаляю заданий: %1. %2\n").arg(p.positional.size()).arg(forecast));
  } else {
    _out(QStringLiteral("Удалить заданий: %1 вместе со всеми их файлами? %2 [y/N] ")
             .arg(p.positional.size())
             .arg(forecast));
    char answer[16] = {};
    if (!std::fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y')) {
      _err(QStringLiteral("Ничего не удалено."));
      return 1;
    }
  }
  const DeletionTotals result = store.delete_jobs_completely(p.positional);
  _out(deletion_result_text(result) + QLatin1Char('\n'));
  return 0;
}

int _cmd_add(const QStringList& args) {
  const Parsed p = _parse(args, {QStringLiteral("--provider")}, {QStringLiteral("--no-glossary")});
  if (p.positional.isEmpty()) throw UsageError(QStringLiteral("Укажите хотя бы один файл или папку."));
  const std::optional<QString> provider = _provider_option(p);
  return _queue_and_follow([&](LocalTranscriberService& service) {
    QStringList skipped;
    std::vector<LocalJob> jobs =
        service.add_paths(p.positional, provider, &skipped, !p.flags.contains(QStringLiteral("--no-glossary")));
    if (!skipped.isEmpty()) _err(skipped_names_text(skipped));
    if (jobs.empty()) _err(QStringLiteral("Медиафайлы не найдены."));
    return jobs;
  });
}

// The word list: list, add TERM [--heard-as FORM]..., remove TERM.
int _cmd_glossary(const QStringList& args) {
  // --heard-as may be given more than once; the parser keeps one value per option.
  QStringList rest = args;
  QStringList heard;
  for (qsizetype i = 0; i < rest.size();) {
    if (rest[i] == QLatin1String("--")) break;
    if (rest[i] == QLatin1String("--heard-as")) {
      if (i + 1 >= rest.size()) throw UsageError(QStringLiteral("Не указано значение для --heard-as."));
      heard << rest[i + 1];
      rest.remove(i, 2);
    } else {
      ++i;
    }
  }
  const Parsed p = _parse(rest, {}, {QStringLiteral("--json")});
  if (p.positional.isEmpty()) throw UsageError(QStringLiteral("Укажите list, add или remove."));
  const QString action = p.positional.first();
  const QStringList words = p.positional.mid(1);
  const bool json_wanted = p.flags.contains(QStringLiteral("--json"));
  if (action == QLatin1String("list")) {
    if (!words.isEmpty() || !heard.isEmpty())
      throw UsageError(QStringLiteral("Лишние аргументы: %1").arg((words + heard).join(' ')));
  } else if (action == QLatin1String("add") || action == QLatin1String("remove")) {
    if (words.size() != 1 || json_wanted)
      throw UsageError(QStringLiteral("Укажите одно слово или фразу (фразу — в кавычках)."));
    if (action == QLatin1String("remove") && !heard.isEmpty())
      throw UsageError(QStringLiteral("--heard-as нужен только для add."));
  } else {
    throw UsageError(QStringLiteral("Неизвестное действие со словарем: %1").arg(action));
  }
  auto settings = _load_settings();
  LocalJobStore store(settings->database_path);  // makes the list's tables in an older database
  const GlossaryStore glossary(settings->database_path);
  if (action == QLatin1String("list")) {
    const std::vector<GlossaryTerm> terms = glossary.terms();
    if (json_wanted) {
      json list = json::array();
      for (const GlossaryTerm& term : terms) {
        json forms = json::array();
        for (const QString& form : term.heard_as) forms.push_back(_text(form));
        list.push_back({{"term", _text(term.term)}, {"heard_as", forms}, {"corrections", term.corrections}});
      }
      _out(_dump(list) + QLatin1Char('\n'));
      return 0;
    }
    for (const GlossaryTerm& term : terms) {
      _out(QStringLiteral("%1\t%2\t%3\n")
               .arg(_tsv_field(term.term), _tsv_field(heard_forms_text(term.heard_as)))
               .arg(term.corrections));
    }
    return 0;
  }
  const QString term = words.first();
  if (action == QLatin1String("add")) {
    const GlossaryTerm stored = glossary.add(term, heard);
    _out(stored.heard_as.isEmpty()
             ? QStringLiteral("В словаре: %1\n").arg(stored.term)
             : QStringLiteral("В словаре: %1 (слышится как %2)\n").arg(stored.term, heard_forms_text(stored.heard_as)));
    return 0;
  }
  if (!glossary.remove(term)) {
    _err(QStringLiteral("В словаре нет «%1».").arg(term));
    return 1;
  }
  return 0;
}

// Records, then saves the recording (and any a crash left) as jobs and follows them like `add`.
int _cmd_record(const QStringList& args) {
  const Parsed p = _parse(args, {QStringLiteral("--device"), QStringLiteral("--seconds"), QStringLiteral("--provider")},
                          {QStringLiteral("--list-devices"), QStringLiteral("--recover")});
  if (!p.positional.isEmpty()) throw UsageError(QStringLiteral("Лишние аргументы: %1").arg(p.positional.join(' ')));
  if (p.flags.contains(QStringLiteral("--list-devices"))) {
    const QList<QAudioDevice> inputs = audio_inputs();
    if (inputs.isEmpty()) {
      _err(no_audio_input_text());
      return 1;
    }
    for (const QAudioDevice& input : inputs) {
      _out(QStringLiteral("%1\t%2\n").arg(_tsv_field(QString::fromUtf8(input.id())), _tsv_field(input.description())));
    }
    return 0;
  }
  const bool recover_only = p.flags.contains(QStringLiteral("--recover"));
  const std::optional<QString> provider = _provider_option(p);
  Recorder::Options options;
  if (const auto it = p.options.find(QStringLiteral("--device")); it != p.options.end()) options.device = it->second;
  if (const auto it = p.options.find(QStringLiteral("--seconds")); it != p.options.end()) {
    bool ok = false;
    const double seconds = it->second.toDouble(&ok);
    if (!ok || !(seconds > 0) || seconds > 24 * 3600) {
      throw UsageError(QStringLiteral("--seconds должен быть положительным числом секунд (не больше суток)."));
    }
    options.max_seconds = seconds;
  }
  auto settings = _load_settings();
  options.provider = provider.value_or(settings->default_provider);
  std::vector<UnfinishedRecording> left;
  std::optional<UnfinishedRecording> made;
  {
    // The data folder is held while recording: with a window or another command at work on it, the
    // recording could not become a job at the end. With local Whisper chosen a service holds it,
    // and decodes the live draft on its job queue.
    const bool local_draft = !recover_only && options.provider == QLatin1String("local_whisper");
    std::unique_ptr<QLockFile> lock;
    std::unique_ptr<LocalTranscriberService> draft_service;
    if (local_draft) {
      draft_service =
          std::make_unique<LocalTranscriberService>(settings, LocalJobStore(settings->database_path),
                                                    shared_default_http_client(), shared_default_process_runner());
    } else {
      lock = take_data_folder_lock(*settings);
    }
    for (UnfinishedRecording& recording : find_unfinished_recordings(*settings)) {
      if (recording.pieces.isEmpty()) {
        remove_recording_folder(recording.folder.dir);
        continue;
      }
      _err(QStringLiteral("Найдена незавершенная запись %1: сохраняю её как задание.")
               .arg(recording_span_text(recording, QDate::currentDate())));
      left.push_back(std::move(recording));
    }
    if (recover_only && left.empty()) {
      _err(QStringLiteral("Незавершенных записей нет."));
      return 0;
    }
    if (!recover_only) {
      std::signal(SIGINT, _on_interrupt);
      const DraftMaker make_draft = [&](const PcmFormat& format) -> std::unique_ptr<DraftSource> {
        if (draft_service) return std::make_unique<LiveDraft>(*draft_service, format);
#if GLASOPIS_WITH_WEBSOCKETS
        if (options.provider == QLatin1String("deepgram") && settings->deepgram_api_key &&
            !settings->deepgram_api_key->isEmpty()) {
          return std::make_unique<DeepgramLive>(*settings->deepgram_api_key, settings->deepgram_model, format);
        }
#endif
        return nullptr;
      };
      // Draft lines go to standard output, marked so that a script can tell them from the job lines.
      const TerminalRecording done = record_in_terminal(
          settings, options, g_interrupts, _err, make_draft,
          [](const QString& text) { _out(QStringLiteral("черновик\t") + _tsv_field(text) + QLatin1Char('\n')); });
      if (!done.problem.isEmpty()) _err(done.problem);
      made = done.recording;
      // Ctrl+C ended the recording: the jobs that follow are not to be stopped by it.
      g_interrupts = 0;
      if (!made) _err(QStringLiteral("Ничего не записано."));
    }
  }
  if (!made && left.empty()) return 1;
  return _queue_and_follow([&](LocalTranscriberService& service) {
    std::vector<LocalJob> jobs;
    const auto save = [&](const UnfinishedRecording& recording, const std::optional<QString>& chosen) {
      try {
        jobs.push_back(save_recording_as_job(service, default_process_runner(), recording, chosen));
      } catch (const Error& e) {
        _err(QStringLiteral("Запись %1 не сохранена (её части остались в %2): %3")
                 .arg(recording_span_text(recording, QDate::currentDate()),
                      QDir::toNativeSeparators(recording.folder.dir), e.message()));
      }
    };
    for (const UnfinishedRecording& recording : left) save(recording, provider);
    if (made) save(*made, provider);
    return jobs;
  });
}

int _limit_option(const Parsed& p, int fallback) {
  const auto it = p.options.find(QStringLiteral("--limit"));
  if (it == p.options.end()) return fallback;
  bool ok = false;
  const int limit = it->second.toInt(&ok);
  if (!ok || limit < 1) throw UsageError(QStringLiteral("--limit должен быть положительным числом."));
  return limit;
}

int _cmd_list(const QStringList& args) {
  const Parsed p = _parse(args, {QStringLiteral("--limit")}, {QStringLiteral("--json")});
  if (!p.positional.isEmpty()) throw UsageError(QStringLiteral("Лишние аргументы: %1").arg(p.positional.join(' ')));
  const int limit = _limit_option(p, 100);
  auto settings = _load_settings();
  LocalJobStore store(settings->database_path);
  const std::vector<LocalJob> jobs = store.list_jobs(limit);
  if (p.flags.contains(QStringLiteral("--json"))) {
    json list = json::array();
    for (const LocalJob& job : jobs) {
      const json record = job_record_json(job);
      json o = json::object();
      for (const char* key : {"id", "status", "provider", "original_filename", "updated_at"}) o[key] = record.at(key);
      // A stopped job is "stopped" to readers of the list, though stored as "error".
      o["status"] = _text(shown_job_status(job.status, job.error));
      list.push_back(o);
    }
    _out(_dump(list) + QLatin1Char('\n'));
    return 0;
  }
  for (const LocalJob& job : jobs) {
    _out(QStringLiteral("%1\t%2\t%3\t%4\t%5\n")
             .arg(_tsv_field(job.id), _tsv_field(shown_job_status(job.status, job.error)), _tsv_field(job.provider),
                  _tsv_field(job.original_filename), _time_text(job.updated_at)));
  }
  return 0;
}

// One line or object per hit, best jobs first; status 1 when nothing is found.
int _cmd_search(const QStringList& args) {
  const Parsed p = _parse(args, {QStringLiteral("--limit")}, {QStringLiteral("--json")});
  if (p.positional.isEmpty()) throw UsageError(QStringLiteral("Укажите, что искать."));
  const int limit = _limit_option(p, 20);
  const SearchQuery query = parse_search_query(p.positional.join(QLatin1Char(' ')));
  if (query.empty()) {
    _err(QStringLiteral("В запросе нет слов для поиска."));
    return 1;
  }
  auto settings = _load_settings();
  LocalJobStore store(settings->database_path);
  json list = json::array();
  QString lines;
  int found = 0;
  // Every matching job has at least one hit, so `limit` jobs are enough for `limit` hits.
  QString stale;
  const std::vector<SearchResult> results = search_jobs(store, query, limit, &stale);
  if (!stale.isEmpty()) _err(stale);
  for (const SearchResult& result : results) {
    std::optional<LocalJob> job;
    try {
      job = store.get_job(result.job.id);
    } catch (const JobNotFoundError&) {
      continue;  // deleted since the search
    }
    for (const SearchHit& hit : search_hits(*job, query)) {
      if (found == limit) break;
      ++found;
      const QString snippet = mark_highlights(hit.snippet, hit.highlights, QStringLiteral("["), QStringLiteral("]"));
      json o = json::object();
      o["job_id"] = _text(job->id);
      o["original_filename"] = _text(job->original_filename);
      o["field"] = _text(hit.field);
      o["snippet"] = _text(snippet);
      o["start"] = _opt_number(hit.start);
      o["rank"] = result.rank;
      list.push_back(o);
      lines += QStringLiteral("%1\t%2\t%3\t%4\t%5\n")
                   .arg(_tsv_field(job->id), _tsv_field(job->original_filename), hit.field,
                        hit.start ? _format_clock(*hit.start) : QStringLiteral("-"), _tsv_field(snippet));
    }
  }
  _out(p.flags.contains(QStringLiteral("--json")) ? _dump(list) + QLatin1Char('\n') : lines);
  return found > 0 ? 0 : 1;
}

int _cmd_show(const QStringList& args) {
  const Parsed p = _parse(args, {QStringLiteral("--field")}, {QStringLiteral("--json")});
  if (p.positional.size() != 1) throw UsageError(QStringLiteral("Укажите один идентификатор задания."));
  auto settings = _load_settings();
  LocalJobStore store(settings->database_path);
  const json o = job_record_json(store.get_job(p.positional.first()));
  if (auto it = p.options.find(QStringLiteral("--field")); it != p.options.end()) {
    const std::string name = to_utf8(it->second);
    if (!o.contains(name)) throw UsageError(QStringLiteral("Нет такого поля: %1").arg(it->second));
    _out(_field_text(o[name]));
    return 0;
  }
  if (p.flags.contains(QStringLiteral("--json"))) {
    _out(_dump(o) + QLatin1Char('\n'));
    return 0;
  }
  for (auto it = o.begin(); it != o.end(); ++it) {
    _out(QStringLiteral("%1: %2\n").arg(QString::fromStdString(it.key()), _field_text(it.value())));
  }
  return 0;
}

int _cmd_settings(const QStringList& args) {
  const Parsed p = _parse(args, {}, {QStringLiteral("--json")});
  if (!p.positional.isEmpty()) throw UsageError(QStringLiteral("Лишние аргументы: %1").arg(p.positional.join(' ')));
  const auto settings = _load_settings();
  json o = json::object();
  for (const QString& key : settings_keys()) {
    if (secret_settings_keys().contains(key)) {
      o[to_utf8(key)] = settings->value_for_key(key).isEmpty() ? "not set" : "set";
    } else {
      o[to_utf8(key)] = to_utf8(settings->value_for_key(key));
    }
  }
  if (p.flags.contains(QStringLiteral("--json"))) {
    _out(_dump(o) + QLatin1Char('\n'));
    return 0;
  }
  for (auto it = o.begin(); it != o.end(); ++it) {
    QString value = _field_text(it.value());
    value.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    _out(QStringLiteral("%1: %2\n").arg(QString::fromStdString(it.key()), value));
  }
  return 0;
}

// Every "--name N=NAME" taken out of `args`, by speaker number; the rest stays for _parse.
QMap<int, QString> _take_speaker_names(QStringList& args) {
  QMap<int, QString> names;
  for (int i = 0; i < args.size();) {
    if (args[i] == QLatin1String("--")) break;
    if (args[i] != QLatin1String("--name")) {
      ++i;
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError(QStringLiteral("Не указано значение для --name."));
    const QString value = args[i + 1];
    const qsizetype equals = value.indexOf(QLatin1Char('='));
    bool number_ok = false;
    const int number = equals > 0 ? value.left(equals).toInt(&number_ok) : 0;
    if (!number_ok || number < 1) {
      throw UsageError(QStringLiteral("--name ждет номер спикера и имя: --name 1=Анна (получено: %1).").arg(value));
    }
    names.insert(number, value.mid(equals + 1));
    args.remove(i, 2);
  }
  return names;
}

int _cmd_speakers(const QStringList& given) {
  QStringList args = given;
  const QMap<int, QString> names = _take_speaker_names(args);
  const Parsed p = _parse(args, {}, {});
  if (p.positional.size() != 1) throw UsageError(QStringLiteral("Укажите один идентификатор задания."));
  auto settings = _load_settings();
  LocalTranscriberService service(settings, LocalJobStore(settings->database_path), shared_default_http_client(),
                                  shared_default_process_runner());
  const QString id = p.positional.first();
  if (!names.isEmpty()) {
    const LocalJob named = service.rename_speakers(id, names);
    _out(named.outputs[u"speakers"] + QLatin1Char('\n'));
    return 0;
  }
  std::signal(SIGINT, _on_interrupt);
  bool queued = false;
  const LocalJob started = service.start_speaker_diarization(id, &queued);
  if (!queued) {
    _err(started.message.value_or(QString()));
    return 1;
  }
  const int status = _wait_for_jobs(service, {id});
  service.join();
  if (status == kStoppedStatus) return status;
  const LocalJob done = service.store().get_job(id);
  if (done.outputs[u"speakers"].isEmpty()) {
    _err(QStringLiteral("Спикеры не найдены."));
    return 1;
  }
  _out(done.outputs[u"speakers"] + QLatin1Char('\n'));
  return 0;
}

int _cmd_export(const QStringList& args) {
  const Parsed p = _parse(args, {QStringLiteral("--tab"), QStringLiteral("--out"), QStringLiteral("--filter")},
                          {QStringLiteral("--force")});
  if (p.positional.size() != 1) throw UsageError(QStringLiteral("Укажите один идентификатор задания."));
  const auto tab = p.options.find(QStringLiteral("--tab"));
  const auto out = p.options.find(QStringLiteral("--out"));
  if (tab == p.options.end() || out == p.options.end()) throw UsageError(QStringLiteral("Нужны --tab и --out."));
  if (!result_keys().contains(tab->second)) {
    throw UsageError(QStringLiteral("Неизвестная вкладка: %1. Вкладки: %2")
                         .arg(tab->second, result_keys().join(QStringLiteral(", "))));
  }
  auto settings = _load_settings();
  LocalJobStore store(settings->database_path);
  const LocalJob job = store.get_job(p.positional.first());
  QString path = out->second;
  if (auto filter = p.options.find(QStringLiteral("--filter")); filter != p.options.end()) {
    path = normalize_export_path(path, filter->second);
  }
  path = export_path_with_format(tab->second, path);
  // The JSON file holds the whole job, so an empty tab does not stop it.
  if (export_suffix(path) != QLatin1String(".json") &&
      is_blank(job_result_text(job, tab->second).value_or(QString()))) {
    _err(QStringLiteral("В активной вкладке пока нет текста."));
    return 1;
  }
  // A file already there is someone's work: replaced only when asked to.
  if (QFileInfo::exists(path) && !p.flags.contains(QStringLiteral("--force"))) {
    _err(
        QStringLiteral("Файл уже есть: %1. Чтобы заменить его, добавьте --force.").arg(QDir::toNativeSeparators(path)));
    return 1;
  }
  export_job_result(job, tab->second, path, shared_default_process_runner().get());
  _out(path + QLatin1Char('\n'));
  return 0;
}

}  // namespace

int run_command(const QStringList& args) {
  if (args.isEmpty() || _is_help_option(args.first())) {
    _out(usage_text());
    return args.isEmpty() ? 2 : 0;
  }
  if (args.first() == QLatin1String("--version") || args.first() == QLatin1String("-v")) {
    _out(version_text());
    return 0;
  }
  const QString command = args.first();
  const QStringList rest = args.mid(1);
  try {
    // A command asked for its help never runs, not even with its arguments complete.
    if (_asks_for_help(rest)) {
      const CommandHelp* help = find_command_help(command);
      if (!help) throw UsageError(QStringLiteral("Неизвестная команда: %1").arg(command));
      _out(command_usage_text(*help));
      return 0;
    }
    if (command == QLatin1String("add")) return _cmd_add(rest);
    if (command == QLatin1String("record")) return _cmd_record(rest);
    if (command == QLatin1String("list")) return _cmd_list(rest);
    if (command == QLatin1String("show")) return _cmd_show(rest);
    if (command == QLatin1String("settings")) return _cmd_settings(rest);
    if (command == QLatin1String("export")) return _cmd_export(rest);
    if (command == QLatin1String("speakers")) return _cmd_speakers(rest);
    if (command == QLatin1String("retry")) return _cmd_retry(rest);
    if (command == QLatin1String("ai")) return _cmd_ai(rest);
    if (command == QLatin1String("translate")) return _cmd_translate(rest);
    if (command == QLatin1String("resume")) return _cmd_resume(rest);
    if (command == QLatin1String("delete")) return _cmd_delete(rest);
    if (command == QLatin1String("search")) return _cmd_search(rest);
    if (command == QLatin1String("glossary")) return _cmd_glossary(rest);
    throw UsageError(QStringLiteral("Неизвестная команда: %1").arg(command));
  } catch (const UsageError& e) {
    _err(e.message());
    _err(usage_text());
    return 2;
  } catch (const ServiceLockedError& e) {
    _err(e.message());
    return 3;
  } catch (const std::exception& e) {
    _err(QString::fromUtf8(e.what()));
    return 1;
  }
}

}  // namespace glasopis::cli
