#include "core/ai_processing.h"

#include "core/output_kinds.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/ai_providers.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/process.h"
#include "core/processing.h"
#include "core/text.h"
#include "core/time_references.h"

namespace glasopis {

const QString GROQ_CHAT_URL = QStringLiteral("https://api.groq.com/openai/v1/chat/completions");
const QString OPENAI_CHAT_URL = QStringLiteral("https://api.openai.com/v1/chat/completions");
const QString OLLAMA_CHAT_URL = QStringLiteral("http://127.0.0.1:11434/v1/chat/completions");
const QString AI_FAILURE_PREFIX = QStringLiteral("AI-обработка не сработала: ");

QString ai_provider_label(const QString& provider) {
  const AiProviderEntry* entry = find_ai_provider(provider);
  return entry ? entry->label : provider;
}

namespace {

const QString _SYSTEM_MESSAGE = QStringLiteral(
    u"Ты аккуратный русскоязычный редактор учебных материалов. Отвечай только готовым Markdown-текстом.");

// An environment value with blanks and the quotes people put around values removed.
QString _environment_value(const char* name) {
  QString value = qEnvironmentVariable(name).trimmed();
  while (!value.isEmpty() && (value.front() == u'"' || value.front() == u'\'')) value.remove(0, 1);
  while (!value.isEmpty() && (value.back() == u'"' || value.back() == u'\'')) value.chop(1);
  return value.trimmed();
}

QString _without_trailing_slashes(QString value) {
  while (value.endsWith(u'/')) value.chop(1);
  return value;
}

// The variable's address without trailing slashes, or `fallback` when it is unset or blank.
QString _base_url_from(const char* variable, const QString& fallback) {
  const QString base = _without_trailing_slashes(_environment_value(variable));
  return base.isEmpty() ? fallback : base;
}

bool _is_port(const QString& text) {
  if (text.isEmpty() || text.size() > 5) return false;
  for (const QChar c : text) {
    if (c < u'0' || c > u'9') return false;
  }
  return text.toInt() <= 65535;
}

}  // namespace

QString groq_openai_base_url() {
  return _base_url_from("GROQ_BASE_URL", QStringLiteral("https://api.groq.com")) + QStringLiteral("/openai/v1");
}

QString openai_base_url() { return _base_url_from("OPENAI_BASE_URL", QStringLiteral("https://api.openai.com/v1")); }

QString groq_chat_url() { return groq_openai_base_url() + QStringLiteral("/chat/completions"); }

QString openai_chat_url() { return openai_base_url() + QStringLiteral("/chat/completions"); }

QString ollama_chat_url() {
  const QString value = _environment_value("OLLAMA_HOST");
  if (value.isEmpty()) return OLLAMA_CHAT_URL;

  QString scheme = QStringLiteral("http");
  QString default_port = QStringLiteral("11434");
  QString rest = value;
  const qsizetype separator = value.indexOf(QStringLiteral("://"));
  if (separator >= 0) {
    scheme = value.left(separator).toLower();
    rest = value.mid(separator + 3);
    if (scheme == u"http")
      default_port = QStringLiteral("80");
    else if (scheme == u"https")
      default_port = QStringLiteral("443");
    else
      return OLLAMA_CHAT_URL;  // not an address this client can reach
  }
  rest = _without_trailing_slashes(rest);
  QString path;
  if (const qsizetype slash = rest.indexOf(u'/'); slash >= 0) {
    path = rest.mid(slash);
    rest = rest.left(slash);
  }

  QString host = rest;
  QString port;
  if (rest.startsWith(u'[')) {
    const qsizetype close = rest.indexOf(u']');
    if (close > 0) {
      host = rest.mid(1, close - 1);
      if (rest.mid(close + 1).startsWith(u':')) port = rest.mid(close + 2);
    }
  } else if (rest.count(u':') == 1) {
    const qsizetype colon = rest.indexOf(u':');
    host = rest.left(colon);
    port = rest.mid(colon + 1);
  }
  if (!_is_port(port)) port = default_port;
  // A wildcard address is where a server listens, not where a client connects: the server is
  // on this machine. People set OLLAMA_HOST=0.0.0.0 so that Ollama serves their whole network.
  if (host.isEmpty() || host == u"0.0.0.0") host = QStringLiteral("127.0.0.1");
  if (host == u"::") host = QStringLiteral("::1");
  if (host.contains(u':')) host = u'[' + host + u']';
  return scheme + QStringLiteral("://") + host + u':' + port + path + QStringLiteral("/v1/chat/completions");
}

std::vector<ProviderCandidate> _provider_candidates(const AiTextConfig& config) {
  // The chosen provider first, then the others in table order; a chosen cloud provider falls back
  // only to other cloud providers, a provider on this machine to every other.
  const AiProviderEntry& chosen = ai_provider_or_default(config.provider);
  std::vector<const AiProviderEntry*> order{&chosen};
  for (const AiProviderEntry& entry : ai_providers()) {
    if (&entry != &chosen && (!chosen.cloud() || entry.cloud())) order.push_back(&entry);
  }

  std::vector<ProviderCandidate> chain;
  for (const AiProviderEntry* entry : order) {
    ProviderCandidate candidate{entry->id, entry->chat_url ? entry->chat_url() : QString(),
                                entry->api_key ? config.*(entry->api_key) : QString(),
                                entry->model ? config.*(entry->model) : entry->fixed_model,
                                config.prompt(QStringLiteral("post"))};
    if (entry->cloud() && (!candidate.api_key || candidate.api_key->isEmpty())) continue;
    chain.push_back(std::move(candidate));
  }
  return chain;
}

void sleep_seconds(double seconds) {
  if (seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

QString _call_candidate(const ProviderCandidate& candidate, const QString& prompt, const ChatComplete& chat,
                        const CodexComplete& codex, int max_tokens) {
  const AiProviderEntry* entry = find_ai_provider(candidate.provider);
  if (entry && !entry->chat_url) {
    const QString text = trim_unicode(codex(prompt, max_tokens));
    if (text.isEmpty()) throw AiTextError(entry->label + QStringLiteral(" вернул пустой текст."));
    return text;
  }
  const std::vector<ChatMessage> messages{{QStringLiteral("system"), _SYSTEM_MESSAGE},
                                          {QStringLiteral("user"), prompt}};
  const QString text = trim_unicode(chat(candidate.provider, candidate.base_url, candidate.api_key.value_or(QString()),
                                         candidate.model, messages, max_tokens));
  if (text.isEmpty())
    throw AiTextError(ai_provider_label(candidate.provider) + QStringLiteral(" вернул пустой текст."));
  return text;
}

// ---- Chat completions over HTTP ------------------------------------------------------------

namespace {

using Json = nlohmann::ordered_json;

constexpr int _CHAT_TIMEOUT_SECONDS = 180;
constexpr int _CHAT_ATTEMPTS = 3;
constexpr qsizetype _ERROR_DETAIL_CHARS = 300;

// A key must never reach a message the user reads: providers and proxies sometimes echo it.
// Real keys are long; masking a key of a few letters would only garble the words around it.
constexpr qsizetype _MASKED_KEY_MIN_LENGTH = 8;

QByteArray _without_secret(QByteArray bytes, const QString& secret) {
  if (secret.size() >= _MASKED_KEY_MIN_LENGTH) bytes.replace(secret.toUtf8(), QByteArrayLiteral("***"));
  return bytes;
}

QString _json_text(const Json& value) {
  return value.is_string() ? from_utf8(value.get_ref<const std::string&>()) : from_utf8(value.dump());
}

bool _json_blank(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         ((value.is_array() || value.is_object()) && value.empty());
}

}  // namespace

QString _without_secret(QString text, const QString& secret) {
  if (secret.size() >= _MASKED_KEY_MIN_LENGTH) text.replace(secret, QStringLiteral("***"));
  return text;
}

QString _safe_error_detail(const HttpResponse& response) {
  const Json parsed = Json::parse(response.body.begin(), response.body.end(), nullptr, false);
  if (parsed.is_discarded()) return cp_left(QString::fromUtf8(response.body), _ERROR_DETAIL_CHARS);
  const Json* value = &parsed;
  if (parsed.is_object()) {
    if (const auto error = parsed.find("error"); error != parsed.end()) value = &*error;
  }
  if (value->is_object()) {
    for (const char* key : {"message", "type"}) {
      const auto member = value->find(key);
      if (member != value->end() && !_json_blank(*member)) return cp_left(_json_text(*member), _ERROR_DETAIL_CHARS);
    }
    return QStringLiteral("неизвестная ошибка");
  }
  return cp_left(_json_text(*value), _ERROR_DETAIL_CHARS);
}

double _rate_limit_retry_delay(const QString& detail) {
  static const QRegularExpression hint(QStringLiteral(R"(try again in ([0-9]+(?:\.[0-9]+)?)s)"),
                                       QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = hint.match(detail);
  if (!match.hasMatch()) return 30.0;
  return std::min(90.0, std::max(1.0, match.captured(1).toDouble()) + 1.0);
}

QString _http_chat_complete(HttpClient& client, const Sleeper& sleep, const QString& provider, const QString& base_url,
                            const QString& api_key, const QString& model, const std::vector<ChatMessage>& messages,
                            int max_tokens) {
  Json wire_messages = Json::array();
  for (const ChatMessage& message : messages) {
    wire_messages.push_back(Json{{"role", to_utf8(message.role)}, {"content", to_utf8(message.content)}});
  }
  Json body = Json::object();
  body["model"] = to_utf8(model);
  body["messages"] = std::move(wire_messages);
  body["temperature"] = 0.2;
  body["max_tokens"] = max_tokens;

  HttpRequest request;
  request.method = QStringLiteral("POST");
  request.url = base_url;
  request.headers.emplace_back(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  if (!api_key.isEmpty())
    request.headers.emplace_back(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + api_key);
  request.body = QByteArray::fromStdString(body.dump());
  request.connect_timeout_seconds = _CHAT_TIMEOUT_SECONDS;
  request.wait_timeout_seconds = _CHAT_TIMEOUT_SECONDS;

  HttpResponse response;
  for (int attempt = 1;; ++attempt) {
    try {
      response = client.send(request);
    } catch (const HttpTransportError& e) {
      throw AiTextError(QStringLiteral("Запрос к %1 не выполнен: ").arg(ai_provider_label(provider)) +
                        _without_secret(e.message(), api_key));
    }
    if (response.status < 400) break;
    response.body = _without_secret(response.body, api_key);
    const QString detail = _safe_error_detail(response);
    if (response.status == 429 && attempt < _CHAT_ATTEMPTS) {
      sleep(_rate_limit_retry_delay(detail));
      continue;
    }
    // The service's own words are quoted as they came.
    throw AiTextError(QStringLiteral("%1 ответил ошибкой %2: ").arg(ai_provider_label(provider)).arg(response.status) +
                      detail);
  }

  const Json reply = Json::parse(response.body.begin(), response.body.end(), nullptr, false);
  if (reply.is_discarded())
    throw AiTextError(ai_provider_label(provider) + QStringLiteral(" вернул ответ не в формате JSON."));
  const AiTextError unexpected(ai_provider_label(provider) + QStringLiteral(" вернул ответ неожиданного вида."));
  if (!reply.is_object()) throw unexpected;
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) {
    throw unexpected;
  }
  const Json& choice = choices->front();
  const auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) throw unexpected;
  const auto content = message->find("content");
  // A content that is not text (null beside tool calls or a refusal) is no reply either.
  if (content == message->end() || !content->is_string()) throw unexpected;
  return from_utf8(content->get_ref<const std::string&>());
}

ChatComplete http_chat_complete(HttpClient& client, Sleeper sleep) {
  return [&client, sleep = std::move(sleep)](const QString& provider, const QString& base_url, const QString& api_key,
                                             const QString& model, const std::vector<ChatMessage>& messages,
                                             int max_tokens) {
    return _http_chat_complete(client, sleep, provider, base_url, api_key, model, messages, max_tokens);
  };
}

// ---- The Codex CLI -------------------------------------------------------------------------

namespace {

const QString _CODEX_PREAMBLE = QStringLiteral(
    "You are processing a transcript into final Russian Markdown text. Do not run shell commands. "
    "Do not modify files. Return only the requested final Markdown.");

// Carries the interpreter's command line past QProcess, whose own quoting follows the C runtime's
// rules and would break the interpreter's.
const QString _CMD_LINE_VARIABLE = QStringLiteral("GLASOPIS_CODEX_COMMAND_LINE");

bool _is_batch_wrapper(const QString& program) {
  return program.endsWith(QStringLiteral(".cmd"), Qt::CaseInsensitive) ||
         program.endsWith(QStringLiteral(".bat"), Qt::CaseInsensitive);
}

std::optional<QString> _strict_utf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

}  // namespace

CodexCommand _codex_command_for(bool windows, const std::function<QString(const QString&)>& find_executable) {
  if (windows) {
    QString node = find_executable(QStringLiteral("node.exe"));
    if (node.isEmpty()) node = find_executable(QStringLiteral("node"));
    const QString wrapper = find_executable(QStringLiteral("codex.cmd"));
    if (!node.isEmpty() && !wrapper.isEmpty()) {
      // Running the package's script with Node.js directly keeps the command interpreter out.
      const QFileInfo script(
          QFileInfo(wrapper).absoluteDir().filePath(QStringLiteral("node_modules/@openai/codex/bin/codex.js")));
      if (script.exists()) return {node, {QDir::toNativeSeparators(script.absoluteFilePath())}};
    }
    if (!wrapper.isEmpty()) return {wrapper, {}};
    const QString exe = find_executable(QStringLiteral("codex.exe"));
    if (!exe.isEmpty()) return {exe, {}};
  }
  const QString codex = find_executable(QStringLiteral("codex"));
  return {codex.isEmpty() ? QStringLiteral("codex") : codex, {}};
}

CodexCommand _codex_command() {
#ifdef Q_OS_WIN
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  return _codex_command_for(windows, [](const QString& name) { return QStandardPaths::findExecutable(name); });
}

QString _cmd_quote_argument(const QString& argument) {
  QString quoted(1, u'"');
  qsizetype backslashes = 0;
  for (const QChar c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // Backslashes before a quote are doubled so that they stay backslashes; the quote itself
      // is doubled, which keeps the interpreter's idea of "inside quotes" unchanged and gives
      // one literal quote to the C runtime.
      quoted += QString(backslashes * 2, u'\\') + QStringLiteral("\"\"");
    } else {
      quoted += QString(backslashes, u'\\') + c;
    }
    backslashes = 0;
  }
  return quoted + QString(backslashes * 2, u'\\') + u'"';
}

QString _cmd_command_line(const QString& program, const QStringList& arguments) {
  QStringList parts{_cmd_quote_argument(program)};
  for (const QString& argument : arguments) parts << _cmd_quote_argument(argument);
  return parts.join(u' ');
}

bool _fits_in_one_argument(const QString& text) {
#ifdef Q_OS_WIN
  // The whole command line holds at most 32767 characters; leave room for the rest of it.
  return text.size() <= 30000;
#else
  // Linux refuses a single argument of 128 KiB or more (MAX_ARG_STRLEN, with its final NUL);
  // the margin also keeps the total under the smaller limits of other systems.
  return text.toUtf8().size() < 120 * 1024;
#endif
}

ProcessRequest _codex_process_request(const CodexCommand& command, const QString& output_path,
                                      const QString& instructions, const CodexCliOptions& options) {
  const QStringList exec_arguments{
      QStringLiteral("exec"),      QStringLiteral("--skip-git-repo-check"), QStringLiteral("--sandbox"),
      QStringLiteral("read-only"), QStringLiteral("--output-last-message"), output_path};
  ProcessRequest request;
  request.time_limit_ms = options.time_limit_ms;
  if (_is_batch_wrapper(command.program)) {
    // The interpreter ends a command at a line break, so the instructions (which always hold
    // some) go to standard input, where "-" tells the tool to read them. The command line itself
    // is expanded from a variable once, and nothing in an expanded value is expanded again.
    const QString comspec = qEnvironmentVariable("ComSpec");
    request.program = comspec.isEmpty() ? QStringLiteral("cmd.exe") : comspec;
    request.arguments = {QStringLiteral("/d"), QStringLiteral("/v:off"), QStringLiteral("/c"),
                         u'%' + _CMD_LINE_VARIABLE + u'%'};
    request.environment.emplace_back(_CMD_LINE_VARIABLE,
                                     _cmd_command_line(command.program, command.leading_arguments + exec_arguments +
                                                                            QStringList{QStringLiteral("-")}));
    request.stdin_bytes = instructions.toUtf8();
  } else if (_fits_in_one_argument(instructions)) {
    request.program = command.program;
    request.arguments = command.leading_arguments + exec_arguments + QStringList{instructions};
    // Standard input stays the null device: the tool would otherwise wait for more input.
  } else {
    // A long lecture's instructions exceed what one argument may hold: "-" and standard input.
    request.program = command.program;
    request.arguments = command.leading_arguments + exec_arguments + QStringList{QStringLiteral("-")};
    request.stdin_bytes = instructions.toUtf8();
  }
  return request;
}

QString _codex_cli_complete(ProcessRunner& runner, const QString& prompt, int /*max_tokens*/,
                            const CodexCliOptions& options) {
  const QString instructions = _CODEX_PREAMBLE + QStringLiteral("\n\n") + prompt;
  const QString not_available = QStringLiteral("Codex CLI недоступен: ");

  QString output_path;
  {
    // Only a free name is taken here. QTemporaryFile keeps its file open until it is destroyed
    // (close() only rewinds it), and Windows lets nobody remove an open file: neither the tool
    // nor this function at the end.
    QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("glasopis-codex-XXXXXX.md")));
    file.setAutoRemove(false);
    if (!file.open()) throw AiTextError(not_available + file.errorString());
    output_path = file.fileName();
  }
  const auto remove_output = qScopeGuard([&output_path] { QFile::remove(output_path); });

  ProcessResult result;
  try {
    result = runner.run(
        _codex_process_request(_codex_command(), QDir::toNativeSeparators(output_path), instructions, options));
  } catch (const ProcessStartError& e) {
    throw AiTextError(not_available + e.reason());
  }
  if (result.timed_out) throw AiTextError(QStringLiteral("Codex CLI не успел обработать транскрипт."));
  if (result.crashed || result.exit_code != 0) {
    QString detail = QStringLiteral("неизвестная ошибка Codex CLI");
    if (!result.stderr_bytes.isEmpty())
      detail = decode_process_output(result.stderr_bytes);
    else if (!result.stdout_bytes.isEmpty())
      detail = decode_process_output(result.stdout_bytes);
    throw AiTextError(QStringLiteral("Codex CLI завершился с ошибкой: ") + cp_left(trim_unicode(detail), 500));
  }

  QFile output(output_path);
  if (!output.open(QIODevice::ReadOnly)) throw AiTextError(not_available + output.errorString());
  const std::optional<QString> written = _strict_utf8(output.readAll());
  output.close();
  if (!written) throw AiTextError(QStringLiteral("Codex CLI записал ответ не в UTF-8."));
  QString text = trim_unicode(*written);
  if (text.isEmpty()) {
    const std::optional<QString> printed = _strict_utf8(result.stdout_bytes);
    if (!printed) throw AiTextError(QStringLiteral("Codex CLI вывел ответ не в UTF-8."));
    text = trim_unicode(*printed);
  }
  return text;
}

CodexComplete codex_cli_complete(ProcessRunner& runner, CodexCliOptions options) {
  return [&runner, options](const QString& prompt, int max_tokens) {
    return _codex_cli_complete(runner, prompt, max_tokens, options);
  };
}

// ---- Chunking ------------------------------------------------------------------------------

QStringList _split_long_text(const QString& text, int max_chars) {
  const qsizetype limit = std::max(max_chars, 1);
  // UTF-16 offset of every code point (and of the end), so that windows count code points and a
  // cut never falls inside a surrogate pair.
  std::vector<qsizetype> at;
  at.reserve(static_cast<size_t>(text.size()) + 1);
  for (qsizetype i = 0; i < text.size();) {
    at.push_back(i);
    i += text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
  }
  at.push_back(text.size());
  const qsizetype length = static_cast<qsizetype>(at.size()) - 1;

  QStringList pieces;
  for (qsizetype start = 0; start < length;) {
    qsizetype end = std::min(length, start + limit);
    if (end < length) {
      // The last ". " that lies wholly inside the window counts only in its second half.
      for (qsizetype p = end - 2; p > start + limit / 2; --p) {
        if (text.at(at[p]) == u'.' && text.at(at[p + 1]) == u' ') {
          end = p + 1;
          break;
        }
      }
    }
    const QString piece = trim_unicode(text.mid(at[start], at[end] - at[start]));
    if (!piece.isEmpty()) pieces.append(piece);
    start = end;
  }
  return pieces;
}

QStringList split_text_for_ai(const QString& text, int max_chars) {
  const qsizetype limit = std::max(max_chars, 1);
  const QString trimmed = trim_unicode(text);
  if (trimmed.isEmpty()) return {};
  if (cp_length(trimmed) <= limit) return {trimmed};

  QStringList chunks;
  QString current;
  qsizetype current_length = 0;
  for (const QString& raw : trimmed.split(QStringLiteral("\n\n"))) {
    const QString paragraph = trim_unicode(raw);
    if (paragraph.isEmpty()) continue;
    const qsizetype length = cp_length(paragraph);
    if (length > limit) {
      if (!current.isEmpty()) chunks.append(current);
      current.clear();
      current_length = 0;
      chunks.append(_split_long_text(paragraph, static_cast<int>(limit)));
      continue;
    }
    const qsizetype joined = current.isEmpty() ? length : current_length + 2 + length;
    if (joined <= limit) {
      current = current.isEmpty() ? paragraph : current + QStringLiteral("\n\n") + paragraph;
      current_length = joined;
    } else {
      chunks.append(current);
      current = paragraph;
      current_length = length;
    }
  }
  if (!current.isEmpty()) chunks.append(current);
  return chunks;
}

// ---- Request texts -------------------------------------------------------------------------

QString _chunk_summary_prompt(const QString& chunk, int index, int total) {
  return QStringLiteral(u"Это часть ") + QString::number(index) + QStringLiteral(u" из ") + QString::number(total) +
         QStringLiteral(
             u" длинного транскрипта.\n"
             u"\n"
             u"Сделай подробную смысловую выжимку этой части для последующей сборки общего конспекта.\n"
             u"\n"
             u"Важно:\n"
             u"- Не копируй сырой транскрипт.\n"
             u"- Сохрани темы, термины, имена, сервисы, примеры, практические советы и задания.\n"
             u"- Если есть процесс или инструкция, выпиши шаги.\n"
             u"- Если место распознано плохо, отметь это осторожно.\n"
             u"\n"
             u"## Часть транскрипта\n") +
         chunk + QLatin1Char('\n');
}

namespace {

QString _post_request(const ProviderCandidate& candidate, const QString& guide, const std::optional<QString>& title) {
  const QString configured = candidate.post_prompt ? trim_unicode(*candidate.post_prompt) : QString();
  // The default keeps its own final line feed, so two empty lines stand before the title.
  const QString prompt = configured.isEmpty() ? DEFAULT_POST_PROMPT : configured;
  return prompt + QStringLiteral(u"\n\nНазвание материала: ") + material_title(title) +
         QStringLiteral(u"\n\n## Конспект\n") + guide + QLatin1Char('\n');
}

}  // namespace

QString _tab_output_source(const QString& transcript, const QString& guide, const QString& post,
                           const std::optional<QString>& title) {
  return QStringLiteral(u"Название материала: ") + material_title(title) +
         QStringLiteral(u"\n\n## Полный транскрипт\n") + trim_unicode(transcript) +
         QStringLiteral(u"\n\n## Уже созданный конспект/руководство\n") + trim_unicode(guide) +
         QStringLiteral(u"\n\n## Уже созданный пост\n") + trim_unicode(post) + QLatin1Char('\n');
}

// ---- The operations ------------------------------------------------------------------------

QString _generate_guide_for_provider(const ProviderCandidate& candidate, const QString& transcript,
                                     const std::optional<QString>& title, const AiTextConfig& config,
                                     const ChatComplete& chat, const CodexComplete& codex, const Sleeper& sleep) {
  const QStringList chunks = split_text_for_ai(transcript, config.chunk_chars);
  if (chunks.isEmpty()) throw AiTextError(QStringLiteral("Транскрипт пуст."));

  QString source = transcript;
  if (chunks.size() > 1) {
    const int total = static_cast<int>(chunks.size());
    QStringList parts;
    for (int i = 0; i < total; ++i) {
      const QString summary = _call_candidate(candidate, _chunk_summary_prompt(chunks.at(i), i + 1, total), chat, codex,
                                              CHUNK_SUMMARY_MAX_TOKENS);
      parts.append(QStringLiteral(u"## Часть ") + QString::number(i + 1) + QLatin1Char('\n') + summary);
      // Spaces the chunk requests out a little for the providers' rate limits.
      sleep(0.2);
    }
    source = parts.join(QStringLiteral("\n\n"));
  }
  return _call_candidate(candidate, build_learning_guide_prompt(source, title, config.prompt(QStringLiteral("guide"))),
                         chat, codex, GUIDE_MAX_TOKENS);
}

QString _generate_post_for_provider(const ProviderCandidate& candidate, const QString& guide,
                                    const std::optional<QString>& title, const ChatComplete& chat,
                                    const CodexComplete& codex) {
  return _call_candidate(candidate, _post_request(candidate, guide, title), chat, codex, POST_MAX_TOKENS);
}

namespace {

// The text of whatever a candidate threw: the next candidate is tried whatever went wrong.
QString _current_failure_text() {
  try {
    throw;
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("неизвестная ошибка");
  }
}

// The two transports with the time-reference sentence after each request, when the transcript
// carries times; the user's prompts themselves stay as they were written.
std::pair<ChatComplete, CodexComplete> _noted(const AiTextConfig& config, const ChatComplete& chat,
                                              const CodexComplete& codex) {
  if (!config.time_references) return {chat, codex};
  const QString note = QStringLiteral("\n\n") + TIME_REFERENCE_NOTE;
  ChatComplete noted_chat = [chat, note](const QString& provider, const QString& base_url, const QString& api_key,
                                         const QString& model, const std::vector<ChatMessage>& messages,
                                         int max_tokens) {
    std::vector<ChatMessage> with_note = messages;
    if (!with_note.empty()) with_note.back().content += note;
    return chat(provider, base_url, api_key, model, with_note, max_tokens);
  };
  CodexComplete noted_codex = [codex, note](const QString& prompt, int max_tokens) {
    return codex(prompt + note, max_tokens);
  };
  return {std::move(noted_chat), std::move(noted_codex)};
}

std::vector<ProviderCandidate> _chain_or_fail(const AiTextConfig& config) {
  std::vector<ProviderCandidate> chain = _provider_candidates(config);
  if (chain.empty()) throw AiTextError(QStringLiteral("Не настроен ни один AI-провайдер."));
  return chain;
}

}  // namespace

QString ai_step_label(int step) {
  const auto& steps = ai_steps();
  return step >= 1 && step <= static_cast<int>(steps.size()) ? steps[static_cast<std::size_t>(step - 1)]->name_text()
                                                             : QString();
}

const QString AI_TABS_MISSING_MARK = QStringLiteral("Не созданы вкладки: ");
const QString AI_TABS_FAILURE_PREFIX = QStringLiteral("AI-обработка вкладок не сработала: ");

namespace {
const QString kStepProviderSeparator = QStringLiteral(" — ");
}

QString ai_step_message(int step, const QString& provider) {
  return QStringLiteral("AI-обработка: %1 (%2/%3)").arg(ai_step_label(step)).arg(step).arg(ai_steps().size()) +
         kStepProviderSeparator + ai_provider_label(provider);
}

std::optional<QString> ai_step_provider(const QString& message) {
  static const QRegularExpression step(QStringLiteral("^AI-обработка: .+ \\(\\d+/\\d+\\) — (.+)$"));
  const QRegularExpressionMatch match = step.match(message);
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1);
}

AiTextResult generate_ai_guide_and_post(const QString& transcript, const std::optional<QString>& title,
                                        const AiTextConfig& config, const ChatComplete& given_chat,
                                        const CodexComplete& given_codex, const Sleeper& sleep,
                                        const AiStepReport& report) {
  const auto [chat, codex] = _noted(config, given_chat, given_codex);
  QString last_failure;
  for (const ProviderCandidate& candidate : _chain_or_fail(config)) {
    try {
      if (report) report(1, candidate.provider);
      const QString guide = _generate_guide_for_provider(candidate, transcript, title, config, chat, codex, sleep);
      if (report) report(2, candidate.provider);
      const QString post = _generate_post_for_provider(candidate, guide, title, chat, codex);
      return AiTextResult{guide, post, candidate.provider, candidate.model};
    } catch (...) {
      last_failure = _current_failure_text();
    }
  }
  throw AiTextError(AI_FAILURE_PREFIX + last_failure);
}

std::optional<QString> tab_output(const AiTabOutputs& outputs, const QString& key) {
  for (const auto& [name, text] : outputs) {
    if (name == key) return text;
  }
  return std::nullopt;
}

AiTabOutputs generate_ai_tab_outputs(const QString& transcript, const QString& guide, const QString& post,
                                     const std::optional<QString>& title, const AiTextConfig& config,
                                     const ChatComplete& given_chat, const CodexComplete& given_codex,
                                     const AiStepReport& report, QString* failure) {
  const std::vector<ProviderCandidate> chain = _chain_or_fail(config);
  const auto [chat, codex] = _noted(config, given_chat, given_codex);
  const QString source = _tab_output_source(transcript, guide, post, title);

  AiTabOutputs outputs;
  QString last_failure;
  int step = static_cast<int>(kinds_made_by(OutputMaker::ai_chain).size());
  for (const OutputKind* tab : kinds_made_by(OutputMaker::ai_tab)) {
    ++step;
    // Only an empty prompt falls back to the default: a prompt of blanks is the user's choice.
    const std::optional<QString> configured = config.prompt(tab->key_text());
    const QString& prompt = configured && !configured->isEmpty() ? *configured : *tab->default_prompt;
    const QString request = trim_unicode(prompt) + QStringLiteral("\n\n") + source;
    for (const ProviderCandidate& candidate : chain) {
      try {
        if (report) report(step, candidate.provider);
        outputs.emplace_back(tab->key_text(), _call_candidate(candidate, request, chat, codex, tab->max_tokens));
        break;
      } catch (...) {
        last_failure = _current_failure_text();
      }
    }
  }
  if (outputs.empty()) throw AiTextError(AI_TABS_FAILURE_PREFIX + last_failure);
  if (failure) *failure = last_failure;
  return outputs;
}

}  // namespace glasopis
