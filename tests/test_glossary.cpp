// The word list: replacing heard forms in word records, what an engine's field takes of the list,
// which corrections are worth a term, and the list as the job database keeps it.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "core/glossary.h"
#include "store/glossary.h"
#include "store/sqlite.h"
#include "store/storage.h"
#include "support/temp_root.h"

namespace glasopis {
namespace {

using Json = nlohmann::ordered_json;
using testing::TempDir;

// Word records as an engine gives them: the bare word, the word as shown, times, a confidence.
Json _words(const QStringList& shown) {
  Json words = Json::array();
  double t = 0.0;
  for (const QString& text : shown) {
    QString bare = text;
    while (!bare.isEmpty() && !bare.back().isLetterOrNumber()) bare.chop(1);
    words.push_back({{"word", bare.toLower().toStdString()},
                     {"start", t},
                     {"end", t + 0.4},
                     {"confidence", 0.5},
                     {"punctuated_word", text.toStdString()}});
    t += 0.5;
  }
  return words;
}

QStringList _shown(const Json& words) {
  QStringList shown;
  for (const Json& word : words) shown << QString::fromStdString(word.value("punctuated_word", word.value("word", "")));
  return shown;
}

}  // namespace

TEST(Glossary, HeardFormsAreReplacedAsWholeWordsKeepingPunctuationAndTheFirstCapital) {
  const std::vector<GlossaryTerm> terms = {
      {QStringLiteral("Коши"), {QStringLiteral("каши"), QStringLiteral("коша")}, 0},
      {QStringLiteral("дифференциал"), {QStringLiteral("диференциал")}, 0},
      {QStringLiteral("теорема Ролля"), {QStringLiteral("теорема роля")}, 0},
      {QStringLiteral("Лопиталь"), {QStringLiteral("лопитал")}, 0},
  };
  const struct {
    const char* name;
    QStringList heard;
    QStringList expected;
    int replaced;
  } cases[] = {
      {"a name in lower case becomes the name", {"по", "каши"}, {"по", "Коши"}, 1},
      {"punctuation around stays", {"(каши),", "ну"}, {"(Коши),", "ну"}, 1},
      {"a capital at a sentence start stays", {"Диференциал", "мал."}, {"Дифференциал", "мал."}, 1},
      {"a lower-case term keeps its case inside a sentence", {"этот", "диференциал"}, {"этот", "дифференциал"}, 1},
      {"another heard form of the same term", {"коша"}, {"Коши"}, 1},
      {"an ending the form does not include is left alone", {"кашей", "каша"}, {"кашей", "каша"}, 0},
      {"only whole words", {"кашина"}, {"кашина"}, 0},
      {"a two-word form over two records", {"теорема", "роля."}, {"теорема", "Ролля."}, 1},
      {"a two-word form needs both words", {"теорема", "Пифагора"}, {"теорема", "Пифагора"}, 0},
      {"already written right counts nothing", {"Коши", "дифференциал"}, {"Коши", "дифференциал"}, 0},
      {"each occurrence counts", {"каши", "и", "КАШИ", "и", "каши"}, {"Коши", "и", "Коши", "и", "Коши"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GlossaryApplied applied = apply_glossary(_words(c.heard), terms);
    EXPECT_EQ(_shown(applied.words), c.expected);
    EXPECT_EQ(applied.replaced, c.replaced);
  }
  // A replaced word is no longer one the engine was unsure of, and keeps its time.
  const GlossaryApplied applied = apply_glossary(_words({"по", "каши"}), terms);
  EXPECT_TRUE(applied.words[0].contains("confidence"));
  EXPECT_FALSE(applied.words[1].contains("confidence"));
  EXPECT_DOUBLE_EQ(applied.words[1]["start"].get<double>(), 0.5);
  EXPECT_EQ(applied.counts, (std::vector<std::pair<QString, int>>{{QStringLiteral("Коши"), 1}}));
  EXPECT_EQ(glossary_message(3), QStringLiteral("Исправлено по словарю: 3."));
  EXPECT_TRUE(glossary_message(0).isEmpty());
}

TEST(Glossary, AFieldTakesTheMostUsedTermsThatFitItsLimits) {
  const std::vector<GlossaryTerm> terms =
      terms_by_use({{QStringLiteral("редкий"), {}, 0},
                    {QStringLiteral("Коши"), {}, 7},
                    {QStringLiteral("правило Лопиталя для пределов вида ноль на ноль"), {}, 5},
                    {QStringLiteral("Ролль"), {}, 5},
                    {QStringLiteral("Гаусс, Карл"), {}, 1}});
  EXPECT_EQ(terms[0].term, QStringLiteral("Коши"));
  // Equal counts in alphabetical order.
  EXPECT_EQ(terms[1].term, QStringLiteral("правило Лопиталя для пределов вида ноль на ноль"));
  EXPECT_EQ(terms[2].term, QStringLiteral("Ролль"));
  const struct {
    const char* name;
    VocabularyLimits limits;
    QStringList expected;
  } cases[] = {
      {"no limits", {}, {"Коши", "правило Лопиталя для пределов вида ноль на ноль", "Ролль", "Гаусс, Карл", "редкий"}},
      {"two terms", {.max_terms = 2}, {"Коши", "правило Лопиталя для пределов вида ноль на ноль"}},
      {"a long phrase is skipped, the next still tried",
       {.max_term_words = 6},
       {"Коши", "Ролль", "Гаусс, Карл", "редкий"}},
      {"characters per term", {.max_term_chars = 5}, {"Коши", "Ролль"}},
      // Коши 8 bytes, Ролль 10, редкий 12.
      {"bytes of all terms", {.max_total_bytes = 20, .forbidden = QLatin1Char(',')}, {"Коши", "Ролль"}},
      {"a separator in a term", {.max_term_words = 2, .forbidden = QLatin1Char(',')}, {"Коши", "Ролль", "редкий"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vocabulary_within(terms, c.limits), c.expected);
  }
  // "Коши, Ролль." is 21 bytes; the phrase and the rest do not fit after it.
  EXPECT_EQ(whisper_prompt(terms, 21), QStringLiteral("Коши, Ролль."));
  EXPECT_EQ(whisper_prompt(terms, 20), QStringLiteral("Коши."));
  EXPECT_EQ(whisper_prompt({}, 224), QString());
  // With a model's tokenizer at hand (here: one token per word and per comma or stop), the terms
  // that keep the sentence within the limit, in order.
  const auto count = [](const QString& text) {
    return static_cast<int>(text.split(QRegularExpression(QStringLiteral("[ ,.]+")), Qt::SkipEmptyParts).size() +
                            text.count(QLatin1Char(',')) + 1);
  };
  const QStringList names = {"Коши", "теорема Ролля", "Лопиталь", "Коши", "ряд Тейлора"};
  // "Коши, Лопиталь." is 2 words + 1 comma + 1 stop = 4 tokens, "Коши, теорема Ролля." 5; a term
  // that does not fit is skipped and the next ones still tried.
  EXPECT_EQ(whisper_prompt_within_tokens(names, count, 3), QStringLiteral("Коши."));
  EXPECT_EQ(whisper_prompt_within_tokens(names, count, 4), QStringLiteral("Коши, Лопиталь."));
  EXPECT_EQ(whisper_prompt_within_tokens(names, count, 6), QStringLiteral("Коши, теорема Ролля."));
  EXPECT_EQ(whisper_prompt_within_tokens(names, count, 100),
            QStringLiteral("Коши, теорема Ролля, Лопиталь, ряд Тейлора."));
  EXPECT_EQ(whisper_prompt_within_tokens(
                names, [](const QString&) { return -1; }, 100),
            QString());
}

TEST(Glossary, NamesTermsAndLatinWordsAreNotOrdinaryWords) {
  const struct {
    const char* text;
    bool ordinary;
  } cases[] = {
      {"интеграл", true}, {"северо-запад", true}, {"ёлка", true},       {"Коши", false},  {"ОДУ", false},
      {"Fourier", false}, {"L2", false},          {"два слова", false}, {"-тире", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ordinary_word(QString::fromUtf8(c.text)), c.ordinary) << c.text;
}

TEST(Glossary, CorrectionsAreTheRunsReplacedByOtherWords) {
  const Json words = _words({"По", "теореме", "каши,", "ну", "вот."});
  const std::vector<WordSplice> splices = {
      {2, 1, _words({"Коши,"})},    // a word replaced
      {3, 1, Json::array()},        // a word removed: nothing learned
      {1, 1, _words({"теореме"})},  // unchanged
      {3, 1, _words({"Вот."})},     // only the case: a capital counts
      {0, 0, _words({"Итак,"})},    // inserted: nothing learned
  };
  EXPECT_EQ(corrected_forms(words, splices),
            (std::vector<CorrectedForm>{{QStringLiteral("каши"), QStringLiteral("Коши")},
                                        {QStringLiteral("вот"), QStringLiteral("Вот")}}));
}

TEST(GlossaryStore, TermsAreAddedEditedAndRemovedWhateverTheirCase) {
  TempDir tmp;
  const QString path = tmp.file(QStringLiteral("data/local-transcriber.sqlite"));
  LocalJobStore jobs(path);
  const GlossaryStore glossary(path);
  EXPECT_TRUE(glossary.terms().empty());
  glossary.add(QStringLiteral(" Коши "), {QStringLiteral("каши")});
  // The same term in another case: its forms join, its writing stays.
  glossary.add(QStringLiteral("коши"), {QStringLiteral("Каши, коша")});
  EXPECT_EQ(glossary.terms(),
            (std::vector<GlossaryTerm>{{QStringLiteral("Коши"), {QStringLiteral("каши"), QStringLiteral("коша")}, 0}}));
  glossary.update(QStringLiteral("коши"), QStringLiteral("Коши"), {QStringLiteral("коша")});  // a form taken out
  glossary.add(QStringLiteral("Ролль"));
  glossary.count_uses({{QStringLiteral("Ролль"), 2}});
  EXPECT_EQ(glossary.terms(), (std::vector<GlossaryTerm>{{QStringLiteral("Ролль"), {}, 2},
                                                         {QStringLiteral("Коши"), {QStringLiteral("коша")}, 0}}));
  EXPECT_THROW(glossary.update(QStringLiteral("Коши"), QStringLiteral("ролль"), {}), GlossaryError);
  EXPECT_THROW(glossary.add(QStringLiteral("   ")), GlossaryError);
  EXPECT_THROW(glossary.add(QStringLiteral("Гаусс, Карл")), GlossaryError);
  EXPECT_THROW(glossary.add(QString(101, QLatin1Char('x'))), GlossaryError);
  EXPECT_TRUE(glossary.remove(QStringLiteral("РОЛЛЬ")));
  EXPECT_FALSE(glossary.remove(QStringLiteral("Ролль")));
  EXPECT_EQ(glossary.terms().size(), 1u);

  // Jobs without the list; the mark goes with the job.
  const LocalJob job = jobs.create_job(tmp.file(QStringLiteral("a.mp3")), QStringLiteral("deepgram"));
  EXPECT_TRUE(glossary.job_uses_glossary(job.id));
  glossary.set_job_uses_glossary(job.id, false);
  EXPECT_FALSE(glossary.job_uses_glossary(job.id));
  jobs.delete_jobs_completely({job.id}, false);
  sqlite::Connection db(path);
  sqlite::Statement left = db.prepare("SELECT COUNT(*) FROM glossary_off_jobs");
  ASSERT_TRUE(left.step());
  EXPECT_EQ(left.integer(0), 0);
}

TEST(GlossaryStore, AnOlderDatabaseGetsTheListTables) {
  TempDir tmp;
  const QString path = tmp.file(QStringLiteral("old.sqlite"));
  {
    LocalJobStore jobs(path);
    sqlite::Connection db(path);
    for (const char* table :
         {"glossary_terms", "glossary_corrections", "glossary_declined", "glossary_off_jobs", "glossary_options"})
      db.execute(std::string("DROP TABLE ") + table);
    jobs.create_job(tmp.file(QStringLiteral("a.mp3")), QStringLiteral("deepgram"));
  }
  LocalJobStore jobs(path);
  GlossaryStore(path).add(QStringLiteral("Коши"));
  EXPECT_EQ(GlossaryStore(path).terms().size(), 1u);
  EXPECT_EQ(jobs.list_jobs().size(), 1u);
}

TEST(GlossaryStore, AFormIsOfferedWhenItIsNoOrdinaryWordOrWasCorrectedTwice) {
  TempDir tmp;
  const QString path = tmp.file(QStringLiteral("db.sqlite"));
  LocalJobStore jobs(path);
  const GlossaryStore glossary(path);
  const CorrectedForm name{QStringLiteral("каши"), QStringLiteral("Коши")};
  const CorrectedForm word{QStringLiteral("дефур"), QStringLiteral("дифур")};
  const CorrectedForm refused{QStringLiteral("фурье"), QStringLiteral("Фурье")};
  glossary.decline(QStringLiteral("фурье"));
  // A name at once, an ordinary word only the second time, a refused one never.
  EXPECT_EQ(learn_from_corrections(glossary, {name, word, refused}), std::vector<CorrectedForm>{name});
  EXPECT_EQ(learn_from_corrections(glossary, {word, refused}), std::vector<CorrectedForm>{word});
  // Once a term, a new misspelling of it is learned as its form, not offered.
  glossary.add(QStringLiteral("Коши"), {QStringLiteral("каши")});
  EXPECT_TRUE(learn_from_corrections(glossary, {{QStringLiteral("коша"), QStringLiteral("Коши")}}).empty());
  EXPECT_EQ(glossary.find(QStringLiteral("Коши")),
            (GlossaryTerm{QStringLiteral("Коши"), {QStringLiteral("каши"), QStringLiteral("коша")}, 1}));
  EXPECT_FALSE(glossary.adds_without_asking());
  glossary.set_adds_without_asking(true);
  EXPECT_TRUE(glossary.adds_without_asking());
}

}  // namespace glasopis
