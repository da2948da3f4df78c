#pragma once
// AI text processing: the default prompts, the chain of text providers, the two completion
// transports (chat completions over HTTP, the Codex CLI as a child process) and the operations
// that turn a transcript into a learning guide, a post and the four prompted tab outputs.
//
// Everything here blocks the calling thread (the job worker) while a provider works.
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace glasopis {

class HttpClient;
struct HttpResponse;
class ProcessRunner;
struct ProcessRequest;

extern const QString DEFAULT_POST_PROMPT;
extern const QString DEFAULT_SUMMARY_PROMPT;
extern const QString DEFAULT_NOTES_PROMPT;
extern const QString DEFAULT_CHECKLIST_PROMPT;
extern const QString DEFAULT_FAQ_PROMPT;
extern const QString DEFAULT_CHAPTERS_PROMPT;

// ---- Configuration and the provider chain -------------------------------------------------

inline constexpr int DEFAULT_CHUNK_CHARS = 14000;

// One AI request chain's configuration, built from the settings for every AI stage run.
// A prompt that is absent (or empty) falls back to its default prompt.
struct AiTextConfig {
  // An id of ai_providers() (core/ai_providers.h); any other value counts as "groq".
  QString provider = QStringLiteral("groq");
  std::optional<QString> groq_api_key;
  QString groq_model = QStringLiteral("llama-3.3-70b-versatile");
  std::optional<QString> openai_api_key;
  QString openai_model = QStringLiteral("gpt-4o-mini");
  QString ollama_model = QStringLiteral("gemma3:12b");
  // The user's prompt per AI output kind, by key ("summary"); an absent or empty one gives way to
  // the kind's default.
  QMap<QString, QString> prompts;
  std::optional<QString> prompt(const QString& key) const {
    const auto found = prompts.constFind(key);
    return found == prompts.constEnd() ? std::nullopt : std::optional<QString>(*found);
  }
  // Largest transcript chunk, in code points.
  int chunk_chars = DEFAULT_CHUNK_CHARS;
  // The transcript carries paragraph times ("[12:34]"): every request then ends with
  // TIME_REFERENCE_NOTE (core/time_references.h), which asks the model to cite them.
  bool time_references = false;
};

// The chat-completions endpoints of the three HTTP providers.
extern const QString GROQ_CHAT_URL;    // https://api.groq.com/openai/v1/chat/completions
extern const QString OPENAI_CHAT_URL;  // https://api.openai.com/v1/chat/completions
extern const QString OLLAMA_CHAT_URL;  // http://127.0.0.1:11434/v1/chat/completions

// How a failed guide-and-post run begins its message, the job's message included: the window
// tells a finished job whose AI stage failed by it.
extern const QString AI_FAILURE_PREFIX;  // "AI-обработка не сработала: "
// The name a user knows a text provider by ("Codex CLI", "Ollama", "Groq", "OpenAI").
QString ai_provider_label(const QString& provider);

// The endpoint a candidate is given. Each provider's own documented variable may move it, read
// the way that provider's tools read it; unset or blank, the constant above stands:
// - GROQ_BASE_URL: the API root ("https://api.groq.com", as Groq's SDK reads it), followed by
//   "/openai/v1/chat/completions";
// - OPENAI_BASE_URL: the API root with its version ("https://api.openai.com/v1", as OpenAI's SDK
//   reads it), followed by "/chat/completions";
// - OLLAMA_HOST: "[http[s]://]host[:port]" as Ollama reads it (port 11434 without a scheme, 80 or
//   443 with one; a wildcard address such as 0.0.0.0 means this machine), followed by
//   "/v1/chat/completions".
// This is also how tests point the providers at a loopback server.
QString groq_chat_url();
QString openai_chat_url();
QString ollama_chat_url();
// The API roots those two endpoints hang from, for the providers' other endpoints (audio
// transcription): "https://api.groq.com/openai/v1" and "https://api.openai.com/v1", moved by the
// same variables.
QString groq_openai_base_url();
QString openai_base_url();

// One entry of the chain.
struct ProviderCandidate {
  QString provider;                // "groq", "openai", "codex_cli" or "ollama"
  QString base_url;                // empty for "codex_cli"
  std::optional<QString> api_key;  // sent as a bearer token; empty for "codex_cli" and "ollama"
  QString model;                   // "codex" for "codex_cli": it only names the model in results
  std::optional<QString> post_prompt;
};

// The candidates in order of trial, possibly none: "codex_cli" and "ollama" always take part,
// the cloud providers only with a key. No provider is asked whether it is reachable.
std::vector<ProviderCandidate> _provider_candidates(const AiTextConfig& config);

// ---- The two transports --------------------------------------------------------------------

struct ChatMessage {
  QString role;  // "system" or "user"
  QString content;
};

// (provider id, endpoint, api key (empty: none), model, messages, max_tokens) -> reply content.
using ChatComplete =
    std::function<QString(const QString& provider, const QString& base_url, const QString& api_key,
                          const QString& model, const std::vector<ChatMessage>& messages, int max_tokens)>;
// (prompt, max_tokens) -> the tool's last message.
using CodexComplete = std::function<QString(const QString& prompt, int max_tokens)>;

// Blocks the calling thread for the given number of seconds. The rate-limit waits and the
// pauses between chunk requests go through one of these, so that tests need not sleep.
using Sleeper = std::function<void(double seconds)>;
void sleep_seconds(double seconds);

// Sends the prompt to the candidate with exactly one transport call and gives the reply trimmed.
// AiTextError when the reply is empty; a transport's own failure passes through unchanged.
QString _call_candidate(const ProviderCandidate& candidate, const QString& prompt, const ChatComplete& chat,
                        const CodexComplete& codex, int max_tokens);

// The chat transport over `client`: POST of {"model", "messages", "temperature": 0.2,
// "max_tokens"} with a bearer token only when the key is not empty; 180 s for connecting and
// for each wait; up to three requests, a 429 on the first two repeated after
// _rate_limit_retry_delay seconds of `sleep`. Gives choices[0].message.content unchanged.
// Fails with AiTextError; the key never appears in a message.
QString _http_chat_complete(HttpClient& client, const Sleeper& sleep, const QString& provider, const QString& base_url,
                            const QString& api_key, const QString& model, const std::vector<ChatMessage>& messages,
                            int max_tokens);
// The chat transport as a replaceable value. `client` must outlive it.
ChatComplete http_chat_complete(HttpClient& client, Sleeper sleep = sleep_seconds);

// The detail text of a failed chat response: the error's message (or type) when the body is a
// JSON error, else the body itself; at most 300 code points.
QString _safe_error_detail(const HttpResponse& response);
// `text` with every occurrence of `secret` masked (providers and proxies sometimes echo a key);
// keys of a few letters are left alone, masking them would only garble the words around them.
QString _without_secret(QString text, const QString& secret);
// Seconds to wait before repeating a rate-limited request: the provider's "try again in N s"
// hint plus one second (2 to 90), else 30.
double _rate_limit_retry_delay(const QString& detail);

// How the Codex CLI is started: the program and the arguments before "exec".
struct CodexCommand {
  QString program;
  QStringList leading_arguments;
};
// Looks the Codex CLI up on PATH (on Windows: Node.js with the package's codex.js, else
// codex.cmd or codex.exe); the bare name "codex" when nothing is found.
CodexCommand _codex_command();
// The same rule with the system and the PATH lookup given (empty text: not found).
CodexCommand _codex_command_for(bool windows, const std::function<QString(const QString&)>& find_executable);

// One argument quoted for the Windows command interpreter and for the C runtime's argument
// parser behind it, so that every character arrives literally: always in double quotes, an
// inner quote doubled, backslashes before a quote (or the closing quote) doubled. Line breaks
// cannot pass the interpreter at all; the Codex instructions travel on standard input there.
QString _cmd_quote_argument(const QString& argument);
// A whole command line for the interpreter: every part quoted and joined with spaces.
QString _cmd_command_line(const QString& program, const QStringList& arguments);

struct CodexCliOptions {
  // The tool is killed when still running after this long.
  int time_limit_ms = 900 * 1000;
};

// The process request for one Codex CLI run. Normally the instructions are the last argument.
// When the command is the batch wrapper codex.cmd (Windows), the interpreter runs a command line
// built by _cmd_command_line, handed over in an environment variable so that no other quoting
// rule touches it, and the instructions go to standard input ("-" stands for them).
ProcessRequest _codex_process_request(const CodexCommand& command, const QString& output_path,
                                      const QString& instructions, const CodexCliOptions& options);

// The Codex transport: runs `codex exec --skip-git-repo-check --sandbox read-only
// --output-last-message <temporary .md> <instructions>` and gives the file's text (or, when
// that is blank, standard output), trimmed. The temporary file is gone afterwards in every
// case. `max_tokens` is accepted and not used. Fails with AiTextError.
QString _codex_cli_complete(ProcessRunner& runner, const QString& prompt, int max_tokens,
                            const CodexCliOptions& options = {});
// The Codex transport as a replaceable value. `runner` must outlive it.
CodexComplete codex_cli_complete(ProcessRunner& runner, CodexCliOptions options = {});

// ---- Guide, post and tab outputs -----------------------------------------------------------

// Token budgets of the requests.
inline constexpr int CHUNK_SUMMARY_MAX_TOKENS = 2200;
inline constexpr int GUIDE_MAX_TOKENS = 6000;
inline constexpr int POST_MAX_TOKENS = 1800;
inline constexpr int SUMMARY_MAX_TOKENS = 1800;
inline constexpr int NOTES_MAX_TOKENS = 4200;
inline constexpr int CHECKLIST_MAX_TOKENS = 1800;
inline constexpr int FAQ_MAX_TOKENS = 2200;
inline constexpr int CHAPTERS_MAX_TOKENS = 1500;

// Cuts a text into chunks of at most `max_chars` code points at paragraph breaks (two line
// feeds); a longer paragraph is cut by _split_long_text. Blank text gives no chunks.
QStringList split_text_for_ai(const QString& text, int max_chars = DEFAULT_CHUNK_CHARS);
// Cuts one text longer than `max_chars` into pieces, each ending after the last ". " that lies
// in the second half of its window, or hard after `max_chars` code points.
QStringList _split_long_text(const QString& text, int max_chars);

// The request that summarises chunk `index` (from 1) of `total`.
QString _chunk_summary_prompt(const QString& chunk, int index, int total);

struct AiTextResult {
  QString guide;
  QString post;
  QString provider;  // the candidate that produced both
  QString model;
};

// The guide with one candidate: the transcript whole when it fits one chunk, else one summary
// request per chunk (pausing 0.2 s after each) and the guide written from the summaries.
QString _generate_guide_for_provider(const ProviderCandidate& candidate, const QString& transcript,
                                     const std::optional<QString>& title, const AiTextConfig& config,
                                     const ChatComplete& chat, const CodexComplete& codex, const Sleeper& sleep);
// The post with one candidate, from the guide that candidate produced.
QString _generate_post_for_provider(const ProviderCandidate& candidate, const QString& guide,
                                    const std::optional<QString>& title, const ChatComplete& chat,
                                    const CodexComplete& codex);

// The guide and the post, both from the first candidate that produces both; a candidate that
// fails at any step is dropped whole. AiTextError "AI API key is not configured." for an empty
// chain, "AI processing failed: {last failure}" when every candidate fails.
// Told before each text of the AI stage is asked for, with the text's number (from 1, in the
// order of ai_steps(): the chain's guide and post, then the tabs) and the provider asked.
using AiStepReport = std::function<void(int step, const QString& provider)>;
// The name of step `step` ("руководство", "FAQ"); empty for no such step.
QString ai_step_label(int step);
// The job's message while a step runs: "AI-обработка: пост (2/6) — Groq". The window reads the
// provider back from it for its model line.
QString ai_step_message(int step, const QString& provider);
// The provider's name ("Groq") in a message made by ai_step_message, or nullopt.
std::optional<QString> ai_step_provider(const QString& message);
// Put before the tab names in a message whose guide and post were made while some of the four
// tabs were not: "… Не созданы вкладки: саммари, FAQ (reason)."
extern const QString AI_TABS_MISSING_MARK;
// How the failure of all four tabs begins: "AI-обработка вкладок не сработала: ".
extern const QString AI_TABS_FAILURE_PREFIX;

AiTextResult generate_ai_guide_and_post(const QString& transcript, const std::optional<QString>& title,
                                        const AiTextConfig& config, const ChatComplete& chat,
                                        const CodexComplete& codex, const Sleeper& sleep = sleep_seconds,
                                        const AiStepReport& report = {});

// Tab key and text, in the order of the tab kinds ("summary", "notes", "checklist", "faq"); a
// key whose requests all failed is missing.
using AiTabOutputs = std::vector<std::pair<QString, QString>>;
std::optional<QString> tab_output(const AiTabOutputs& outputs, const QString& key);

// The part shared by the four tab requests: title, transcript, guide and post.
QString _tab_output_source(const QString& transcript, const QString& guide, const QString& post,
                           const std::optional<QString>& title);

// Summary, notes, checklist and FAQ, each from the first candidate that answers. Never empty:
// AiTextError "AI tab processing failed: {last failure}" when every key fails, "AI API key is
// not configured." for an empty chain.
// `last_failure`, when given, receives the last failed request's reason even when some keys
// were made, so that the caller can say why a tab stayed empty.
AiTabOutputs generate_ai_tab_outputs(const QString& transcript, const QString& guide, const QString& post,
                                     const std::optional<QString>& title, const AiTextConfig& config,
                                     const ChatComplete& chat, const CodexComplete& codex,
                                     const AiStepReport& report = {}, QString* last_failure = nullptr);

}  // namespace glasopis
