/*
 * Tests the DocxDocument builder on its own, reading the saved file back through the Python
 * helper. Runs must keep their leading and trailing spaces. Run fonts must round-trip. Unknown
 * style names must throw DocxError, and saving into a missing folder must throw FileWriteError
 * without leaving a file behind.
 */
#include <gtest/gtest.h>

#include <QFileInfo>

#include "export/docx_writer.h"
#include "platform/files.h"
#include "support/export_files_docx_reader.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::testing::read_docx_with_python;
using glasopis::testing::TempDir;
using nlohmann::json;

TEST(DocxWriter, KeepsSpacesAtTheEndsOfRunsAndBreaksInsideThem) {
  if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
  DocxDocument document;
  DocxParagraph& paragraph = document.add_paragraph();
  paragraph.add_run(QStringLiteral("  leading"));
  DocxRun& middle = paragraph.add_run(QStringLiteral(" bold "));
  middle.font.bold = true;
  middle.font.size_pt = 12.5;
  // A component above 255 is expected to come out clamped: {1, 2, 300} reads back as the hex
  // colour "0102FF".
  middle.font.color = DocxRgb{1, 2, 300};
  paragraph.add_run(QStringLiteral("trailing  "));
  // A CR LF inside a run is expected to read back as a single "\n", and the tab to stay a tab.
  document.add_paragraph(QStringLiteral("List Bullet")).add_run(QString::fromUtf8("строка\r\nвторая\tи третья"));
  // An empty run still yields a paragraph, one whose text reads back as the empty string.
  document.add_paragraph(QStringLiteral("Normal")).add_run(QString());

  TempDir dir;
  const QString path = dir.file(QStringLiteral("runs.docx"));
  document.save(path);
  const json doc = read_docx_with_python(path);
  ASSERT_FALSE(doc.is_null());
  ASSERT_EQ(doc["paragraphs"].size(), 3u);

  const json& runs = doc["paragraphs"][0]["runs"];
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["text"], "  leading");
  EXPECT_EQ(runs[1]["text"], " bold ");
  EXPECT_EQ(runs[2]["text"], "trailing  ");
  for (const json& run : runs) EXPECT_EQ(run["spaces_kept"], true) << run["text"];
  EXPECT_EQ(runs[1]["bold"], true);
  EXPECT_EQ(runs[1]["size"], 12.5);
  EXPECT_EQ(runs[1]["color"], "0102FF");
  EXPECT_TRUE(runs[0]["bold"].is_null());

  EXPECT_EQ(doc["paragraphs"][1]["style"], "List Bullet");
  EXPECT_EQ(doc["paragraphs"][1]["text"], "строка\nвторая\tи третья");
  EXPECT_EQ(doc["paragraphs"][2]["style"], "Normal");
  EXPECT_EQ(doc["paragraphs"][2]["text"], "");
}

TEST(DocxWriter, UnknownStyleIsRefused) {
  // This test needs no Python, because both style() and add_paragraph() throw before anything is
  // written.
  DocxDocument document;
  EXPECT_THROW(document.style(QStringLiteral("Heading 4")), DocxError);
  EXPECT_THROW(document.add_paragraph(QStringLiteral("Title")), DocxError);
}

TEST(DocxWriter, SavingIntoAMissingFolderFails) {
  TempDir dir;
  const QString missing_folder = dir.file(QStringLiteral("no/such/folder/out.docx"));
  EXPECT_THROW(DocxDocument().save(missing_folder), FileWriteError);
  // A failed save must leave no partial file at the target path.
  EXPECT_FALSE(QFileInfo::exists(missing_folder));
}
