#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <ostream>

#include "core/display_format.h"
#include "service/providers.h"

using namespace glasopis;

// Readable failure messages instead of UTF-16 bytes.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Times are shown in local time: pin the zone before anything reads it, to Central European
// time written as a POSIX rule (no tz database needed), so daylight saving time is covered too.
const bool _zone_pinned = [] {
  qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  tzset();
  return true;
}();

QString u8(const char* text) { return QString::fromUtf8(text); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(WhisperLanguageNames, HoldsTheWhisperCodesInOrder) {
  const QStringList expected =
      QStringLiteral(
          "af am ar as az ba be bg bn bo br bs ca cs cy da de el en es et eu fa fi fo fr gl gu ha haw "
          "he hi hr ht hu hy id is it ja jw ka kk km kn ko la lb ln lo lt lv mg mi mk ml mn mr ms mt "
          "my ne nl nn no oc pa pl ps pt ro ru sa sd si sk sl sn so sq sr su sv sw ta te tg th tk tl "
          "tr tt uk ur uz vi yi yo zh yue")
          .split(u' ');
  ASSERT_EQ(expected.size(), 100);
  QStringList codes;
  for (const WhisperLanguage& language : WHISPER_LANGUAGE_NAMES) codes << language.code.toString();
  EXPECT_EQ(codes, expected);
}

TEST(WhisperLanguageNames, EveryNameIsCapitalisedEnglishSlashLowerCaseRussian) {
  const QRegularExpression form(QStringLiteral("^[A-Z][a-z]+( [A-Z][a-z]+)* / [а-яё]+( [а-яё]+)*$"),
                                QRegularExpression::UseUnicodePropertiesOption);
  QSet<QString> names;
  for (const WhisperLanguage& language : WHISPER_LANGUAGE_NAMES) {
    const QString name = language.name.toString();
    EXPECT_TRUE(form.match(name).hasMatch()) << language.code.toString().toStdString() << ": " << name.toStdString();
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 100) << "two codes share a name";
}

TEST(WhisperLanguageNames, KnownRowsAndUnknownCodes) {
  const struct {
    const char* code;
    const char* name;
  } rows[] = {
      {"ru", "Russian / русский"},      {"en", "English / английский"},
      {"uk", "Ukrainian / украинский"}, {"be", "Belarusian / белорусский"},
      {"kk", "Kazakh / казахский"},     {"jw", "Javanese / яванский"},
      {"haw", "Hawaiian / гавайский"},  {"yue", "Cantonese / кантонский"},
      {"my", "Burmese / бирманский"},   {"ht", "Haitian Creole / гаитянский креольский"},
      {"nn", "Nynorsk / нюнорск"},      {"he", "Hebrew / иврит"},
      {"la", "Latin / латынь"},         {"gu", "Gujarati / гуджарати"},
      {"ps", "Pashto / пушту"},         {"zh", "Chinese / китайский"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(whisper_language_name(u8(row.code)), u8(row.name)) << row.code;
  }
  EXPECT_EQ(whisper_language_name(u"xx"), std::nullopt);
  EXPECT_EQ(whisper_language_name(u""), std::nullopt);
  // Codes are matched exactly: "h" or "ha" must not find "haw".
  EXPECT_EQ(whisper_language_name(u"h"), std::nullopt);
  EXPECT_EQ(whisper_language_name(u"ha"), u8("Hausa / хауса"));
}

TEST(SafeFileStem, MakesAnExportNameFromTheOriginalFileName) {
  const struct {
    QString input;
    QString expected;
  } cases[] = {
      {u8("Лекция 1.mp4"), u8("Лекция 1")},
      {u8("report.final.mkv"), u8("report.final")},
      {u8("a:b?.mov"), u8("a_b_")},
      {u8("a<>|b.wav"), u8("a_b")},
      {u8(".mp4"), u8("mp4")},
      {u8("name."), u8("name")},
      {u8("...mp4"), u8("transcript")},
      {u8(""), u8("transcript")},
      {u8("   "), u8("transcript")},
      {u8("*?.mp4"), u8("_")},
      // Control characters, NUL included, belong to the run they stand in.
      {u8("a\tb") + QChar(u'\0') + u8("\x01:c.mp3"), u8("a_b_c")},
      {u8("a\x7f"
          "b.mp3"),
       u8("a\x7f"
          "b")},
      // Only the last component counts; a backslash is a character of the name on every system.
      {u8("C:\\Видео\\Лекция 2.mp4"), u8("C_Видео_Лекция 2")},
      {u8("a:b*c?d\"e<f>g|h\\i.mp3"), u8("a_b_c_d_e_f_g_h_i")},
      {u8("/home/user/video/clip.webm"), u8("clip")},
      {u8("folder/sub/"), u8("sub")},
      // Spaces and dots go from both ends only after the extension is dropped.
      {u8(" .hidden. "), u8("hidden")},
      {u8("  доклад  .mp4"), u8("доклад")},
      {u8("🎙 запись.wav"), u8("🎙 запись")},
      // Letters and digits of every script stay as they are.
      {u8("заметка.mp3"), u8("заметка")},
      {u8("会議 ２０２４.m4a"), u8("会議 ２０２４")},
      {u8("مقابلة.ogg"), u8("مقابلة")},
      {u8("my talk (final).mp4"), u8("my talk (final)")},
      // Windows device names, whatever follows their first dot and in any case.
      {u8("CON.mp4"), u8("CON_")},
      {u8("nul.final.mp4"), u8("nul_.final")},
      {u8("Com1 .x.wav"), u8("Com1_ .x")},
      {u8("lpt9"), u8("lpt9_")},
      {u8("CONSOLE.mp4"), u8("CONSOLE")},
      {u8("LPT0.mp4"), u8("LPT0")},
      {u8("AUX-1.mp4"), u8("AUX-1")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_file_stem(c.input), c.expected) << c.input.toStdString();
  }
}

TEST(SafeFileStem, LongNamesAreCutToTheByteLimitByWholeCharacters) {
  const struct {
    const char* name;
    QString input;
    qsizetype max_bytes;
    QString expected;
  } cases[] = {
      {"two-byte letters", u8("я").repeated(150) + u8(".mp4"), 200, u8("я").repeated(100)},
      {"a letter that does not fit whole is left out", u8("a") + u8("я").repeated(150), 200,
       u8("a") + u8("я").repeated(99)},
      {"four-byte emoji", u8("😀").repeated(60), 10, u8("😀😀")},
      {"the cut leaves no trailing space or dot", u8("abc . def"), 5, u8("abc")},
      {"nothing fits", u8("😀"), 3, u8("transcript")},
      {"short names are untouched", u8("Лекция 1.mp4"), 200, u8("Лекция 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString stem = safe_file_stem(c.input, c.max_bytes);
    EXPECT_EQ(stem, c.expected);
    EXPECT_LE(stem.toUtf8().size(), std::max<qsizetype>(c.max_bytes, 10));
  }
}

TEST(FullTranscriptFileName, KeepsTheLettersAndStaysWithinTheLimit) {
  const QString id = u8("04dcb70a-1111-2222-3333-444444444444");
  EXPECT_EQ(full_transcript_file_name(u8("Лекция 1.mp4"), id), u8("Лекция 1-04dcb70a-full-transcript.md"));
  EXPECT_EQ(full_transcript_file_name(u8("заметка.mp3"), id), u8("заметка-04dcb70a-full-transcript.md"));
  EXPECT_EQ(full_transcript_file_name(u8("a:b?.mp4"), id), u8("a_b_-04dcb70a-full-transcript.md"));
  // The same stem as the audio copy: nothing before a backslash is lost.
  EXPECT_EQ(full_transcript_file_name(u8("a:b*c?d\"e<f>g|h\\i.mp3"), id),
            u8("a_b_c_d_e_f_g_h_i-04dcb70a-full-transcript.md"));
  const QString name = full_transcript_file_name(u8("Очень длинное название лекции ").repeated(20) + u8(".mp4"), id);
  EXPECT_LE(name.toUtf8().size(), kFileNameMaxBytes);
  EXPECT_GT(name.toUtf8().size(), kFileNameMaxBytes - 4);
  EXPECT_TRUE(name.startsWith(u8("Очень длинное название лекции Очень")));
  EXPECT_TRUE(name.endsWith(u8("-04dcb70a-full-transcript.md")));
}

TEST(IsReadableStatus, AllowsAFewQuestionMarksPerEightCharacters) {
  const auto text = [](int questions, int letters, const QString& letter = QStringLiteral("x")) {
    return QString(questions, u'?') + letter.repeated(letters);
  };
  EXPECT_TRUE(is_readable_status(u8("???")));
  EXPECT_FALSE(is_readable_status(u8("????")));
  EXPECT_TRUE(is_readable_status(text(5, 35)));  // 40 characters: up to 5
  EXPECT_FALSE(is_readable_status(text(6, 34)));
  EXPECT_TRUE(is_readable_status(u8("Готово")));
  EXPECT_FALSE(is_readable_status(u8("")));
  EXPECT_FALSE(is_readable_status(u8("   ")));
  EXPECT_FALSE(is_readable_status(u8("\u3000\u00a0\n\t")));
  // Length counts characters: 40 of them here, though they take 74 UTF-16 units.
  EXPECT_FALSE(is_readable_status(text(6, 34, u8("😀"))));
  EXPECT_TRUE(is_readable_status(text(5, 35, u8("😀"))));
  // White space around the text does not buy extra question marks.
  EXPECT_FALSE(is_readable_status(text(5, 30) + QString(10, u' ')));
  EXPECT_FALSE(is_readable_status(u8("\u3000") + text(5, 30) + u8("\u2003").repeated(10)));
}

TEST(FormatSize, PicksTheFirstUnitBelow1024) {
  const struct {
    std::int64_t size;
    const char* expected;
  } cases[] = {
      {0, "0 Б"},
      {1, "1 Б"},
      {1023, "1023 Б"},
      {1024, "1.0 КБ"},
      {1536, "1.5 КБ"},
      {1048575, "1024.0 КБ"},
      {1048576, "1.0 МБ"},
      {1024LL * 1024 * 1024 - 1, "1024.0 МБ"},
      {1024LL * 1024 * 1024, "1.0 ГБ"},
      // Exact ties round to the even digit, as printf-style fixed formatting does.
      {1280, "1.2 КБ"},
      {1792, "1.8 КБ"},
      {5LL * 1024 * 1024 * 1024 + 1024LL * 1024 * 1024 / 4, "5.2 ГБ"},
      {2LL * 1024 * 1024 * 1024 * 1024, "2048.0 ГБ"},
      {std::numeric_limits<std::int64_t>::max(), "8589934592.0 ГБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.size), u8(c.expected)) << c.size;
}

TEST(CountText, TakesTheRussianFormTheNumberAsks) {
  const struct {
    std::int64_t count;
    const char* expected;
  } cases[] = {
      {0, "0 файлов"},     {1, "1 файл"},       {2, "2 файла"},      {4, "4 файла"},
      {5, "5 файлов"},     {11, "11 файлов"},   {12, "12 файлов"},   {14, "14 файлов"},
      {21, "21 файл"},     {22, "22 файла"},    {25, "25 файлов"},   {101, "101 файл"},
      {111, "111 файлов"}, {112, "112 файлов"}, {1021, "1021 файл"}, {1000000, "1000000 файлов"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_text(c.count, u"файл", u"файла", u"файлов"), u8(c.expected)) << c.count;
  }
  EXPECT_EQ(count_text(3, u"совпадение", u"совпадения", u"совпадений"), u8("3 совпадения"));
}

TEST(FormatTimestamp, ShowsLocalDateAndTime) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << "Windows takes local time from the system's time zone, not from TZ: the zone cannot be pinned here";
#endif
  const struct {
    std::optional<double> timestamp;
    const char* expected;
  } cases[] = {
      {std::nullopt, ""},
      {0.0, ""},
      {1741334700.0, "07.03.2025 09:05"},    // 08:05 UTC, winter time
      {1741334759.999, "07.03.2025 09:05"},  // fractions never round up to the next minute
      {1736942400.0, "15.01.2025 13:00"},
      {1751371200.0, "01.07.2025 14:00"},  // 12:00 UTC, summer time
      {1743296399.0, "30.03.2025 01:59"},  // the last second before the clocks go forward
      {1743296400.0, "30.03.2025 03:00"},
      {-60.0, "01.01.1970 00:59"},
      {-0.5, "01.01.1970 00:59"},
      {kNaN, ""},
      {kInf, ""},
      {-kInf, ""},
      {1e300, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(c.timestamp), u8(c.expected)) << c.timestamp.value_or(-1);
  }
}

TEST(FormatAge, RoundsDownToTheLargestWholeUnit) {
  const struct {
    double seconds;
    const char* expected;
  } cases[] = {
      {0, "меньше минуты"},      {59.9, "меньше минуты"}, {60, "1 мин"},
      {119.99, "1 мин"},         {3599, "59 мин"},        {3600, "1 ч"},
      {86399, "23 ч"},           {86400, "1 дн"},         {172799.9, "1 дн"},
      {400 * 86400.0, "400 дн"}, {-5, "меньше минуты"},   {-86400, "меньше минуты"},
      {kNaN, "меньше минуты"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_age(c.seconds), u8(c.expected)) << c.seconds;
}

TEST(FormatDuration, RoundsToWholeSecondsAndShowsTwoUnits) {
  const struct {
    std::optional<double> seconds;
    const char* expected;
  } cases[] = {
      {std::nullopt, ""},
      {0.0, "вся обработка: 0 сек"},
      {2.5, "вся обработка: 2 сек"},  // ties go to the even number
      {3.5, "вся обработка: 4 сек"},
      {0.4, "вся обработка: 0 сек"},
      {59.4, "вся обработка: 59 сек"},
      {59.5, "вся обработка: 1 мин"},
      {61, "вся обработка: 1 мин 1 сек"},
      {3599, "вся обработка: 59 мин 59 сек"},
      {3599.5, "вся обработка: 1 ч"},
      {3659, "вся обработка: 1 ч"},  // seconds are not shown next to hours
      {3725, "вся обработка: 1 ч 2 мин"},
      {7200, "вся обработка: 2 ч"},
      {90000, "вся обработка: 25 ч"},
      {-3, "вся обработка: 0 сек"},
      {-0.4, "вся обработка: 0 сек"},
      {kNaN, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_processing_duration(c.seconds), u8(c.expected)) << c.seconds.value_or(-1);
  }
  EXPECT_EQ(format_transcription_duration(65.0), u8("транскрибация: 1 мин 5 сек"));
  EXPECT_EQ(format_transcription_duration(0.0), u8("транскрибация: 0 сек"));
  EXPECT_EQ(format_transcription_duration(std::nullopt), QString());
}

TEST(WhisperLanguageCodes, FullNamesAndAliasesBecomeCodesOtherTextStays) {
  const struct {
    const char* given;
    const char* code;
  } cases[] = {
      {"russian", "ru"},     {"English", "en"},      {"haitian creole", "ht"}, {"myanmar", "my"}, {"burmese", "my"},
      {"castilian", "es"},   {"javanese", "jw"},     {"cantonese", "yue"},     {"ru", "ru"},      {"EN", "en"},
      {" ukrainian ", "uk"}, {"klingon", "klingon"}, {"pt-BR", "pt-BR"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_language_code(u8(c.given)), u8(c.code)) << c.given;
}

TEST(FormatExpectedTime, WholeMinutesRoundedUp) {
  const struct {
    double seconds;
    const char* expected;
  } cases[] = {
      {0, "≈ 1 мин"},        {20, "≈ 1 мин"},       {60, "≈ 1 мин"}, {61, "≈ 2 мин"},
      {1500, "≈ 25 мин"},    {3540, "≈ 59 мин"},    {3541, "≈ 1 ч"}, {3600, "≈ 1 ч"},
      {3601, "≈ 1 ч 1 мин"}, {7500, "≈ 2 ч 5 мин"}, {-5, "≈ 1 мин"}, {kNaN, "≈ 1 мин"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_expected_time(c.seconds), u8(c.expected)) << c.seconds;
}

TEST(FormatProvider, NamesTheProvidersAnEngineRuns) {
  EXPECT_EQ(format_provider(u8("deepgram")), u8("Deepgram"));
  EXPECT_EQ(format_provider(u8("local_whisper")), u8("Local Whisper"));
  EXPECT_EQ(format_provider(u8("groq_whisper")), u8("Groq Whisper"));
  EXPECT_EQ(format_provider(u8("whisper_server")), u8("Whisper-сервер"));
  EXPECT_EQ(format_provider(u8("sonix")), u8("Sonix"));
  EXPECT_EQ(format_provider(u8("rev_ai")), u8("rev_ai"));
  EXPECT_EQ(format_provider(u8("Deepgram")), u8("Deepgram"));
  EXPECT_EQ(format_provider(u8("")), u8(""));
}

TEST(FormatLanguage, ShowsNameAndRoundedConfidence) {
  const struct {
    const char* language;
    std::optional<double> probability;
    const char* expected;
  } cases[] = {
      {"ru", 0.987, "язык: русский, уверенность 99%"},
      {"ru", 0.125, "язык: русский, уверенность 12%"},  // 12.5: tie to even
      {"ru", 0.135, "язык: русский, уверенность 14%"},  // 13.5: tie to even
      {"xx", std::nullopt, "язык: xx"},
      {"xx", 0.5, "язык: xx, уверенность 50%"},
      {"en", 0.0, "язык: английский, уверенность 0%"},
      {"en", 1.0, "язык: английский, уверенность 100%"},
      {"yue", std::nullopt, "язык: кантонский"},
      {"%1", 0.5, "язык: %1, уверенность 50%"},
      {"ru", kNaN, "язык: русский"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_language(u8(c.language), c.probability), u8(c.expected)) << c.language;
  }
}
