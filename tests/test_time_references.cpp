// Times that tie the AI texts to the recording: the timed transcript the AI reads, the references
// found in what it writes (and the ones that must not count), the sentence quoted for each, and
// the chapters checked before they are stored and written for players and FFmpeg.
#include <gtest/gtest.h>

#include "core/chapters.h"
#include "core/time_references.h"

using namespace glasopis;
using Json = nlohmann::ordered_json;

namespace {

std::string show(const QString& text) { return text.toStdString(); }

Json word(const char* text, double start, double end, const char* speaker = nullptr) {
  Json record = {{"word", text}, {"start", start}, {"end", end}};
  if (speaker) record["speaker"] = speaker;
  return record;
}

}  // namespace

TEST(TimeReferences, TimesAreWrittenAsThePlayerShowsThem) {
  EXPECT_EQ(show(reference_time_text(0)), "00:00");
  EXPECT_EQ(show(reference_time_text(754.9)), "12:34");
  EXPECT_EQ(show(reference_time_text(3599)), "59:59");
  EXPECT_EQ(show(reference_time_text(3723)), "1:02:03");
  EXPECT_EQ(show(reference_time_text(-5)), "00:00");
}

TEST(TimeReferences, ParagraphsBreakAtSpeakersPausesAndAMinute) {
  Json words = Json::array();
  words.push_back(word("Привет,", 0.5, 0.9, "A"));
  words.push_back(word("всем.", 1.0, 1.4, "A"));
  words.push_back(word("Здравствуйте.", 1.6, 2.2, "B"));
  // A pause of two seconds starts a paragraph even within one speaker's turn.
  words.push_back(word("Начнём.", 4.2, 4.8, "B"));
  words.push_back(word("", 5.0, 5.1, "B"));
  // Speech without a pause is cut after a minute.
  for (int i = 0; i < 130; ++i) words.push_back(word("слово", 5.0 + i, 5.0 + i + 0.9, "B"));
  const std::vector<ReferenceParagraph> paragraphs = reference_paragraphs(timed_words(words));
  ASSERT_EQ(paragraphs.size(), 5u);
  EXPECT_EQ(paragraphs[0], (ReferenceParagraph{0.5, QStringLiteral("Привет, всем.")}));
  EXPECT_EQ(paragraphs[1].start, 1.6);
  EXPECT_EQ(paragraphs[2].start, 4.2);
  EXPECT_TRUE(paragraphs[2].text.startsWith(QStringLiteral("Начнём. слово слово"))) << show(paragraphs[2].text);
  EXPECT_EQ(paragraphs[3].start, 65.0);
  EXPECT_EQ(paragraphs[4].start, 125.0);

  const QString timed = timed_ai_transcript(words);
  EXPECT_TRUE(timed.startsWith(QStringLiteral("[00:00] Привет, всем.\n\n[00:01] Здравствуйте.\n\n[00:04] Начнём.")))
      << show(timed);
  EXPECT_TRUE(timed.contains(QStringLiteral("\n\n[01:05] слово")));
  // No words, no times: the job is sent as before.
  EXPECT_TRUE(timed_ai_transcript(Json::array()).isEmpty());
  EXPECT_TRUE(timed_ai_transcript(Json::array({word("", 1, 2)})).isEmpty());
}

TEST(TimeReferences, OnlyTimesWithinTheRecordingAndOutsideMarkdownSyntaxCount) {
  const double recording = 2 * 3600;  // two hours
  const struct {
    const char* text;
    std::vector<double> seconds;  // the references found, in order
  } cases[] = {
      {"Определение дано [12:34].", {754}},
      {"[00:00] начало и [1:02:03] позже, [01:02:03] тоже", {0, 3723, 3723}},
      {"Конец записи [2:00:00], дальше [2:00:01] — нет.", {7200}},
      {"[99:99:99] [99:99] [75:10] [12:60] [1:60:00]", {}},
      // Another form is no reference: one-digit minutes, fractions, spaces, parentheses.
      {"[5:07] [12:34.5] [ 12:34 ] (12:34) 12:34 [１２:３４]", {}},
      // Markdown that hides a link behind a time, or writes one as code, or escapes the bracket.
      {"[12:34](https://example.com/x) и [см. [12:34]](http://e.x) и [12:34][ref]", {}},
      {"`[12:34]` и ``код [12:35] код`` и \\[12:36]", {}},
      {"[12:34]: https://example.com\nа тут [12:35]", {755}},
      {"```\n[12:34]\n```\nпосле [12:37]", {757}},
      {"<https://x.y/[12:34]> [12:38]", {758}},
      {"**[12:34]** и _[12:35]_", {754, 755}},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    std::vector<double> found;
    for (const TimeReference& ref : find_time_references(text, recording)) {
      found.push_back(ref.seconds);
      const QString written = text.mid(ref.start, ref.length);
      EXPECT_TRUE(written.startsWith(u'[') && written.endsWith(u']')) << c.text;
    }
    EXPECT_EQ(found, c.seconds) << c.text;
  }
  // Without the recording's length nothing can be checked, so nothing is a reference.
  EXPECT_TRUE(find_time_references(QStringLiteral("[00:10]"), 0).empty());
}

TEST(TimeReferences, TheQuoteIsTheSentenceSaidAtThatTime) {
  Json words = Json::array();
  const char* said[] = {"Сначала", "введение.", "Теперь", "главная", "мысль:", "данные", "важнее.", "Всё."};
  for (int i = 0; i < 8; ++i) words.push_back(word(said[i], i * 1.0, i * 1.0 + 0.8));
  const std::vector<TimedWord> timed = timed_words(words);
  EXPECT_EQ(show(sentence_at_time(timed, 3.2)), "Теперь главная мысль: данные важнее.");
  EXPECT_EQ(show(sentence_at_time(timed, 2.0)), "Теперь главная мысль: данные важнее.");
  EXPECT_EQ(show(sentence_at_time(timed, 0.0)), "Сначала введение.");
  EXPECT_EQ(show(sentence_at_time(timed, 99.0)), "Всё.");
  EXPECT_TRUE(sentence_at_time({}, 3.0).isEmpty());
  EXPECT_DOUBLE_EQ(recording_seconds(timed), 7.8);
}

TEST(Chapters, TheCheckKeepsGoodLinesAndSaysWhatItDropped) {
  const QString reply = QStringLiteral(
      u"Вот главы лекции:\n"
      u"00:00 Введение\n"
      u"- 02:10 — Определения\n"
      u"02:20 Слишком близко\n"
      u"01:00 Назад во времени\n"
      u"**05:00** Методы\n"
      u"07:99 Неверное время\n"
      u"08:00\n"
      u"09:00 "
      u"Очень-очень длинное название главы, которое никак не помещается в восемьдесят знаков и потому отброшено\n"
      u"[10:00] Итоги\n"
      u"1:30:00 После конца записи\n");
  const ChapterCheck check = check_chapters(reply, 3600);
  ASSERT_TRUE(check.refusal.isEmpty()) << show(check.refusal);
  const std::vector<Chapter> expected{{0, QStringLiteral("Введение")},
                                      {130, QStringLiteral("Определения")},
                                      {300, QStringLiteral("Методы")},
                                      {600, QStringLiteral("Итоги")}};
  EXPECT_EQ(check.chapters, expected);
  EXPECT_EQ(check.problems.size(), 6);
  const QString message = chapter_check_message(check);
  EXPECT_TRUE(message.contains(QStringLiteral("меньше 30 секунд"))) << show(message);
  EXPECT_TRUE(message.contains(QStringLiteral("и ещё 1"))) << show(message);
  EXPECT_EQ(show(chapters_text(check.chapters)), "00:00 Введение\n02:10 Определения\n05:00 Методы\n10:00 Итоги");
  EXPECT_EQ(parse_chapters_text(chapters_text(check.chapters)), expected);
}

TEST(Chapters, AFirstChapterAfterTheStartIsMovedThereAndHoursAreKept) {
  const ChapterCheck check = check_chapters(QStringLiteral("00:15 Начало\n1:05:00 Вторая часть"), 2 * 3600);
  ASSERT_EQ(check.chapters.size(), 2u);
  EXPECT_EQ(check.chapters[0].start, 0);
  EXPECT_EQ(check.chapters[1].start, 3900);
  EXPECT_EQ(check.problems.size(), 1);
  EXPECT_EQ(show(chapters_text(check.chapters)), "00:00 Начало\n1:05:00 Вторая часть");
}

TEST(Chapters, ARepliesThatIsNoChapterListIsRefusedWhole) {
  QString flood;
  for (int i = 0; i < 10000; ++i) flood += QStringLiteral("%1:%2 Глава\n").arg(i / 60).arg(i % 60, 2, 10, QChar(u'0'));
  const ChapterCheck many = check_chapters(flood, 36000);
  EXPECT_TRUE(many.chapters.empty());
  EXPECT_TRUE(many.refusal.contains(QStringLiteral("не оглавление"))) << show(many.refusal);

  const ChapterCheck prose = check_chapters(QStringLiteral("Извините, я не могу разбить эту запись на главы."), 600);
  EXPECT_TRUE(prose.chapters.empty());
  EXPECT_FALSE(prose.refusal.isEmpty());

  // Many good chapters are kept up to the cap, the rest said.
  QString long_list;
  for (int i = 0; i < 150; ++i) long_list += QStringLiteral("%1 Глава %2\n").arg(reference_time_text(i * 60)).arg(i);
  const ChapterCheck capped = check_chapters(long_list, 200 * 60);
  EXPECT_EQ(capped.chapters.size(), static_cast<std::size_t>(kMostChapters));
  EXPECT_EQ(capped.problems.size(), 50);
}

TEST(Chapters, WebVttAndFfmetadataCarryEveryChapterSafely) {
  const std::vector<Chapter> chapters{{0, QStringLiteral("Введение")},
                                      {90.5, QStringLiteral("a=b; #c \\d\nновая --> строка")}};
  EXPECT_EQ(show(webvtt_chapters(chapters, 200)),
            "WEBVTT\n\n1\n00:00:00.000 --> 00:01:30.500\nВведение\n\n2\n00:01:30.500 --> 00:03:20.000\n"
            "a=b; #c \\d новая --&gt; строка\n");
  EXPECT_EQ(show(ffmetadata_escape(QStringLiteral("a=b;#c\\d\ne"))), "a\\=b\\;\\#c\\\\d\\\ne");
  const QString meta = ffmetadata_chapters(chapters, 0);
  EXPECT_TRUE(meta.startsWith(QStringLiteral(";FFMETADATA1\n")));
  EXPECT_TRUE(meta.contains(QStringLiteral("START=90500\nEND=150500\n"))) << show(meta);
}
