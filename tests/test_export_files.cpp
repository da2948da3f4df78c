/*
 * Tests the export layer end to end. normalize_export_path settles a file's extension from a
 * save-dialog filter. write_export_file picks the output format from that extension: Markdown
 * verbatim, readable plain text, trimmed SubRip, WebVTT or a Word document. It also replaces files
 * and refuses targets that are not regular files. Word output is read back as JSON by a Python
 * helper, and those tests skip when Python is missing. The last tests run ffmpeg on a converted
 * subtitle file and LibreOffice on a generated document.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include "export/export_files.h"
#include "platform/files.h"
#include "support/export_files_docx_reader.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::testing::read_bytes;
using glasopis::testing::read_docx_with_python;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;
using nlohmann::json;

namespace {

// Keeps the Cyrillic literals in these tests as UTF-8 when turned into QString.
QString u8(const char* text) { return QString::fromUtf8(text); }

// What the platform puts on disk for an LF.
QByteArray on_disk(QByteArray lf_text) {
#ifdef Q_OS_WIN
  // Only Windows builds translate LF to CR LF; elsewhere the bytes pass through unchanged, which
  // the no-CR check in WriteExportFile relies on.
  lf_text.replace("\n", "\r\n");
#endif
  return lf_text;
}

// Filters in save-dialog form; each case expects the extension to come from the pattern in
// parentheses.
const char kWord[] = "Word (*.docx)";
const char kText[] = "Text (*.txt)";
const char kSubRip[] = "SubRip subtitles (*.srt)";
const char kMarkdown[] = "Markdown (*.md)";

}  // namespace

TEST(NormalizeExportPath, SettlesTheExtensionFromTheFilter) {
  struct Case {
    const char* path;
    const char* filter;
    const char* expected;
  };
  // The expected paths show the rules. A differing extension is replaced (notes.md with Word gives
  // notes.docx), but under Markdown an existing .txt or .MD is kept. An empty filter falls back to
  // .md. "Лекция 3.1" loses ".1" as an extension and becomes "Лекция 3.docx". A trailing dot or a
  // leading-dot name is not an extension, so "notes." gives "notes..docx". Dots in folder names
  // are ignored.
  const std::vector<Case> cases = {
      {"/exports/notes", kWord, "/exports/notes.docx"},
      {"/exports/notes.md", kWord, "/exports/notes.docx"},
      {"/exports/notes.TXT", kSubRip, "/exports/notes.srt"},
      {"/exports/notes", kText, "/exports/notes.txt"},
      {"/exports/notes.txt", kMarkdown, "/exports/notes.txt"},
      {"/exports/notes.MD", kMarkdown, "/exports/notes.MD"},
      {"/exports/notes", kMarkdown, "/exports/notes.md"},
      {"/exports/notes", "", "/exports/notes.md"},
      {"/exports/Лекция 3.1", kWord, "/exports/Лекция 3.docx"},
      {"/exports/notes.", kWord, "/exports/notes..docx"},
      {"/exports/.notes", kWord, "/exports/.notes.docx"},
      {"/exports/.notes", kMarkdown, "/exports/.notes.md"},
      {"/exports/v1.2/notes", kMarkdown, "/exports/v1.2/notes.md"},
      {"/exports/v1.2/notes", kWord, "/exports/v1.2/notes.docx"},
      {"/exports/notes.docx", "WORD (*.DOCX)", "/exports/notes.docx"},
      {"/exports/subs", "WebVTT (*.vtt)", "/exports/subs.vtt"},
      {"/exports/subs.srt", "WebVTT (*.vtt)", "/exports/subs.vtt"},
      {"/exports/job.md", "JSON (*.json)", "/exports/job.json"},
  };
  for (const Case& c : cases) {
    // Labels each failure with the case's path and filter, since one test covers every case.
    SCOPED_TRACE(std::string(c.path) + " | " + c.filter);
    EXPECT_EQ(normalize_export_path(u8(c.path), u8(c.filter)), u8(c.expected));
  }
}

TEST(WriteExportFile, WritesTheFormatTheExtensionNames) {
  const QString markdown = u8("# Итоги\nАбзац **текста**.\n- первый\n* второй\n");
  // The readable .txt form drops the heading marker and the bold markers, separates blocks with a
  // blank line and writes both bullet markers as "-".
  const QByteArray readable = u8("Итоги\n\nАбзац текста.\n\n- первый\n- второй\n").toUtf8();
  // The SubRip input begins with blank lines and a no-break space and ends with extra newlines;
  // the .srt output must trim both ends and end in exactly one "\n".
  const QString subtitles = u8("\n\n\u00a01\n00:00:00,000 --> 00:00:01,500\nПривет\n\n\n");
  const QByteArray trimmed_subtitles = u8("1\n00:00:00,000 --> 00:00:01,500\nПривет\n").toUtf8();
  struct Case {
    const char* name;
    QString text;
    QByteArray expected_lf;
  };
  // .md and .log are written verbatim. Whitespace-only .txt gives an empty file, but an empty .srt
  // gives a single newline. .vtt gains the WEBVTT header and dots instead of commas in the
  // timings. Upper-case extensions behave like lower-case ones.
  const std::vector<Case> cases = {
      {"notes.md", markdown, markdown.toUtf8()},
      {"notes.log", markdown, markdown.toUtf8()},
      {"notes.txt", markdown, readable},
      {"NOTES.TXT", markdown, readable},
      {"empty.txt", u8(" \n\n"), QByteArray()},
      {"subs.srt", subtitles, trimmed_subtitles},
      {"SUBS.SRT", subtitles, trimmed_subtitles},
      {"empty.srt", QString(), QByteArray("\n")},
      {"subs.vtt", subtitles, u8("WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.500\nПривет\n").toUtf8()},
      // "-->" in a cue's text would read as a timing line: stored subtitles are mended on the way out.
      {"arrow.srt",
       u8("1\n00:00:00,000 --> 00:00:01,500\nВедущий --> гость:\na-->b\n\n2\n00:00:02,000 --> 00:00:03,000\nок"),
       u8("1\n00:00:00,000 --> 00:00:01,500\nВедущий → гость:\na→b\n\n2\n00:00:02,000 --> 00:00:03,000\nок\n")
           .toUtf8()},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.file(QString::fromUtf8(c.name));
    write_export_file(path, c.text);
    const QByteArray bytes = read_bytes(path);
    EXPECT_EQ(bytes, on_disk(c.expected_lf));
    // No UTF-8 byte order mark may be written at the start of any format.
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
#ifndef Q_OS_WIN
    EXPECT_FALSE(bytes.contains('\r'));
#endif
  }
}

TEST(WriteExportFile, CreatesFoldersAndReplacesAnExistingFile) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("a/b/c/notes.md"));
  write_export_file(path, u8("длинный первый текст\n"));
  // The second, shorter text must replace the file whole, with no tail of the longer first text
  // left behind.
  write_export_file(path, u8("короче\n"));
  EXPECT_EQ(read_bytes(path), on_disk(u8("короче\n").toUtf8()));
  // Only notes.md may remain in the folder, so no temporary or backup file is left after the two
  // writes.
  EXPECT_EQ(QDir(dir.file(QStringLiteral("a/b/c"))).entryList(QDir::Files), QStringList{QStringLiteral("notes.md")});
}

TEST(WriteExportFile, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file named "blocker" sits where a folder must be created, so creating "blocker/sub"
  // fails for both the text and the docx paths.
  write_bytes(dir.file(QStringLiteral("blocker")), "keep");
  for (const char* name : {"blocker/sub/notes.md", "blocker/sub/notes.docx"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(write_export_file(dir.file(QString::fromUtf8(name)), u8("текст")), FileWriteError);
  }
  // The failed writes must not touch the file that blocked them.
  EXPECT_EQ(read_bytes(dir.file(QStringLiteral("blocker"))), QByteArray("keep"));
}

#ifdef Q_OS_UNIX
TEST(WriteExportFile, OnlyARegularFileOrALinkToOneIsReplaced) {
  TempDir dir;
  const QString pipe = dir.file(QStringLiteral("pipe.srt"));
  // The targets are a FIFO, a folder, a regular file, links to the FIFO and to the regular file,
  // and a link to /dev/null.
  ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
  QDir().mkpath(dir.file(QStringLiteral("folder.md")));
  write_bytes(dir.file(QStringLiteral("real.md")), "old");
  ASSERT_TRUE(QFile::link(pipe, dir.file(QStringLiteral("to-pipe.md"))));
  ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("real.md")), dir.file(QStringLiteral("to-real.md"))));
  ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), dir.file(QStringLiteral("null.docx"))));

  // A device, a pipe or a folder keeps what it is; writing into it would not be an export.
  for (const char* name : {"pipe.srt", "folder.md", "to-pipe.md", "null.docx"}) {
    SCOPED_TRACE(name);
    const QString path = dir.file(QString::fromUtf8(name));
    EXPECT_THROW(write_export_file(path, u8("текст")), FileWriteError);
  }
  // After the refused writes each target must keep its type: the FIFO, the folder, the link, and
  // /dev/null as a character device.
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(dir.file(QStringLiteral("pipe.srt"))).constData(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("folder.md"))).isDir());
  EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("null.docx"))).isSymLink());
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  // A link to a regular file is followed: the file gets the text, the link stays a link.
  write_export_file(dir.file(QStringLiteral("to-real.md")), u8("новое\n"));
  EXPECT_EQ(read_bytes(dir.file(QStringLiteral("real.md"))), on_disk(u8("новое\n").toUtf8()));
  EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("to-real.md"))).isSymLink());
}
#endif

namespace {

json read_docx(const QString& path) {
  // Returns null unchanged when the Python helper gave nothing, so callers can ASSERT on it;
  // otherwise it also expects the helper's zip_ok flag to be true.
  json doc = read_docx_with_python(path);
  if (doc.is_null()) return doc;
  EXPECT_TRUE(doc["zip_ok"].get<bool>());
  return doc;
}

std::vector<std::string> styles_of(const json& doc) {
  std::vector<std::string> styles;
  // Collects paragraph style names in body order; each paragraph's "style" must hold a string, or
  // nlohmann's conversion throws.
  for (const json& p : doc["paragraphs"]) styles.push_back(p["style"]);
  return styles;
}

std::vector<std::string> texts_of(const json& doc) {
  std::vector<std::string> texts;
  // Collects paragraph texts in body order, under the same requirement for "text".
  for (const json& p : doc["paragraphs"]) texts.push_back(p["text"]);
  return texts;
}

}  // namespace

// The documents are read back with python-docx.
class WriteDocxFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp skips the body of every test in this fixture when Python is missing.
    if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
  }
};

TEST_F(WriteDocxFile, OneParagraphPerBlockInTheNamedStyles) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("guide.docx"));
  // The first line becomes Heading 1 with no marker, the next short block becomes Heading 2, and
  // both ### and #### are expected as Heading 3. Link text is kept without its URL, and "1)"
  // starts a numbered list.
  write_export_file(path, u8("Конспект лекции\n\n"
                             "Введение\n\n"
                             "Абзац **текста** со ссылкой [тут](https://x.org).\n"
                             "- пункт списка\n"
                             "1) первый шаг\n"
                             "2) второй шаг\n"
                             "### Подробности\n"
                             "#### Ещё глубже\n"));
  const json doc = read_docx(path);
  ASSERT_FALSE(doc.is_null());
  EXPECT_EQ(styles_of(doc), (std::vector<std::string>{"Heading 1", "Heading 2", "Normal", "List Bullet", "List Number",
                                                      "List Number", "Heading 3", "Heading 3"}));
  EXPECT_EQ(texts_of(doc),
            (std::vector<std::string>{"Конспект лекции", "Введение", "Абзац текста со ссылкой тут.", "пункт списка",
                                      "первый шаг", "второй шаг", "Подробности", "Ещё глубже"}));

  struct RunCase {
    std::size_t paragraph;
    double size;
  };
  // Heading runs carry bold and a size per level (20, 15, 13), and all of them carry the colour
  // 0F2A56.
  for (const RunCase& c : {RunCase{0, 20}, RunCase{1, 15}, RunCase{6, 13}, RunCase{7, 13}}) {
    SCOPED_TRACE(c.paragraph);
    const json& runs = doc["paragraphs"][c.paragraph]["runs"];
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["bold"], true);
    EXPECT_EQ(runs[0]["size"], c.size);
    EXPECT_EQ(runs[0]["color"], "0F2A56");
  }
  // The bold word and the link are runs of their own, the link inside a hyperlink; the text
  // around them is plain.
  const json& linked = doc["paragraphs"][2]["runs"];
  // The five runs are "Абзац ", "текста", " со ссылкой ", "тут" and ".".
  ASSERT_EQ(linked.size(), 5u);
  EXPECT_EQ(linked[1]["text"], "текста");
  EXPECT_EQ(linked[1]["bold"], true);
  EXPECT_EQ(linked[3]["text"], "тут");
  EXPECT_EQ(linked[3]["link"]["target"], "https://x.org");
  EXPECT_TRUE(linked[0]["link"].is_null());
  EXPECT_TRUE(linked[0]["bold"].is_null());
  // List item runs carry no direct formatting; their look comes from the list styles alone.
  for (std::size_t i : {3u, 4u, 5u}) {
    SCOPED_TRACE(i);
    const json& runs = doc["paragraphs"][i]["runs"];
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0]["bold"].is_null());
    EXPECT_TRUE(runs[0]["size"].is_null());
    EXPECT_TRUE(runs[0]["color"].is_null());
  }

  // Bullets and numbers come from the list styles, the numbers counted by Word itself.
  EXPECT_EQ(doc["paragraphs"][3]["list"]["format"], "bullet");
  EXPECT_EQ(doc["paragraphs"][4]["list"]["format"], "decimal");
  EXPECT_EQ(doc["paragraphs"][4]["list"]["start"], 1);
  // The two consecutive numbered items must share one numbering instance so that Word counts them
  // 1, 2.
  EXPECT_EQ(doc["paragraphs"][4]["list"]["num_id"], doc["paragraphs"][5]["list"]["num_id"]);
  EXPECT_TRUE(doc["paragraphs"][2]["list"].is_null());
  EXPECT_TRUE(doc["paragraphs"][0]["list"].is_null());
}

TEST_F(WriteDocxFile, StylesCarryTheFontsSizesColoursAndSpacing) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("styles.docx"));
  write_docx_file(path, u8("Заголовок"));
  const json doc = read_docx(path);
  ASSERT_FALSE(doc.is_null());
  const json& styles = doc["styles"];

  struct StyleCase {
    const char* name;
    const char* style_id;
    double size;
    json bold;
    json color;
    json before;
    json after;
  };
  // A null in these cases means the reader found nothing set on the style, so Normal and the list
  // styles carry no bold, colour or space before.
  const std::vector<StyleCase> cases = {
      {"Normal", "Normal", 11, nullptr, nullptr, nullptr, nullptr},
      {"Heading 1", "Heading1", 20, true, "0F2A56", 0.0, 6.0},
      {"Heading 2", "Heading2", 15, true, "143A6F", 10.0, 6.0},
      {"Heading 3", "Heading3", 13, true, "163F5C", 10.0, 6.0},
      {"List Bullet", "ListBullet", 11, nullptr, nullptr, nullptr, 4.0},
      {"List Number", "ListNumber", 11, nullptr, nullptr, nullptr, 4.0},
  };
  for (const StyleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(styles.contains(c.name));
    const json& style = styles[c.name];
    EXPECT_EQ(style["style_id"], c.style_id);
    EXPECT_EQ(style["font"], "Calibri");
    EXPECT_EQ(style["size"], c.size);
    EXPECT_EQ(style["bold"], c.bold);
    EXPECT_EQ(style["color"], c.color);
    EXPECT_EQ(style["before"], c.before);
    EXPECT_EQ(style["after"], c.after);
  }
}

TEST_F(WriteDocxFile, EachNumberedListStartsFromItsOwnFirstNumber) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("lists.docx"));
  // "3)" after an ordinary paragraph must open a new numbered list that starts at 3. The bullet
  // between "3)" and "4)" must not break that list.
  write_docx_file(path, u8("Шаги\n1. раз.\n2. два.\n\nАбзац между списками.\n\n3) три.\n- пункт\n\n4) четыре.\n"));
  const json doc = read_docx(path);
  ASSERT_FALSE(doc.is_null());
  ASSERT_EQ(doc["paragraphs"].size(), 7u);
  const json& p = doc["paragraphs"];
  EXPECT_EQ(texts_of(doc),
            (std::vector<std::string>{"Шаги", "раз.", "два.", "Абзац между списками.", "три.", "пункт", "четыре."}));
  EXPECT_EQ(p[1]["list"]["start"], 1);
  EXPECT_EQ(p[1]["list"]["num_id"], p[2]["list"]["num_id"]);
  // A paragraph ends a list; a bullet inside one does not.
  EXPECT_NE(p[4]["list"]["num_id"], p[1]["list"]["num_id"]);
  EXPECT_EQ(p[4]["list"]["start"], 3);
  EXPECT_EQ(p[6]["list"]["num_id"], p[4]["list"]["num_id"]);
  EXPECT_EQ(p[5]["list"]["format"], "bullet");
}

TEST_F(WriteDocxFile, MarkupCharactersControlsAndEmojiSurvive) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("odd.docx"));
  // \x01 and \x1f are expected to vanish from the text, while \x7f, the emoji and the tab survive.
  // The XML special characters must read back literally.
  QString text = u8("# A < B & C > \"D\" 'E'\n\nТекст\x01 с\x1f управляющими\x7f 😀 символами");
  // U+FFFE and the lone surrogate added here are also expected to be dropped from the paragraph
  // text.
  text += QChar(0xFFFE);
  text += QChar(0xD800);  // a lone surrogate half
  text += u8(" и\tтабуляцией.\n");
  write_docx_file(path, text);
  const json doc = read_docx(path);
  ASSERT_FALSE(doc.is_null());
  EXPECT_EQ(texts_of(doc),
            (std::vector<std::string>{"A < B & C > \"D\" 'E'", "Текст с управляющими\x7f 😀 символами и\tтабуляцией."}));
}

TEST_F(WriteDocxFile, EmptyTextGivesADocumentWithoutParagraphs) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("empty.docx"));
  // Whitespace-only text must still give a valid document whose styles are defined.
  write_export_file(path, u8(" \n\n"));
  const json doc = read_docx(path);
  ASSERT_FALSE(doc.is_null());
  EXPECT_TRUE(doc["paragraphs"].empty());
  EXPECT_EQ(doc["styles"]["Heading 1"]["size"], 20.0);
}

TEST_F(WriteDocxFile, ReplacesAnExistingFileWhole) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("again.docx"));
  // A 200000-byte file of junk stands at the target and must be replaced entirely, leaving only
  // the docx in the folder.
  write_bytes(path, QByteArray(200000, 'x'));
  write_docx_file(path, u8("Новый документ"));
  const json doc = read_docx(path);
  ASSERT_FALSE(doc.is_null());
  EXPECT_EQ(texts_of(doc), std::vector<std::string>{"Новый документ"});
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("again.docx")});
}

TEST_F(WriteDocxFile, TablesEmphasisLinksQuotesTasksAndNestedLists) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("structure.docx"));
  write_docx_file(path, u8("# Итоги\n\n"
                           "Текст с *курсивом* и `кодом`,\nвторая строка [сайта](<https://example.org/a b>).\n\n"
                           "| Тема | Минуты |\n|:---|---:|\n| Введение в предмет | 5 |\n| Итоги | 12 |\n\n"
                           "> Цитата лектора.\n\n"
                           "- [ ] купить\n- [x] прочитать\n\n"
                           "- верх\n  - середина\n    1. низ\n    2. ещё\n- снова верх\n\n"
                           "---\n"));
  const json doc = read_docx(path);
  ASSERT_FALSE(doc.is_null());
  // The order is: title, paragraph, table, then nine paragraphs (quote, two tasks, five list
  // items, rule), then the section properties. Table cell paragraphs are not counted among the
  // body paragraphs.
  EXPECT_EQ(doc["body"], (json{"p", "p", "tbl", "p", "p", "p", "p", "p", "p", "p", "p", "p", "sectPr"}));
  EXPECT_EQ(styles_of(doc),
            (std::vector<std::string>{"Heading 1", "Normal", "Quote", "List Paragraph", "List Paragraph", "List Bullet",
                                      "List Bullet 2", "List Number 3", "List Number 3", "List Bullet", "Normal"}));
  EXPECT_EQ(texts_of(doc),
            (std::vector<std::string>{"Итоги", "Текст с курсивом и кодом, вторая строка сайта.", "Цитата лектора.",
                                      "☐ купить", "☑ прочитать", "верх", "середина", "низ", "ещё", "снова верх", ""}));
  const json& p = doc["paragraphs"];

  // Italic and monospace runs, the soft line break as a space, the link as a hyperlink.
  const json& runs = p[1]["runs"];
  // The nine runs are "Текст с ", "курсивом", " и ", "кодом", ",", " ", "вторая строка ", "сайта"
  // and "."; the soft line break becomes the lone-space run.
  ASSERT_EQ(runs.size(), 9u);
  EXPECT_EQ(runs[1]["text"], "курсивом");
  EXPECT_EQ(runs[1]["italic"], true);
  EXPECT_TRUE(runs[0]["italic"].is_null());
  EXPECT_EQ(runs[3]["text"], "кодом");
  EXPECT_EQ(runs[3]["font"], "Courier New");
  EXPECT_EQ(runs[5]["text"], " ");
  EXPECT_EQ(runs[7]["text"], "сайта");
  // The space inside the angle-bracketed link destination is expected to be percent-encoded as
  // %20.
  EXPECT_EQ(runs[7]["link"], (json{{"target", "https://example.org/a%20b"}, {"external", true}}));
  EXPECT_EQ(runs[7]["style"], "Hyperlink");

  // The table: header bold and repeated, thin borders, widths from the content, alignment kept.
  ASSERT_EQ(doc["tables"].size(), 1u);
  const json& table = doc["tables"][0];
  EXPECT_EQ(table["borders"], json{"single"});
  EXPECT_EQ(table["header_repeats"], true);
  ASSERT_EQ(table["widths"].size(), 2u);
  // The longer first column must get the wider width, and the two widths together must stay within
  // 9355.
  EXPECT_GT(table["widths"][0].get<int>(), table["widths"][1].get<int>());
  EXPECT_LE(table["widths"][0].get<int>() + table["widths"][1].get<int>(), 9355);
  ASSERT_EQ(table["rows"].size(), 3u);
  EXPECT_EQ(table["rows"][0][0]["text"], "Тема");
  EXPECT_EQ(table["rows"][0][0]["runs"][0]["bold"], true);
  EXPECT_EQ(table["rows"][1][0]["text"], "Введение в предмет");
  EXPECT_TRUE(table["rows"][1][0]["runs"][0]["bold"].is_null());
  EXPECT_EQ(table["rows"][2][1]["text"], "12");
  EXPECT_EQ(table["rows"][2][1]["align"], "right");

  // Quote, task boxes, nesting and the rule.
  EXPECT_EQ(doc["styles"]["Quote"]["style_id"], "Quote");
  // Task items use List Paragraph with a box character and a 36 pt indent instead of a bullet
  // list.
  EXPECT_EQ(p[3]["indent"], 36.0);
  EXPECT_EQ(p[6]["list"]["format"], "bullet");
  EXPECT_EQ(p[7]["list"]["format"], "decimal");
  EXPECT_EQ(p[7]["list"]["start"], 1);
  EXPECT_EQ(p[7]["list"]["num_id"], p[8]["list"]["num_id"]);
  // "---" becomes an empty Normal paragraph with a rule below it.
  EXPECT_EQ(p[10]["rule_below"], true);
}

// Strong emphasis with either marker is a bold run wherever runs are written, nested with
// italic and inside a link too; the markers themselves never reach the document.
TEST_F(WriteDocxFile, StrongEmphasisIsBoldInParagraphsListsCellsAndLinks) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("bold.docx"));
  // The first line of a text is its title: the cases follow one.
  write_docx_file(path, u8("# Ответы\n\n"
                           "Текст **жирный** текст.\n\n"
                           "- __В:__ вопрос\n\n"
                           "*курсив и **оба** сразу* и [**ссылка**](https://example.org).\n\n"
                           "| Вопрос | Ответ |\n|---|---|\n| **В:** зачем | ответ |\n"));
  const json doc = read_docx(path);
  ASSERT_FALSE(doc.is_null());
  struct Run {
    std::string text;
    bool bold;
    bool italic;
  };
  const auto runs_of = [](const json& paragraph) {
    std::vector<Run> runs;
    for (const json& run : paragraph["runs"]) {
      // Comparing with true counts a missing (null) bold or italic as false, so inherited
      // formatting reads as plain.
      runs.push_back({run["text"].get<std::string>(), run["bold"] == true, run["italic"] == true});
    }
    return runs;
  };
  const json& p = doc["paragraphs"];
  // The title, three cases and the empty paragraph that follows a table ending the document.
  ASSERT_EQ(p.size(), 5u) << p.dump();
  EXPECT_EQ(p[4]["text"], "");
  ASSERT_EQ(doc["tables"].size(), 1u);
  const struct {
    const char* where;
    json paragraph;
    std::vector<Run> expected;
  } cases[] = {
      {"paragraph", p[1], {{"Текст ", false, false}, {"жирный", true, false}, {" текст.", false, false}}},
      {"list item", p[2], {{"В:", true, false}, {" вопрос", false, false}}},
      {"inside italic and a link",
       p[3],
       {{"курсив и ", false, true},
        {"оба", true, true},
        {" сразу", false, true},
        {" и ", false, false},
        {"ссылка", true, false},
        {".", false, false}}},
      {"table cell", doc["tables"][0]["rows"][1][0], {{"В:", true, false}, {" зачем", false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::vector<Run> runs = runs_of(c.paragraph);
    ASSERT_EQ(runs.size(), c.expected.size()) << c.paragraph.dump();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].text, c.expected[i].text);
      EXPECT_EQ(runs[i].bold, c.expected[i].bold) << runs[i].text;
      EXPECT_EQ(runs[i].italic, c.expected[i].italic) << runs[i].text;
    }
  }
  EXPECT_EQ(p[3]["runs"][4]["link"]["target"], "https://example.org");
}

TEST_F(WriteDocxFile, PlainDocumentsCarryNoneOfTheExtraParts) {
  TempDir dir;
  const QString path = dir.file(QStringLiteral("plain.docx"));
  write_docx_file(path, u8("# Итоги\n\nАбзац.\n\n- пункт\n1. шаг\n"));
  const json doc = read_docx(path);
  ASSERT_FALSE(doc.is_null());
  // These styles are expected only when the text uses a quote, a task or nested lists, and none
  // appear here.
  for (const char* style :
       {"Quote", "List Paragraph", "List Bullet 2", "List Number 2", "List Bullet 3", "List Number 3"}) {
    EXPECT_FALSE(doc["styles"].contains(style)) << style;
  }
  EXPECT_TRUE(doc["tables"].empty());
}

TEST(WriteExportFile, SubtitlesAndTimestampsAreWrittenLineForLine) {
  if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
  const QString subtitles =
      u8("1\n00:00:00,000 --> 00:00:01,500\nЗдравствуйте, *коллеги*.\n\n2\n00:00:02,000 --> 00:00:03,000\n- Да.\n");
  const QString timestamps = u8("# Таймкоды\n\n- [00:00] Здравствуйте, *коллеги*.\n- [01:30] 1. Второй.\n");
  TempDir dir;
  // The lines layout writes text verbatim. In marked_lines only the heading marker is stripped,
  // and inner asterisks and "1." stay literal.
  write_export_file(dir.file("subs.txt"), subtitles, TextLayout::lines);
  EXPECT_EQ(read_bytes(dir.file("subs.txt")), on_disk(subtitles.toUtf8()));
  write_export_file(dir.file("times.txt"), timestamps, TextLayout::marked_lines);
  EXPECT_EQ(read_bytes(dir.file("times.txt")),
            on_disk(u8("Таймкоды\n\n- [00:00] Здравствуйте, *коллеги*.\n- [01:30] 1. Второй.\n").toUtf8()));

  write_export_file(dir.file("subs.docx"), subtitles, TextLayout::lines);
  const json subs = read_docx(dir.file("subs.docx"));
  ASSERT_FALSE(subs.is_null());
  // In Word, the lines layout gives one Normal paragraph per line, blank lines included, with no
  // Markdown read.
  EXPECT_EQ(texts_of(subs), (std::vector<std::string>{"1", "00:00:00,000 --> 00:00:01,500", "Здравствуйте, *коллеги*.",
                                                      "", "2", "00:00:02,000 --> 00:00:03,000", "- Да."}));
  EXPECT_EQ(styles_of(subs), std::vector<std::string>(7, "Normal"));

  write_export_file(dir.file("times.docx"), timestamps, TextLayout::marked_lines);
  const json times = read_docx(dir.file("times.docx"));
  ASSERT_FALSE(times.is_null());
  EXPECT_EQ(texts_of(times),
            (std::vector<std::string>{"Таймкоды", "", "[00:00] Здравствуйте, *коллеги*.", "[01:30] 1. Второй."}));
  // marked_lines styles the heading and the "- " items, and drops the marker from each item's
  // text.
  EXPECT_EQ(styles_of(times), (std::vector<std::string>{"Heading 1", "Normal", "List Bullet", "List Bullet"}));
}

namespace {

QString run_program(const QString& program, const QStringList& args, int* exit_code) {
  QProcess process;
  // Merges stdout and stderr so the returned log carries both for failure messages.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, args);
  // Allows 10 s to start and 180 s to finish. Failing to start, timing out and crashing all report
  // -1; otherwise the process's own exit code is reported.
  if (!process.waitForStarted(10000) || !process.waitForFinished(180000)) {
    *exit_code = -1;
    return QString::fromUtf8(process.readAll());
  }
  *exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  return QString::fromUtf8(process.readAll());
}

}  // namespace

TEST(SubripToWebvtt, FfmpegReadsBackTheSameCues) {
  const QString srt =
      u8("1\n00:00:00,400 --> 00:00:04,940\nДобрый день, коллеги. R&D <отдел>\nвторая строка\n\n"
         "2\n01:02:03,000 --> 01:02:04,005\nКонец -->\n");
  // The converter escapes &, < and > in cue text, "-->" included, and turns the millisecond commas
  // into dots.
  const QString vtt = subrip_to_webvtt(srt);
  EXPECT_EQ(
      vtt.toStdString(),
      u8("WEBVTT\n\n1\n00:00:00.400 --> 00:00:04.940\nДобрый день, коллеги. R&amp;D &lt;отдел&gt;\nвторая строка\n\n"
         "2\n01:02:03.000 --> 01:02:04.005\nКонец --&gt;\n")
          .toStdString());
  // Empty SubRip input yields the header alone.
  EXPECT_EQ(subrip_to_webvtt(QString()), u8("WEBVTT\n"));

  TempDir dir;
  // The .vtt extension makes write_export_file convert the SubRip text before writing.
  write_export_file(dir.file("subs.vtt"), srt);
  int code = 0;
  const QString log =
      run_program(QStringLiteral("ffmpeg"),
                  {"-hide_banner", "-nostdin", "-y", "-i", dir.file("subs.vtt"), dir.file("back.srt")}, &code);
  // ffmpeg must parse the WebVTT file and write it back as SubRip, with the escapes undone and the
  // timings unchanged.
  ASSERT_EQ(code, 0) << log.toStdString();
  // ffmpeg's own SubRip writer breaks lines inside a cue with CR LF.
  EXPECT_EQ(QString::fromUtf8(read_bytes(dir.file("back.srt"))).replace(u8("\r\n"), u8("\n")).toStdString(),
            u8("1\n00:00:00,400 --> 00:00:04,940\nДобрый день, коллеги. R&D <отдел>\nвторая строка\n\n"
               "2\n01:02:03,000 --> 01:02:04,005\nКонец -->\n\n")
                .toStdString());
}

TEST_F(WriteDocxFile, LibreOfficeOpensTheDocument) {
  // Either executable name is accepted; the test skips only when neither is found.
  QString office = QStandardPaths::findExecutable(QStringLiteral("libreoffice"));
  if (office.isEmpty()) office = QStandardPaths::findExecutable(QStringLiteral("soffice"));
  if (office.isEmpty()) GTEST_SKIP() << "LibreOffice is not installed";
  TempDir dir;
  write_docx_file(dir.file("lecture.docx"), u8("# Итоги\n\nТекст с *курсивом* и [ссылкой](https://example.org).\n\n"
                                               "| Тема | Минуты |\n|---|---:|\n| Введение | 5 |\n\n> Цитата.\n\n"
                                               "- [ ] задача\n- верх\n  - низ\n    1. шаг\n"));
  int code = 0;
  // A separate user profile inside the temporary folder keeps the headless run apart from any
  // existing LibreOffice profile.
  const QString log = run_program(office,
                                  {"-env:UserInstallation=file://" + dir.file("profile"), "--headless", "--convert-to",
                                   "pdf", "--outdir", dir.path(), dir.file("lecture.docx")},
                                  &code);
  ASSERT_EQ(code, 0) << log.toStdString();
  const QByteArray pdf = read_bytes(dir.file("lecture.pdf"));
  // The converted file must start with the PDF header and be more than 1000 bytes.
  EXPECT_TRUE(pdf.startsWith("%PDF")) << log.toStdString();
  EXPECT_GT(pdf.size(), 1000);
}
