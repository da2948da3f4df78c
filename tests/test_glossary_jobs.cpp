// The word list in whole jobs: a correction teaches a term, the next job's engine hears it and the
// heard form is put right as a correction "Вернуть исходный текст" undoes; "Без словаря" leaves
// both out. Real SQLite files, the real ffmpeg and a loopback server speaking Deepgram's API.
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "core/timed_words.h"
#include "platform/tools.h"
#include "store/glossary.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"

namespace glasopis {
namespace {

using Json = nlohmann::ordered_json;
using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TempDir;

// Deepgram's answer for a lecture where the engine hears the name "Коши" as "каши" three times.
std::string _deepgram_reply() {
  const char* shown[] = {"Теорема", "каши", "о", "среднем.", "Каши", "доказал", "ее,", "а", "каши", "ели", "все."};
  Json words = Json::array();
  QStringList transcript;
  double t = 0.0;
  for (const char* text : shown) {
    QString bare = QString::fromUtf8(text);
    while (!bare.back().isLetter()) bare.chop(1);
    words.push_back({{"word", bare.toLower().toStdString()},
                     {"start", t},
                     {"end", t + 0.4},
                     {"confidence", 0.6},
                     {"punctuated_word", text},
                     {"speaker", 0}});
    transcript << QString::fromUtf8(text);
    t += 0.5;
  }
  const Json reply = {
      {"metadata", {{"duration", 6.0}}},
      {"results",
       {{"channels", Json::array({{{"detected_language", "ru"},
                                   {"language_confidence", 0.9},
                                   {"alternatives", Json::array({{{"transcript", transcript.join(' ').toStdString()},
                                                                  {"confidence", 0.9},
                                                                  {"words", words}}})}}})}}}};
  return reply.dump();
}

QStringList _shown(const Json& words) {
  QStringList shown;
  for (const Json& word : words) shown << QString::fromStdString(word.value("punctuated_word", ""));
  return shown;
}

std::vector<QString> _keyterms(const RecordedRequest& request) {
  const QUrlQuery query(QString::fromStdString(request.query).replace(QLatin1Char('+'), QStringLiteral("%20")));
  std::vector<QString> values;
  for (const QString& value : query.allQueryItemValues(QStringLiteral("keyterm"), QUrl::FullyDecoded))
    values.push_back(value);
  return values;
}

class GlossaryJobs : public ::testing::Test {
 protected:
  TempDir tmp;
  LoopbackServer deepgram{[](const RecordedRequest&) { return LoopbackReply::json(_deepgram_reply()); }};
  ScopedEnv api_url{"DEEPGRAM_API_URL", QByteArray(deepgram.base_url().c_str())};
  std::shared_ptr<const LocalSettings> settings = testing::make_settings(
      tmp.file(QStringLiteral("root")), {{QStringLiteral("deepgramApiKey"), QStringLiteral("dg")},
                                         {QStringLiteral("textAiProvider"), QStringLiteral("local_template")}});
  LocalTranscriberService service{settings, LocalJobStore(settings->database_path), shared_default_http_client(),
                                  shared_default_process_runner()};
  GlossaryStore glossary{settings->database_path};

  ~GlossaryJobs() override { service.join(); }

  LocalJob run_job(const QString& name, bool use_glossary = true) {
    const QString path = tmp.file(QStringLiteral("media/") + name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    testing::make_sine_media(path, 1.0);
    const std::vector<LocalJob> jobs = service.add_paths({path}, QStringLiteral("deepgram"), nullptr, use_glossary);
    EXPECT_EQ(jobs.size(), 1u);
    service.wait_idle();
    return service.store().get_job(jobs.at(0).id);
  }
};

}  // namespace

TEST_F(GlossaryJobs, ATermLearnedFromOneCorrectionPutsTheNextJobRight) {
  const QStringList heard = {"Теорема", "каши", "о", "среднем.", "Каши", "доказал", "ее,", "а", "каши", "ели", "все."};
  // Before the list knows anything: the engine's words as they came, nothing sent with them.
  const LocalJob first = run_job(QStringLiteral("week1.wav"));
  ASSERT_EQ(first.status, QStringLiteral("done")) << first.error.value_or(QString()).toStdString();
  EXPECT_EQ(_shown(first.words()), heard);
  EXPECT_TRUE(first.original_words_json.isEmpty());
  EXPECT_TRUE(_keyterms(deepgram.requests().back()).empty());

  // The user corrects one "каши": a name, so it is offered at once.
  const Json before = first.words();
  std::vector<CorrectedForm> offers;
  service.splice_words(first.id, {{1, 1, replacement_words(before, 1, 1, QStringLiteral("Коши"))}}, &offers);
  ASSERT_EQ(offers, (std::vector<CorrectedForm>{{QStringLiteral("каши"), QStringLiteral("Коши")}}));
  // "Да": the term goes in with the form it was heard as.
  glossary.add(offers[0].written, {offers[0].heard});

  // The next lecture: Deepgram hears the term, and each "каши" becomes "Коши", the capital of a
  // sentence's first word and the punctuation kept; the job says how many.
  const LocalJob second = run_job(QStringLiteral("week2.wav"));
  ASSERT_EQ(second.status, QStringLiteral("done")) << second.error.value_or(QString()).toStdString();
  EXPECT_EQ(_keyterms(deepgram.requests().back()), std::vector<QString>{QStringLiteral("Коши")});
  const QStringList fixed = {"Теорема", "Коши", "о", "среднем.", "Коши", "доказал", "ее,", "а", "Коши", "ели", "все."};
  EXPECT_EQ(_shown(second.words()), fixed);
  EXPECT_TRUE(second.transcript.contains(QStringLiteral("Теорема Коши о среднем. Коши доказал ее, а Коши ели все.")))
      << second.transcript.toStdString();
  EXPECT_TRUE(second.message.value_or(QString()).contains(QStringLiteral("Исправлено по словарю: 3.")))
      << second.message.value_or(QString()).toStdString();
  EXPECT_EQ(glossary.find(QStringLiteral("Коши"))->corrections, 3);
  // Marked as corrections: the engine's words are kept and come back.
  LocalJob original = second;
  original.words_json = second.original_words_json;
  EXPECT_EQ(_shown(original.words()), heard);
  const LocalJob restored = service.restore_original_words(second.id);
  EXPECT_EQ(_shown(restored.words()), heard);

  // "Без словаря": the engine hears nothing and the words stay as heard.
  const LocalJob plain = run_job(QStringLiteral("other-course.wav"), false);
  ASSERT_EQ(plain.status, QStringLiteral("done"));
  EXPECT_TRUE(_keyterms(deepgram.requests().back()).empty());
  EXPECT_EQ(_shown(plain.words()), heard);
  EXPECT_TRUE(plain.original_words_json.isEmpty());
  EXPECT_FALSE(plain.message.value_or(QString()).contains(QStringLiteral("словарю")));
}

TEST_F(GlossaryJobs, AnOrdinaryWordIsOfferedOnlyOnceCorrectedTwiceAndAlwaysAddsWithoutAsking) {
  const LocalJob job = run_job(QStringLiteral("lecture.wav"));
  ASSERT_EQ(job.status, QStringLiteral("done"));
  std::vector<CorrectedForm> offers;
  // "ели" → "пели": an ordinary word the first time is no term.
  service.splice_words(job.id, {{9, 1, replacement_words(job.words(), 9, 9, QStringLiteral("пели"))}}, &offers);
  EXPECT_TRUE(offers.empty());
  LocalJob again = service.restore_original_words(job.id);
  service.splice_words(job.id, {{9, 1, replacement_words(again.words(), 9, 9, QStringLiteral("пели"))}}, &offers);
  EXPECT_EQ(offers, (std::vector<CorrectedForm>{{QStringLiteral("ели"), QStringLiteral("пели")}}));

  // "Всегда": a learned name goes into the list without a question.
  glossary.set_adds_without_asking(true);
  again = service.store().get_job(job.id);
  service.splice_words(job.id, {{1, 1, replacement_words(again.words(), 1, 1, QStringLiteral("Коши"))}}, &offers);
  EXPECT_TRUE(offers.empty());
  EXPECT_EQ(glossary.find(QStringLiteral("Коши")), (GlossaryTerm{QStringLiteral("Коши"), {QStringLiteral("каши")}, 0}));
}

}  // namespace glasopis
