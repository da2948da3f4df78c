// The provider chain, the dispatcher, chunking, the request texts and the two AI operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <stdexcept>

#include "core/ai_processing.h"
#include "core/errors.h"
#include "core/http.h"
#include "core/process.h"
#include "core/processing.h"
#include "core/text.h"
#include "platform/http_client.h"
#include "platform/process_runner.h"
#include "support/ai_chat_server.h"
#include "support/ai_codex_stub.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"

// Readable failures: texts as UTF-8 rather than as arrays of UTF-16 units.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

using namespace glasopis;
using glasopis::testing::chat_completion_reply;
using glasopis::testing::ChatCompletionServer;
using glasopis::testing::FakeCodexOnPath;
using glasopis::testing::LoopbackReply;
using glasopis::testing::NoCodexOnPath;
using glasopis::testing::process_exists;
using glasopis::testing::ScopedEnv;
using glasopis::testing::TempDir;
using ::testing::ElementsAre;

namespace {

const QString SYSTEM_TEXT = QStringLiteral(
    u"Ты аккуратный русскоязычный редактор учебных материалов. Отвечай только готовым Markdown-текстом.");

QStringList provider_ids(const std::vector<ProviderCandidate>& chain) {
  QStringList ids;
  for (const ProviderCandidate& candidate : chain) ids << candidate.provider;
  return ids;
}

// A text of `count` code points that takes more UTF-16 units than code points, so that a count
// of units instead of code points shows. No white space, no full stop.
QString wide_text(qsizetype count) {
  const QString unit = QString::fromUtf8("жё😀");  // 3 code points, 4 UTF-16 units
  QString text;
  text.reserve(count * 2);
  while (cp_length(text) + 3 <= count) text += unit;
  while (cp_length(text) < count) text += u'ф';
  return text;
}

AiTextConfig config_with(const QString& provider, std::optional<QString> groq_key = std::nullopt,
                         std::optional<QString> openai_key = std::nullopt) {
  AiTextConfig config;
  config.provider = provider;
  config.groq_api_key = std::move(groq_key);
  config.openai_api_key = std::move(openai_key);
  return config;
}

// Unset endpoint variables, so that the defaults apply whatever the developer's shell holds.
struct CleanEndpointEnvironment {
  ScopedEnv groq{"GROQ_BASE_URL", std::nullopt};
  ScopedEnv openai{"OPENAI_BASE_URL", std::nullopt};
  ScopedEnv ollama{"OLLAMA_HOST", std::nullopt};
};

}  // namespace

// ---- The chain ---------------------------------------------------------------------------

TEST(ProviderChain, OrderDependsOnThePreferredProviderAndOnTheKeys) {
  CleanEndpointEnvironment env;
  struct Case {
    QString preferred;
    std::optional<QString> groq_key;
    std::optional<QString> openai_key;
    QStringList expected;
  };
  const QString k = QStringLiteral("key");
  const std::vector<Case> cases = {
      {"groq", std::nullopt, std::nullopt, {}},
      {"groq", QString(), QString(), {}},  // empty keys count as none
      {"groq", k, k, {"groq", "openai"}},
      {"groq", std::nullopt, k, {"openai"}},
      {"openai", k, std::nullopt, {"groq"}},
      {"openai", k, k, {"openai", "groq"}},
      {"codex_cli", std::nullopt, std::nullopt, {"codex_cli", "ollama"}},
      {"codex_cli", k, k, {"codex_cli", "ollama", "groq", "openai"}},
      {"ollama", std::nullopt, std::nullopt, {"ollama", "codex_cli"}},
      {"ollama", std::nullopt, k, {"ollama", "codex_cli", "openai"}},
      {"something_else", k, k, {"groq", "openai"}},
      {"local_template", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferred.toStdString());
    EXPECT_EQ(provider_ids(_provider_candidates(config_with(c.preferred, c.groq_key, c.openai_key))), c.expected);
  }
}

TEST(ProviderChain, CandidatesCarryTheirEndpointKeyModelAndThePostPrompt) {
  CleanEndpointEnvironment env;
  AiTextConfig config = config_with(QStringLiteral("ollama"), QStringLiteral("gk"), QStringLiteral("ok"));
  config.groq_model = QStringLiteral("g-model");
  config.openai_model = QStringLiteral("o-model");
  config.ollama_model = QStringLiteral("l-model");
  config.prompts[QStringLiteral("post")] = QStringLiteral("пост");
  const auto chain = _provider_candidates(config);
  ASSERT_EQ(chain.size(), 4u);

  EXPECT_EQ(chain[0].base_url, QStringLiteral("http://127.0.0.1:11434/v1/chat/completions"));
  EXPECT_EQ(chain[0].api_key.value_or("absent"), QString());
  EXPECT_EQ(chain[0].model, QStringLiteral("l-model"));

  EXPECT_EQ(chain[1].base_url, QString());
  EXPECT_EQ(chain[1].api_key.value_or("absent"), QString());
  EXPECT_EQ(chain[1].model, QStringLiteral("codex"));

  EXPECT_EQ(chain[2].base_url, QStringLiteral("https://api.groq.com/openai/v1/chat/completions"));
  EXPECT_EQ(chain[2].api_key, QStringLiteral("gk"));
  EXPECT_EQ(chain[2].model, QStringLiteral("g-model"));

  EXPECT_EQ(chain[3].base_url, QStringLiteral("https://api.openai.com/v1/chat/completions"));
  EXPECT_EQ(chain[3].api_key, QStringLiteral("ok"));
  EXPECT_EQ(chain[3].model, QStringLiteral("o-model"));

  for (const ProviderCandidate& candidate : chain) EXPECT_EQ(candidate.post_prompt, QStringLiteral("пост"));
}

TEST(ProviderChain, EndpointsFollowEachProvidersOwnVariable) {
  struct Case {
    const char* variable;
    const char* value;
    QString (*url)();
    QString expected;
  };
  const std::vector<Case> cases = {
      {"OLLAMA_HOST", "", ollama_chat_url, "http://127.0.0.1:11434/v1/chat/completions"},
      {"OLLAMA_HOST", "  ", ollama_chat_url, "http://127.0.0.1:11434/v1/chat/completions"},
      {"OLLAMA_HOST", "127.0.0.1:5000", ollama_chat_url, "http://127.0.0.1:5000/v1/chat/completions"},
      {"OLLAMA_HOST", "gpu-box", ollama_chat_url, "http://gpu-box:11434/v1/chat/completions"},
      {"OLLAMA_HOST", "\"gpu-box:1234\"", ollama_chat_url, "http://gpu-box:1234/v1/chat/completions"},
      {"OLLAMA_HOST", "http://gpu-box", ollama_chat_url, "http://gpu-box:80/v1/chat/completions"},
      {"OLLAMA_HOST", "https://ollama.example.org/", ollama_chat_url,
       "https://ollama.example.org:443/v1/chat/completions"},
      {"OLLAMA_HOST", "http://10.0.0.2:8080/proxy", ollama_chat_url, "http://10.0.0.2:8080/proxy/v1/chat/completions"},
      {"OLLAMA_HOST", "0.0.0.0", ollama_chat_url, "http://127.0.0.1:11434/v1/chat/completions"},
      {"OLLAMA_HOST", "0.0.0.0:9999", ollama_chat_url, "http://127.0.0.1:9999/v1/chat/completions"},
      {"OLLAMA_HOST", "[::1]:7000", ollama_chat_url, "http://[::1]:7000/v1/chat/completions"},
      {"OLLAMA_HOST", "host:notaport", ollama_chat_url, "http://host:11434/v1/chat/completions"},
      {"OLLAMA_HOST", "ftp://host", ollama_chat_url, "http://127.0.0.1:11434/v1/chat/completions"},
      {"GROQ_BASE_URL", "http://127.0.0.1:4000/", groq_chat_url, "http://127.0.0.1:4000/openai/v1/chat/completions"},
      {"GROQ_BASE_URL", "", groq_chat_url, "https://api.groq.com/openai/v1/chat/completions"},
      {"OPENAI_BASE_URL", "http://127.0.0.1:4001/v1", openai_chat_url, "http://127.0.0.1:4001/v1/chat/completions"},
      {"OPENAI_BASE_URL", "", openai_chat_url, "https://api.openai.com/v1/chat/completions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ScopedEnv set(c.variable, QByteArray(c.value));
    EXPECT_EQ(c.url(), c.expected);
  }
}

// ---- One candidate -----------------------------------------------------------------------

namespace {

struct ChatCall {
  QString provider;
  QString base_url;
  QString api_key;
  QString model;
  std::vector<ChatMessage> messages;
  int max_tokens = 0;
};

}  // namespace

TEST(CallCandidate, ChatProvidersGetTheSystemMessageThenThePromptAndTheReplyTrimmed) {
  std::vector<ChatCall> calls;
  const ChatComplete chat = [&](const QString& provider, const QString& base_url, const QString& api_key,
                                const QString& model, const std::vector<ChatMessage>& messages, int max_tokens) {
    calls.push_back({provider, base_url, api_key, model, messages, max_tokens});
    return QString::fromUtf8("\u3000 ответ \n");
  };
  const CodexComplete codex = [](const QString&, int) -> QString { throw std::logic_error("not this one"); };
  const ProviderCandidate groq{"groq", "https://groq.test/chat", QString("secret"), "m", std::nullopt};

  EXPECT_EQ(_call_candidate(groq, QStringLiteral(" запрос "), chat, codex, 4200), QStringLiteral("ответ"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].provider, QStringLiteral("groq"));
  EXPECT_EQ(calls[0].base_url, QStringLiteral("https://groq.test/chat"));
  EXPECT_EQ(calls[0].api_key, QStringLiteral("secret"));
  EXPECT_EQ(calls[0].model, QStringLiteral("m"));
  EXPECT_EQ(calls[0].max_tokens, 4200);
  ASSERT_EQ(calls[0].messages.size(), 2u);
  EXPECT_EQ(calls[0].messages[0].role, QStringLiteral("system"));
  EXPECT_EQ(calls[0].messages[0].content, SYSTEM_TEXT);
  EXPECT_EQ(calls[0].messages[1].role, QStringLiteral("user"));
  EXPECT_EQ(calls[0].messages[1].content, QStringLiteral(" запрос "));  // the prompt as it stands
}

TEST(CallCandidate, CodexGetsThePromptAloneAndBlankRepliesFailNamingTheProvider) {
  QStringList prompts;
  QString reply = QStringLiteral("  готово\n");
  const CodexComplete codex = [&](const QString& prompt, int max_tokens) {
    prompts << prompt + QStringLiteral("|") + QString::number(max_tokens);
    return reply;
  };
  const ChatComplete chat = [](const QString&, const QString&, const QString&, const QString&,
                               const std::vector<ChatMessage>&, int) { return QStringLiteral(" \t\n "); };
  const ProviderCandidate codex_candidate{"codex_cli", "", QString(), "codex", std::nullopt};
  const ProviderCandidate ollama{"ollama", "http://x", QString(), "gemma", std::nullopt};

  EXPECT_EQ(_call_candidate(codex_candidate, QStringLiteral("п"), chat, codex, 1800), QStringLiteral("готово"));
  EXPECT_THAT(prompts, ElementsAre(QStringLiteral("п|1800")));

  reply = QString::fromUtf8("\u2028\u00a0");
  try {
    _call_candidate(codex_candidate, QStringLiteral("п"), chat, codex, 1800);
    FAIL() << "no failure";
  } catch (const AiTextError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Codex CLI вернул пустой текст."));
  }
  try {
    _call_candidate(ollama, QStringLiteral("п"), chat, codex, 1800);
    FAIL() << "no failure";
  } catch (const AiTextError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Ollama вернул пустой текст."));
  }
}

// ---- Chunking ----------------------------------------------------------------------------

TEST(SplitTextForAi, BlankTextHasNoChunksAndAShortTextIsOneTrimmedChunk) {
  EXPECT_TRUE(split_text_for_ai(QString::fromUtf8(" \n\n\u3000")).isEmpty());
  const QString exact = wide_text(14000);
  ASSERT_GT(exact.size(), 14000);  // more UTF-16 units than code points
  EXPECT_THAT(split_text_for_ai(QStringLiteral("\n ") + exact + QStringLiteral("\n\n")), ElementsAre(exact));
}

TEST(SplitTextForAi, ThreeParagraphsOfTenThousandMakeThreeChunks) {
  const QString a = wide_text(10000), b = QString(10000, u'б'), c = wide_text(9999) + u'.';
  const QStringList chunks = split_text_for_ai(a + QStringLiteral("\n\n") + b + QStringLiteral("\n\n") + c);
  EXPECT_THAT(chunks, ElementsAre(a, b, c));
}

TEST(SplitTextForAi, ParagraphsArePackedUpToTheLimitWithTheirBreaks) {
  // "aaaa\n\nbbbb" is exactly 10 code points and fits; the third paragraph starts a new chunk.
  EXPECT_THAT(split_text_for_ai(QStringLiteral("aaaa\n\nbbbb\n\ncccc"), 10),
              ElementsAre(QStringLiteral("aaaa\n\nbbbb"), QStringLiteral("cccc")));
  // Extra line feeds and blank paragraphs vanish; paragraphs are trimmed.
  EXPECT_THAT(split_text_for_ai(QStringLiteral("ab\n\n\n cd \n\n \n\nefghijk"), 8),
              ElementsAre(QStringLiteral("ab\n\ncd"), QStringLiteral("efghijk")));
  // An over-long paragraph closes the current chunk and is cut on its own.
  EXPECT_THAT(
      split_text_for_ai(QStringLiteral("aa\n\n0123456789abcde\n\nbb"), 10),
      ElementsAre(QStringLiteral("aa"), QStringLiteral("0123456789"), QStringLiteral("abcde"), QStringLiteral("bb")));
}

TEST(SplitLongText, WithoutASentenceEndTheCutIsHardAtTheLimit) {
  const QString text = wide_text(30000);
  const QStringList pieces = split_text_for_ai(text);
  ASSERT_EQ(pieces.size(), 3);
  EXPECT_EQ(cp_length(pieces[0]), 14000);
  EXPECT_EQ(cp_length(pieces[1]), 14000);
  EXPECT_EQ(cp_length(pieces[2]), 2000);
  EXPECT_EQ(pieces.join(QString()), text);  // nothing lost, no surrogate pair broken
}

TEST(SplitLongText, OnlyASentenceEndPastTheMiddleOfTheWindowMovesTheCut) {
  struct Case {
    qsizetype stop;  // position of the full stop in the window
    qsizetype first_piece;
  };
  for (const Case c : {Case{10000, 10001}, Case{5000, 14000}, Case{7000, 14000}, Case{7001, 7002}}) {
    SCOPED_TRACE(c.stop);
    QString text = wide_text(c.stop) + QStringLiteral(". ") + wide_text(20000);
    const QStringList pieces = _split_long_text(text, 14000);
    ASSERT_GE(pieces.size(), 2);
    EXPECT_EQ(cp_length(pieces[0]), c.first_piece);
    if (c.first_piece == c.stop + 1) {
      EXPECT_TRUE(pieces[0].endsWith(u'.'));
    }
    // The space after the stop is trimmed away; nothing else is lost.
    EXPECT_EQ(cp_length(pieces.join(QString())), cp_length(text) - (c.first_piece == c.stop + 1 ? 1 : 0));
  }
}

TEST(SplitLongText, TheLastSentenceEndInTheWindowWinsAndPiecesAreTrimmed) {
  // Window of 20: sentence ends at 11 and 15; the later one wins.
  EXPECT_THAT(_split_long_text(QStringLiteral("abcdefghijk. mn. qr.\ntuvwxyz0123"), 20),
              ElementsAre(QStringLiteral("abcdefghijk. mn."), QStringLiteral("qr.\ntuvwxyz0123")));
  // A full stop before a line feed (at 18) is no sentence end.
  EXPECT_THAT(_split_long_text(QStringLiteral("abcdefghijk. mnopq.\nstuvwxyz"), 20),
              ElementsAre(QStringLiteral("abcdefghijk."), QStringLiteral("mnopq.\nstuvwxyz")));
}

// ---- Request texts -----------------------------------------------------------------------

TEST(RequestTexts, ChunkRequestIsExact) {
  EXPECT_EQ(_chunk_summary_prompt(QStringLiteral("текст части"), 2, 12),
            QStringLiteral(u"Это часть 2 из 12 длинного транскрипта.\n"
                           u"\n"
                           u"Сделай подробную смысловую выжимку этой части для последующей сборки общего конспекта.\n"
                           u"\n"
                           u"Важно:\n"
                           u"- Не копируй сырой транскрипт.\n"
                           u"- Сохрани темы, термины, имена, сервисы, примеры, практические советы и задания.\n"
                           u"- Если есть процесс или инструкция, выпиши шаги.\n"
                           u"- Если место распознано плохо, отметь это осторожно.\n"
                           u"\n"
                           u"## Часть транскрипта\n"
                           u"текст части\n"));
}

TEST(RequestTexts, PostRequestUsesTheDefaultPromptUntrimmedUnlessOneIsConfigured) {
  QStringList requests;
  const ChatComplete chat = [&](const QString&, const QString&, const QString&, const QString&,
                                const std::vector<ChatMessage>& messages, int) {
    requests << messages.at(1).content;
    return QStringLiteral("пост");
  };
  const CodexComplete codex;
  for (const std::optional<QString>& configured :
       {std::optional<QString>(), std::optional<QString>(QString()), std::optional<QString>(QStringLiteral(" \n"))}) {
    const ProviderCandidate candidate{"ollama", "u", QString(), "m", configured};
    _generate_post_for_provider(candidate, QStringLiteral("# Конспект"), std::nullopt, chat, codex);
  }
  const ProviderCandidate custom{"ollama", "u", QString(), "m", QStringLiteral("\n Мой пост \n")};
  _generate_post_for_provider(custom, QStringLiteral("# К"), QStringLiteral("Урок"), chat, codex);

  const QString with_default =
      DEFAULT_POST_PROMPT + QStringLiteral(u"\n\nНазвание материала: Материал\n\n## Конспект\n# Конспект\n");
  ASSERT_TRUE(DEFAULT_POST_PROMPT.endsWith(u'\n'));
  EXPECT_THAT(requests, ElementsAre(with_default, with_default, with_default,
                                    QStringLiteral(u"Мой пост\n\nНазвание материала: Урок\n\n## Конспект\n# К\n")));
}

TEST(RequestTexts, TabSourceIsExactAndEmptySectionsStayEmpty) {
  EXPECT_EQ(_tab_output_source(QStringLiteral(" т "), QString(), QStringLiteral("\nп\n"), QStringLiteral("Лекция")),
            QStringLiteral(u"Название материала: Лекция\n"
                           u"\n"
                           u"## Полный транскрипт\n"
                           u"т\n"
                           u"\n"
                           u"## Уже созданный конспект/руководство\n"
                           u"\n"
                           u"\n"
                           u"## Уже созданный пост\n"
                           u"п\n"));
}

// ---- The operations with stand-in transports ----------------------------------------------

namespace {

// Records every request in order as "<provider>:<budget>" with its text, and answers through a
// script that may throw.
class ScriptedProviders {
 public:
  using Script = std::function<QString(const QString& provider, const QString& prompt, int max_tokens)>;
  explicit ScriptedProviders(Script script) : script_(std::move(script)) {}

  ChatComplete chat() {
    return [this](const QString& provider, const QString&, const QString&, const QString&,
                  const std::vector<ChatMessage>& messages,
                  int max_tokens) { return answer(provider, messages.at(1).content, max_tokens); };
  }
  CodexComplete codex() {
    return [this](const QString& prompt, int max_tokens) {
      return answer(QStringLiteral("codex_cli"), prompt, max_tokens);
    };
  }
  Sleeper sleeper() {
    return [this](double seconds) { calls << QStringLiteral("sleep:") + QString::number(seconds); };
  }

  QStringList calls;    // "<provider>:<budget>" and "sleep:<seconds>"
  QStringList prompts;  // the request texts, in the same order (sleeps left out)

 private:
  QString answer(const QString& provider, const QString& prompt, int max_tokens) {
    calls << provider + u':' + QString::number(max_tokens);
    prompts << prompt;
    return script_(provider, prompt, max_tokens);
  }
  Script script_;
};

template <typename F>
QString failure_of(F&& f) {
  try {
    f();
  } catch (const AiTextError& e) {
    return e.message();
  }
  return QStringLiteral("<no failure>");
}

}  // namespace

TEST(GuideAndPost, AShortTranscriptGoesWholeIntoOneGuideRequest) {
  ScriptedProviders providers([](const QString&, const QString& prompt, int) {
    return prompt.startsWith(QStringLiteral("Гайд")) ? QStringLiteral(" # Гайд\n") : QStringLiteral("Пост");
  });
  AiTextConfig config = config_with(QStringLiteral("ollama"));
  config.prompts[QStringLiteral("guide")] = QStringLiteral("Гайд");
  config.ollama_model = QStringLiteral("gemma-test");
  const QString transcript = QStringLiteral(" ") + wide_text(14000) + QStringLiteral("\n");

  const AiTextResult result = generate_ai_guide_and_post(transcript, QStringLiteral("урок.mp4"), config,
                                                         providers.chat(), providers.codex(), providers.sleeper());
  EXPECT_EQ(result.guide, QStringLiteral("# Гайд"));
  EXPECT_EQ(result.post, QStringLiteral("Пост"));
  EXPECT_EQ(result.provider, QStringLiteral("ollama"));
  EXPECT_EQ(result.model, QStringLiteral("gemma-test"));
  EXPECT_THAT(providers.calls, ElementsAre("ollama:6000", "ollama:1800"));
  EXPECT_EQ(providers.prompts[0], build_learning_guide_prompt(transcript, QStringLiteral("урок.mp4"),
                                                              config.prompt(QStringLiteral("guide"))));
  EXPECT_TRUE(providers.prompts[1].endsWith(QStringLiteral(u"## Конспект\n# Гайд\n")));
}

TEST(GuideAndPost, ALongTranscriptIsSummarisedChunkByChunkWithAPauseAfterEach) {
  ScriptedProviders providers([](const QString&, const QString& prompt, int max_tokens) {
    if (max_tokens == CHUNK_SUMMARY_MAX_TOKENS) return QStringLiteral("выжимка ") + prompt.section(u' ', 2, 2);
    return QStringLiteral("ответ");
  });
  AiTextConfig config = config_with(QStringLiteral("codex_cli"));
  config.chunk_chars = 10;
  const AiTextResult result =
      generate_ai_guide_and_post(QStringLiteral("первый\n\nвторой\n\nтретий"), std::nullopt, config, providers.chat(),
                                 providers.codex(), providers.sleeper());
  EXPECT_EQ(result.provider, QStringLiteral("codex_cli"));
  EXPECT_EQ(result.model, QStringLiteral("codex"));
  EXPECT_THAT(providers.calls, ElementsAre("codex_cli:2200", "sleep:0.2", "codex_cli:2200", "sleep:0.2",
                                           "codex_cli:2200", "sleep:0.2", "codex_cli:6000", "codex_cli:1800"));
  EXPECT_EQ(providers.prompts[0], _chunk_summary_prompt(QStringLiteral("первый"), 1, 3));
  EXPECT_EQ(providers.prompts[2], _chunk_summary_prompt(QStringLiteral("третий"), 3, 3));
  EXPECT_EQ(providers.prompts[3],
            build_learning_guide_prompt(QStringLiteral(u"## Часть 1\nвыжимка 1\n\n## Часть 2\nвыжимка 2\n\n"
                                                       u"## Часть 3\nвыжимка 3"),
                                        std::nullopt, std::nullopt));
}

TEST(GuideAndPost, ACandidateWhosePostFailsIsDroppedWholeAndTheNextStartsAgain) {
  ScriptedProviders providers([](const QString& provider, const QString&, int max_tokens) -> QString {
    if (provider == u"codex_cli" && max_tokens == POST_MAX_TOKENS) throw std::runtime_error("post broke");
    return provider + QStringLiteral(" text");
  });
  AiTextConfig config = config_with(QStringLiteral("codex_cli"));
  config.chunk_chars = 10;
  config.ollama_model = QStringLiteral("gemma3:12b");
  const AiTextResult result = generate_ai_guide_and_post(QStringLiteral("первый\n\nвторой"), std::nullopt, config,
                                                         providers.chat(), providers.codex(), providers.sleeper());
  EXPECT_EQ(result.guide, QStringLiteral("ollama text"));
  EXPECT_EQ(result.post, QStringLiteral("ollama text"));
  EXPECT_EQ(result.provider, QStringLiteral("ollama"));
  EXPECT_EQ(result.model, QStringLiteral("gemma3:12b"));
  EXPECT_THAT(providers.calls,
              ElementsAre("codex_cli:2200", "sleep:0.2", "codex_cli:2200", "sleep:0.2", "codex_cli:6000",
                          "codex_cli:1800",  // failed: everything below is asked again
                          "ollama:2200", "sleep:0.2", "ollama:2200", "sleep:0.2", "ollama:6000", "ollama:1800"));
}

TEST(GuideAndPost, FailuresNameTheLastCandidatesErrorOrTheMissingKeys) {
  {
    ScriptedProviders providers([](const QString& provider, const QString&, int) -> QString {
      if (provider == u"groq") throw AiTextError(QStringLiteral("groq returned 500: boom"));
      return QStringLiteral(" ");
    });
    EXPECT_EQ(failure_of([&] {
                generate_ai_guide_and_post(
                    QStringLiteral("т"), std::nullopt,
                    config_with(QStringLiteral("openai"), QStringLiteral("g"), QStringLiteral("o")), providers.chat(),
                    providers.codex(), providers.sleeper());
              }),
              QStringLiteral("AI-обработка не сработала: groq returned 500: boom"));
    EXPECT_THAT(providers.calls, ElementsAre("openai:6000", "groq:6000"));
  }
  {
    ScriptedProviders providers([](const QString&, const QString&, int) { return QStringLiteral("x"); });
    EXPECT_EQ(failure_of([&] {
                generate_ai_guide_and_post(QStringLiteral("т"), std::nullopt, config_with(QStringLiteral("groq")),
                                           providers.chat(), providers.codex(), providers.sleeper());
              }),
              QStringLiteral("Не настроен ни один AI-провайдер."));
    EXPECT_EQ(failure_of([&] {
                generate_ai_tab_outputs(QStringLiteral("т"), QString(), QString(), std::nullopt,
                                        config_with(QStringLiteral("openai")), providers.chat(), providers.codex());
              }),
              QStringLiteral("Не настроен ни один AI-провайдер."));
    EXPECT_EQ(failure_of([&] {
                generate_ai_guide_and_post(QString::fromUtf8(" \n\u3000"), std::nullopt,
                                           config_with(QStringLiteral("ollama")), providers.chat(), providers.codex(),
                                           providers.sleeper());
              }),
              QStringLiteral("AI-обработка не сработала: Транскрипт пуст."));
    EXPECT_TRUE(providers.calls.isEmpty());
  }
}

TEST(TabOutputs, EachKeyTriesTheChainFromItsHeadAndMissingKeysAreNoFailure) {
  // The summary and the FAQ fail everywhere, the notes fail with the first candidate only.
  ScriptedProviders providers([](const QString& provider, const QString& prompt, int max_tokens) -> QString {
    const bool fails = prompt.startsWith(trim_unicode(DEFAULT_SUMMARY_PROMPT)) ||
                       prompt.startsWith(trim_unicode(DEFAULT_FAQ_PROMPT)) ||
                       (provider == u"ollama" && prompt.startsWith(trim_unicode(DEFAULT_NOTES_PROMPT)));
    if (fails) throw AiTextError(provider + QStringLiteral(" failed"));
    return QStringLiteral(" ") + provider + QStringLiteral(" ") + QString::number(max_tokens) + QStringLiteral(" ");
  });
  const AiTabOutputs outputs =
      generate_ai_tab_outputs(QStringLiteral("т"), QStringLiteral("г"), QStringLiteral("п"), std::nullopt,
                              config_with(QStringLiteral("ollama")), providers.chat(), providers.codex());
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0], std::make_pair(QStringLiteral("notes"), QStringLiteral("codex_cli 4200")));
  EXPECT_EQ(outputs[1], std::make_pair(QStringLiteral("checklist"), QStringLiteral("ollama 1800")));
  EXPECT_EQ(outputs[2], std::make_pair(QStringLiteral("chapters"), QStringLiteral("ollama 1500")));
  EXPECT_EQ(tab_output(outputs, QStringLiteral("summary")), std::nullopt);
  EXPECT_EQ(tab_output(outputs, QStringLiteral("checklist")), QStringLiteral("ollama 1800"));
  EXPECT_THAT(providers.calls, ElementsAre("ollama:1800", "codex_cli:1800", "ollama:4200", "codex_cli:4200",
                                           "ollama:1800", "ollama:2200", "codex_cli:2200", "ollama:1500"));
}

TEST(TabOutputs, RequestsArePromptThenSourceAndBlankPromptsStayEmpty) {
  ScriptedProviders providers([](const QString&, const QString&, int) { return QStringLiteral("ok"); });
  AiTextConfig config = config_with(QStringLiteral("codex_cli"));
  config.prompts[QStringLiteral("summary")] = QString();            // empty: the default
  config.prompts[QStringLiteral("notes")] = QStringLiteral(" \n");  // blanks: an empty instruction
  config.prompts[QStringLiteral("checklist")] = QStringLiteral("\nСвой чек-лист\n");
  const QString transcript = QStringLiteral("  ") + wide_text(20000);  // never chunked here
  const AiTabOutputs outputs = generate_ai_tab_outputs(transcript, QString(), QString(), QStringLiteral("Т"), config,
                                                       providers.chat(), providers.codex());
  EXPECT_EQ(outputs.size(), 5u);
  const QString source = _tab_output_source(transcript, QString(), QString(), QStringLiteral("Т"));
  EXPECT_THAT(providers.prompts, ElementsAre(trim_unicode(DEFAULT_SUMMARY_PROMPT) + "\n\n" + source, "\n\n" + source,
                                             QStringLiteral(u"Свой чек-лист\n\n") + source,
                                             trim_unicode(DEFAULT_FAQ_PROMPT) + "\n\n" + source,
                                             trim_unicode(DEFAULT_CHAPTERS_PROMPT) + "\n\n" + source));
  EXPECT_THAT(providers.calls,
              ElementsAre("codex_cli:1800", "codex_cli:4200", "codex_cli:1800", "codex_cli:2200", "codex_cli:1500"));
}

TEST(TabOutputs, AllKeysFailingNamesTheLastFailureAndABlankTranscriptIsStillSent) {
  ScriptedProviders providers([](const QString& provider, const QString&, int max_tokens) -> QString {
    throw AiTextError(provider + QStringLiteral(" failed ") + QString::number(max_tokens));
  });
  EXPECT_EQ(failure_of([&] {
              generate_ai_tab_outputs(QStringLiteral("  \n"), QString(), QString(), std::nullopt,
                                      config_with(QStringLiteral("codex_cli")), providers.chat(), providers.codex());
            }),
            QStringLiteral("AI-обработка вкладок не сработала: ollama failed 1500"));
  EXPECT_EQ(providers.calls.size(), 10);
  EXPECT_TRUE(providers.prompts[0].contains(QStringLiteral(u"## Полный транскрипт\n\n\n## Уже созданный")));
}

// ---- Chat completions over HTTP, against a loopback server ---------------------------------

namespace {

// Records the waits instead of sleeping.
struct RecordingSleeper {
  std::vector<double> waits;
  Sleeper sleeper() {
    return [this](double seconds) { waits.push_back(seconds); };
  }
};

std::string rate_limit_body(const std::string& hint) {
  return R"({"error":{"message":"Rate limit reached for model llama-3.3-70b-versatile in organization org_1 on tokens per minute (TPM): Limit 6000, Used 5800, Requested 900. Please try again in )" +
         hint +
         R"(. Visit https://console.groq.com/docs/rate-limits for more information.","type":"tokens","code":"rate_limit_exceeded"}})";
}

}  // namespace

TEST(HttpChatComplete, SendsTheChatCompletionsRequestTheProvidersDocument) {
  ChatCompletionServer server;
  server.enqueue(chat_completion_reply("  ответ с пробелами \n"));
  ScopedEnv ollama_host("OLLAMA_HOST", server.ollama_host());
  RecordingSleeper sleeper;
  AiTextConfig config = config_with(QStringLiteral("ollama"));
  config.ollama_model = QStringLiteral("gemma3:12b");
  const auto chain = _provider_candidates(config);
  ASSERT_EQ(chain.front().base_url, server.chat_url());

  // The transport gives the content as sent; the dispatcher trims it.
  const QString prompt = QStringLiteral(u"Запрос \"в кавычках\"\nи {скобках}");
  EXPECT_EQ(_http_chat_complete(default_http_client(), sleeper.sleeper(), "ollama", chain.front().base_url, QString(),
                                chain.front().model, {{"system", SYSTEM_TEXT}, {"user", prompt}}, 6000),
            QStringLiteral("  ответ с пробелами \n"));
  EXPECT_EQ(_call_candidate(chain.front(), prompt, http_chat_complete(default_http_client(), sleeper.sleeper()),
                            CodexComplete(), 6000),
            QStringLiteral("ответ"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);  // Ollama: no key, no header
    EXPECT_EQ(request.body, "{\"model\":\"gemma3:12b\",\"messages\":[{\"role\":\"system\",\"content\":\"" +
                                to_utf8(SYSTEM_TEXT) +
                                "\"},{\"role\":\"user\",\"content\":\"Запрос \\\"в кавычках\\\"\\nи {скобках}\"}],"
                                "\"temperature\":0.2,\"max_tokens\":6000}");
  }
  EXPECT_TRUE(sleeper.waits.empty());
}

TEST(HttpChatComplete, CloudProvidersSendTheirKeyAsABearerToken) {
  ChatCompletionServer server;
  ScopedEnv groq_base("GROQ_BASE_URL", server.ollama_host().prepend("http://"));
  ScopedEnv openai_base("OPENAI_BASE_URL", server.ollama_host().prepend("http://") + "/v1");
  const auto chain =
      _provider_candidates(config_with(QStringLiteral("groq"), QStringLiteral("gsk_key"), QStringLiteral("sk-key")));
  ASSERT_EQ(chain.size(), 2u);
  RecordingSleeper sleeper;
  for (const ProviderCandidate& candidate : chain) {
    _call_candidate(candidate, QStringLiteral("п"), http_chat_complete(default_http_client(), sleeper.sleeper()),
                    CodexComplete(), 1800);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/openai/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer gsk_key");
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-key");
}

TEST(HttpChatComplete, ARateLimitIsWaitedOutAndTheSameRequestRepeated) {
  ChatCompletionServer server;
  server.enqueue(LoopbackReply::json(rate_limit_body("7.66s"), 429));
  server.enqueue(chat_completion_reply("готово"));
  RecordingSleeper sleeper;
  EXPECT_EQ(_http_chat_complete(default_http_client(), sleeper.sleeper(), "groq", server.chat_url(), "k", "m",
                                {{"user", "п"}}, 1800),
            QStringLiteral("готово"));
  EXPECT_THAT(sleeper.waits, ElementsAre(::testing::DoubleEq(8.66)));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer k");
}

TEST(HttpChatComplete, ARateLimitOnTheThirdRequestFails) {
  ChatCompletionServer server([](const auto&) { return LoopbackReply::json(rate_limit_body("1m30s"), 429); });
  RecordingSleeper sleeper;
  try {
    _http_chat_complete(default_http_client(), sleeper.sleeper(), "groq", server.chat_url(), "k", "m", {{"user", "п"}},
                        1800);
    FAIL() << "no failure";
  } catch (const AiTextError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Groq ответил ошибкой 429: ") +
                               cp_left(from_utf8(rate_limit_body("1m30s")).section(u'"', 5, 5), 300));
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_THAT(sleeper.waits, ElementsAre(30.0, 30.0));  // a hint in minutes is not understood
}

TEST(HttpChatComplete, OtherErrorStatusesFailAtOnceWithASafeDetail) {
  struct Case {
    LoopbackReply reply;
    QString expected;
  };
  const std::string long_html = "<html>" + std::string(400, 'x') + "</html>";
  const std::vector<Case> cases = {
      {LoopbackReply::json(R"({"error":{"message":"","type":"server_error"}})", 500),
       "OpenAI ответил ошибкой 500: server_error"},
      {LoopbackReply::json(R"({"error":{"message":"Invalid model","type":"invalid_request_error"}})", 400),
       "OpenAI ответил ошибкой 400: Invalid model"},
      {LoopbackReply::json(R"({"error":{"message":null}})", 503), "OpenAI ответил ошибкой 503: неизвестная ошибка"},
      {LoopbackReply::json(R"({"error":"model not found"})", 404), "OpenAI ответил ошибкой 404: model not found"},
      {LoopbackReply::json(R"({"detail":"bad"})", 422), "OpenAI ответил ошибкой 422: неизвестная ошибка"},
      {LoopbackReply::json(R"({"error":{"message":{"reason":"nested"}}})", 400),
       R"(OpenAI ответил ошибкой 400: {"reason":"nested"})"},
      {LoopbackReply::json(R"([1,2])", 400), "OpenAI ответил ошибкой 400: [1,2]"},
      {LoopbackReply::text(long_html, 502),
       "OpenAI ответил ошибкой 502: " + QString::fromStdString(long_html.substr(0, 300))},
      {LoopbackReply::text(std::string(200, 'a') + "\xf0\x9f\x98\x80" + std::string(200, 'b'), 502),
       "OpenAI ответил ошибкой 502: " + QString(200, u'a') + QString::fromUtf8("😀") + QString(99, u'b')},
      // A body that echoes the key: the key is masked before anything is taken from it.
      {LoopbackReply::json(R"({"error":{"message":"Incorrect API key provided: sk-secret-123"}})", 401),
       "OpenAI ответил ошибкой 401: Incorrect API key provided: ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.toStdString());
    ChatCompletionServer server;
    server.enqueue(c.reply);
    RecordingSleeper sleeper;
    try {
      _http_chat_complete(default_http_client(), sleeper.sleeper(), "openai", server.chat_url(), "sk-secret-123", "m",
                          {{"user", "п"}}, 1800);
      ADD_FAILURE() << "no failure";
    } catch (const AiTextError& e) {
      EXPECT_EQ(e.message(), c.expected);
    }
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(sleeper.waits.empty());
  }
}

TEST(HttpChatComplete, RepliesWithoutContentFail) {
  struct Case {
    LoopbackReply reply;
    QString expected;
  };
  const std::vector<Case> cases = {
      {LoopbackReply::json(R"({"choices":[]})"), "Ollama вернул ответ неожиданного вида."},
      {LoopbackReply::json(R"({"object":"chat.completion"})"), "Ollama вернул ответ неожиданного вида."},
      {LoopbackReply::json(R"({"choices":[{"message":{"role":"assistant"}}]})"),
       "Ollama вернул ответ неожиданного вида."},
      {LoopbackReply::json(R"({"choices":[{"message":{"role":"assistant","content":null,"refusal":"no"}}]})"),
       "Ollama вернул ответ неожиданного вида."},
      {LoopbackReply::json(R"({"choices":{"0":{}}})"), "Ollama вернул ответ неожиданного вида."},
      {LoopbackReply::json(R"(["choices"])"), "Ollama вернул ответ неожиданного вида."},
      {LoopbackReply::text("<html>proxy page</html>"), "Ollama вернул ответ не в формате JSON."},
      {chat_completion_reply(" \n\t\u3000"), "Ollama вернул пустой текст."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.toStdString());
    ChatCompletionServer server;
    server.enqueue(c.reply);
    const ProviderCandidate ollama{"ollama", server.chat_url(), QString(), "m", std::nullopt};
    RecordingSleeper sleeper;
    try {
      _call_candidate(ollama, QStringLiteral("п"), http_chat_complete(default_http_client(), sleeper.sleeper()),
                      CodexComplete(), 1800);
      ADD_FAILURE() << "no failure";
    } catch (const AiTextError& e) {
      EXPECT_EQ(e.message(), c.expected);
    }
  }
}

TEST(HttpChatComplete, AFailedExchangeFailsAtOnceNamingTheProvider) {
  QString url;
  {
    ChatCompletionServer gone;
    url = gone.chat_url();
  }
  RecordingSleeper sleeper;
  try {
    _http_chat_complete(default_http_client(), sleeper.sleeper(), "groq", url, "gsk-secret", "m", {{"user", "п"}},
                        1800);
    FAIL() << "no failure";
  } catch (const AiTextError& e) {
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Запрос к Groq не выполнен: "))) << e.what();
    EXPECT_GT(e.message().size(), QStringLiteral("Запрос к Groq не выполнен: ").size());
    EXPECT_FALSE(e.message().contains(QStringLiteral("gsk-secret")));
  }
  EXPECT_TRUE(sleeper.waits.empty());
}

TEST(RateLimitRetryDelay, ReadsTheProvidersHintInSeconds) {
  struct Case {
    const char* detail;
    double seconds;
  };
  for (const Case c :
       {Case{"Please try again in 7.66s.", 8.66}, Case{"try again in 0.5s", 2.0}, Case{"try again in 300s", 90.0},
        Case{"TRY AGAIN IN 12S", 13.0}, Case{"try again in 89s", 90.0}, Case{"try again in 1m30s", 30.0},
        Case{"try again in 500ms", 30.0}, Case{"try again in 12.s", 30.0},
        Case{"try again in 3s, or try again in 9s", 4.0}, Case{"", 30.0}}) {
    SCOPED_TRACE(c.detail);
    EXPECT_DOUBLE_EQ(_rate_limit_retry_delay(QString::fromUtf8(c.detail)), c.seconds);
  }
}

// ---- The Codex CLI, with a stand-in program on PATH ----------------------------------------

namespace {

const QString CODEX_PREAMBLE = QStringLiteral(
    "You are processing a transcript into final Russian Markdown text. Do not run shell commands. "
    "Do not modify files. Return only the requested final Markdown.");

QString codex_failure(const QString& prompt, const CodexCliOptions& options = {}) {
  try {
    _codex_cli_complete(default_process_runner(), prompt, 6000, options);
  } catch (const AiTextError& e) {
    return e.message();
  }
  return QStringLiteral("<no failure>");
}

}  // namespace

TEST(CodexCli, RepliesThroughTheOutputFileAndGetsTheInstructionsAsOneArgument) {
  FakeCodexOnPath codex(QStringLiteral("printf '\\n  # Ответ из файла\\n\\n' > \"$6\"\necho 'progress on stdout'"),
                        "write 6 \\n  # Ответ из файла\\n\\n\nout progress on stdout\\n");
  const QString prompt = QStringLiteral(u"Сделай конспект.\n\n## Транскрипт\n\"кавычки\" $HOME `x` {скобки}\n");
  EXPECT_EQ(_codex_cli_complete(default_process_runner(), prompt, 6000), QStringLiteral(u"# Ответ из файла"));

  const QStringList arguments = codex.arguments();
  ASSERT_EQ(arguments.size(), 7);
  EXPECT_EQ(arguments.mid(0, 5),
            (QStringList{"exec", "--skip-git-repo-check", "--sandbox", "read-only", "--output-last-message"}));
  const QFileInfo output(arguments[5]);
  EXPECT_EQ(output.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
  EXPECT_EQ(output.suffix(), QStringLiteral("md"));
  EXPECT_FALSE(output.exists());  // removed after the call
  EXPECT_EQ(arguments[6], CODEX_PREAMBLE + QStringLiteral("\n\n") + prompt);
}

TEST(CodexCli, InstructionsTooLongForOneArgumentGoThroughStandardInput) {
  // Given "-", the stand-in copies its standard input into the reply.
  FakeCodexOnPath codex(QStringLiteral("if [ \"$7\" = - ]; then cat > \"$6\"; else printf argument > \"$6\"; fi"),
                        "?7=- stdin-to 6\n!7=- write 6 argument");
  struct Case {
    qsizetype transcript_bytes;
    bool on_stdin;
  };
  // Linux refuses one argument of 128 KiB; a three-hour lecture is several times that.
  for (const Case c : {Case{1000, false}, Case{200 * 1024, true}, Case{600 * 1024, true}}) {
    SCOPED_TRACE(c.transcript_bytes);
    const QString prompt = QStringLiteral("Сделай конспект.\n") + QString(c.transcript_bytes / 2, QChar(u'ж'));
    const QString reply = _codex_cli_complete(default_process_runner(), prompt, 6000);
    const QStringList arguments = codex.arguments();
    ASSERT_EQ(arguments.size(), 7);
    if (c.on_stdin) {
      EXPECT_EQ(arguments[6], QStringLiteral("-"));
      EXPECT_EQ(reply, trim_unicode(CODEX_PREAMBLE + QStringLiteral("\n\n") + prompt));
    } else {
      EXPECT_EQ(arguments[6], CODEX_PREAMBLE + QStringLiteral("\n\n") + prompt);
      EXPECT_EQ(reply, QStringLiteral("argument"));
    }
  }
}

TEST(CodexCli, ExitCodesAndEmptyFilesAreHandledAsDocumented) {
  const QString long_stdout = wide_text(600);  // emoji: 500 code points are more UTF-16 units
  struct Case {
    QString body;
    QByteArray windows_steps;
    QString expected;  // the reply, or the failure
  };
  const std::vector<Case> cases = {
      // Exit 0 with nothing in the file: the trimmed standard output is the reply.
      {"printf '  ответ со стандартного вывода \\n'", "out   ответ со стандартного вывода \\n",
       "ответ со стандартного вывода"},
      // Exit 0 with blanks in the file and on standard output: an empty reply.
      {"printf ' \\n' > \"$6\"; printf '\\n'", "write 6  \\n\nout \\n", ""},
      // Exit 2, standard output only: its first 500 characters.
      {"printf '\\n" + long_stdout + "\\n'; exit 2", "out \\n" + long_stdout.toUtf8() + "\\n\nexit 2",
       "Codex CLI завершился с ошибкой: " + cp_left(long_stdout, 500)},
      // Standard error is preferred, even beside a reply in the file.
      {"echo ok > \"$6\"; echo 'stdout text'; echo '  auth required  ' >&2; exit 1",
       "write 6 ok\\n\nout stdout text\\n\nerr   auth required  \\n\nexit 1",
       "Codex CLI завершился с ошибкой: auth required"},
      {"exit 3", "exit 3", "Codex CLI завершился с ошибкой: неизвестная ошибка Codex CLI"},
      {"kill -9 $$", "crash", "Codex CLI завершился с ошибкой: неизвестная ошибка Codex CLI"},
      {"printf '\\377\\376' > \"$6\"", "write 6 \\xff\\xfe", "Codex CLI записал ответ не в UTF-8."},
      {"rm \"$6\"; echo answer", "remove 6\nout answer\\n", "Codex CLI недоступен: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.toStdString());
    FakeCodexOnPath codex(c.body, c.windows_steps);
    QString outcome;
    try {
      outcome = _codex_cli_complete(default_process_runner(), QStringLiteral("п"), 6000);
    } catch (const AiTextError& e) {
      outcome = e.message();
    }
    if (c.expected.endsWith(QStringLiteral(": "))) {
      EXPECT_TRUE(outcome.startsWith(c.expected)) << outcome.toStdString();
      EXPECT_GT(outcome.size(), c.expected.size());
    } else {
      EXPECT_EQ(outcome, c.expected);
    }
    ASSERT_EQ(codex.arguments().size(), 7);
    EXPECT_FALSE(QFileInfo::exists(codex.arguments()[5]));
  }
}

TEST(CodexCli, AToolThatNeverEndsIsKilledAtTheLimitAndItsFileRemoved) {
  FakeCodexOnPath codex(QStringLiteral("exec sleep 120"), "sleep 120000");
  EXPECT_EQ(codex_failure(QStringLiteral("п"), CodexCliOptions{300}),
            QStringLiteral("Codex CLI не успел обработать транскрипт."));
  ASSERT_EQ(codex.arguments().size(), 7);
  EXPECT_FALSE(QFileInfo::exists(codex.arguments()[5]));
  const std::optional<qint64> pid = codex.pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_FALSE(process_exists(*pid)) << "the tool still runs";
}

TEST(CodexCli, AToolThatCannotStartIsNotAvailable) {
  {
    NoCodexOnPath no_codex;
    EXPECT_TRUE(codex_failure(QStringLiteral("п")).startsWith(QStringLiteral("Codex CLI недоступен: ")));
  }
}

TEST(CodexCli, TheChainMovesOnWhenTheToolIsMissing) {
  NoCodexOnPath no_codex;
  ChatCompletionServer ollama;
  ScopedEnv ollama_host("OLLAMA_HOST", ollama.ollama_host());
  RecordingSleeper sleeper;
  const AiTextResult result = generate_ai_guide_and_post(
      QStringLiteral("транскрипт"), QStringLiteral("урок"), config_with(QStringLiteral("codex_cli")),
      http_chat_complete(default_http_client(), sleeper.sleeper()), codex_cli_complete(default_process_runner()),
      sleeper.sleeper());
  EXPECT_EQ(result.provider, QStringLiteral("ollama"));
  EXPECT_EQ(result.guide, QStringLiteral("ответ"));
  EXPECT_EQ(ollama.requests().size(), 2u);
}

// ---- Starting the Codex CLI on Windows (pure rules, checked everywhere) ---------------------

TEST(CodexCommand, PrefersNodeWithThePackagesScriptThenTheWrappersThenPlainCodex) {
  TempDir npm;
  glasopis::testing::write_bytes(npm.file(QStringLiteral("node_modules/@openai/codex/bin/codex.js")), "// codex");
  const QString wrapper = npm.file(QStringLiteral("codex.cmd"));
  const QString script = QDir::toNativeSeparators(npm.file(QStringLiteral("node_modules/@openai/codex/bin/codex.js")));
  TempDir bare;  // a wrapper without the package beside it

  struct Case {
    bool windows;
    QStringList found;  // "name=path"
    QString program;
    QStringList leading;
  };
  const std::vector<Case> cases = {
      {true, {"node.exe=C:/node/node.exe", "codex.cmd=" + wrapper}, "C:/node/node.exe", {script}},
      {true, {"node=C:/node/node", "codex.cmd=" + wrapper, "codex.exe=C:/c/codex.exe"}, "C:/node/node", {script}},
      {true, {"node.exe=C:/node/node.exe", "codex.cmd=" + bare.file("codex.cmd")}, bare.file("codex.cmd"), {}},
      {true, {"codex.cmd=" + wrapper, "codex.exe=C:/c/codex.exe"}, wrapper, {}},
      {true, {"node.exe=C:/node/node.exe", "codex.exe=C:/c/codex.exe"}, "C:/c/codex.exe", {}},
      {true, {"codex=C:/other/codex"}, "C:/other/codex", {}},
      {true, {}, "codex", {}},
      {false, {"codex.cmd=" + wrapper, "node=/usr/bin/node", "codex=/usr/local/bin/codex"}, "/usr/local/bin/codex", {}},
      {false, {}, "codex", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found.join(u',').toStdString());
    const CodexCommand command = _codex_command_for(c.windows, [&](const QString& name) {
      for (const QString& entry : c.found) {
        if (entry.section(u'=', 0, 0) == name) return entry.section(u'=', 1);
      }
      return QString();
    });
    EXPECT_EQ(command.program, c.program);
    EXPECT_EQ(command.leading_arguments, c.leading);
  }
}

namespace {

// How the C runtime (and so Node.js) splits a command line into arguments, after Microsoft's
// description of "Parsing C command-line arguments" (the 2008 rules).
QStringList parse_c_runtime_command_line(const QString& line) {
  QStringList arguments;
  QString current;
  bool in_argument = false;
  bool quoted = false;
  for (qsizetype i = 0; i < line.size();) {
    const QChar c = line.at(i);
    if (!quoted && (c == u' ' || c == u'\t')) {
      if (in_argument) arguments << current;
      current.clear();
      in_argument = false;
      ++i;
      continue;
    }
    in_argument = true;
    if (c == u'\\') {
      qsizetype n = 0;
      while (i < line.size() && line.at(i) == u'\\') ++n, ++i;
      if (i < line.size() && line.at(i) == u'"') {
        current += QString(n / 2, u'\\');
        if (n % 2 == 1) {
          current += u'"';
          ++i;
        }
      } else {
        current += QString(n, u'\\');
      }
      continue;
    }
    if (c == u'"') {
      if (quoted && i + 1 < line.size() && line.at(i + 1) == u'"') {
        current += u'"';  // "" inside quotes is one literal quote
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  if (in_argument) arguments << current;
  return arguments;
}

// True when every character the command interpreter treats specially lies inside quotes, as
// the interpreter counts them (each quote toggles).
bool interpreter_sees_no_operator(const QString& line) {
  bool quoted = false;
  for (const QChar c : line) {
    if (c == u'"')
      quoted = !quoted;
    else if (!quoted && QStringLiteral("&|<>^()%!\r\n").contains(c))
      return false;
  }
  return !quoted;
}

}  // namespace

TEST(CmdQuoting, EveryArgumentArrivesLiterallyThroughTheInterpreterAndTheCRuntime) {
  EXPECT_EQ(_cmd_quote_argument(QStringLiteral("exec")), QStringLiteral("\"exec\""));
  EXPECT_EQ(_cmd_quote_argument(QString()), QStringLiteral("\"\""));
  EXPECT_EQ(_cmd_quote_argument(QStringLiteral("say \"hi\"")), QStringLiteral("\"say \"\"hi\"\"\""));
  EXPECT_EQ(_cmd_quote_argument(QStringLiteral("C:\\dir\\")), QStringLiteral("\"C:\\dir\\\\\""));
  EXPECT_EQ(_cmd_quote_argument(QStringLiteral("a\\\"b")), QStringLiteral("\"a\\\\\"\"b\""));

  const QStringList nasty = {
      QStringLiteral("exec"),
      QString(),
      QStringLiteral("C:\\Users\\Анна Ли\\AppData\\Local\\Temp\\glasopis-codex-Ab12.md"),
      QStringLiteral("ends with \\"),
      QStringLiteral("\\\\server\\share\\\\"),
      QStringLiteral("a \"quoted\" word and \\\"escaped\\\" one"),
      QStringLiteral("50% & <tag> | ^caret (group) !bang! %PATH% %%"),
      QStringLiteral("\"\"\"only quotes\"\"\""),
      QStringLiteral("tab\there"),
  };
  const QString line = _cmd_command_line(QStringLiteral("C:\\npm\\codex.cmd"), nasty);
  EXPECT_TRUE(interpreter_sees_no_operator(line)) << line.toStdString();
  EXPECT_EQ(parse_c_runtime_command_line(line), QStringList{QStringLiteral("C:\\npm\\codex.cmd")} + nasty);
}

TEST(CodexProcessRequest, TheBatchWrapperGetsAnInterpreterLineAndTheInstructionsOnStandardInput) {
  ScopedEnv comspec("ComSpec", std::nullopt);
  const QString instructions = QStringLiteral(u"Инструкции\nв несколько строк & \"кавычки\" %TEMP%\n");
  const QStringList tail{"exec",      "--skip-git-repo-check", "--sandbox",
                         "read-only", "--output-last-message", "C:\\Temp\\out.md"};

  const ProcessRequest direct =
      _codex_process_request({"C:\\c\\codex.exe", {}}, "C:\\Temp\\out.md", instructions, CodexCliOptions{});
  EXPECT_EQ(direct.program, QStringLiteral("C:\\c\\codex.exe"));
  EXPECT_EQ(direct.arguments, tail + QStringList{instructions});
  EXPECT_FALSE(direct.stdin_bytes.has_value());
  EXPECT_EQ(direct.time_limit_ms, 900 * 1000);

  const ProcessRequest node = _codex_process_request({"C:\\node\\node.exe", {"C:\\npm\\codex.js"}}, "C:\\Temp\\out.md",
                                                     instructions, CodexCliOptions{5000});
  EXPECT_EQ(node.arguments, QStringList{"C:\\npm\\codex.js"} + tail + QStringList{instructions});
  EXPECT_EQ(node.time_limit_ms, 5000);

  const ProcessRequest wrapped =
      _codex_process_request({"C:\\npm\\CODEX.CMD", {}}, "C:\\Temp\\out.md", instructions, CodexCliOptions{});
  EXPECT_EQ(wrapped.program, QStringLiteral("cmd.exe"));
  EXPECT_EQ(wrapped.arguments, (QStringList{"/d", "/v:off", "/c", "%GLASOPIS_CODEX_COMMAND_LINE%"}));
  ASSERT_EQ(wrapped.environment.size(), 1u);
  EXPECT_EQ(wrapped.environment[0].first, QStringLiteral("GLASOPIS_CODEX_COMMAND_LINE"));
  const QString line = wrapped.environment[0].second;
  EXPECT_TRUE(interpreter_sees_no_operator(line));
  EXPECT_EQ(parse_c_runtime_command_line(line), QStringList{"C:\\npm\\CODEX.CMD"} + tail + QStringList{"-"});
  EXPECT_EQ(wrapped.stdin_bytes, instructions.toUtf8());
  EXPECT_EQ(wrapped.time_limit_ms, 900 * 1000);

  ScopedEnv custom("ComSpec", QByteArray("C:\\Windows\\System32\\cmd.exe"));
  EXPECT_EQ(_codex_process_request({"codex.cmd", {}}, "o.md", instructions, {}).program,
            QStringLiteral("C:\\Windows\\System32\\cmd.exe"));
}
