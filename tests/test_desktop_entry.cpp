// The menu entry offers Гласопис in "Open with" for exactly the recordings it accepts.
#include <gtest/gtest.h>

#include <QMimeDatabase>
#include <QRegularExpression>
#include <algorithm>

#include "media/media.h"
#include "support/diarization_worker.h"
#include "support/temp_root.h"

using namespace glasopis;

namespace {

QStringList entry_mime_types() {
  const QString entry = QString::fromUtf8(
      glasopis::testing::read_bytes(glasopis::testing::source_path(QStringLiteral("packaging/glasopis.desktop"))));
  const QString line = QRegularExpression(QStringLiteral("^MimeType=(.*)$"), QRegularExpression::MultilineOption)
                           .match(entry)
                           .captured(1);
  return line.split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

}  // namespace

TEST(DesktopEntry, EveryAcceptedExtensionHasItsMimeTypeListed) {
  const QStringList listed = entry_mime_types();
  ASSERT_FALSE(listed.isEmpty());
  QMimeDatabase db;
  for (const QString& extension : SUPPORTED_MEDIA_EXTENSIONS) {
    const QMimeType type = db.mimeTypeForFile(QStringLiteral("recording") + extension, QMimeDatabase::MatchExtension);
    const QStringList names = QStringList{type.name()} + type.aliases();
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const QString& n) { return listed.contains(n); }))
        << extension.toStdString() << " is " << type.name().toStdString();
  }
}

TEST(DesktopEntry, EveryListedMimeTypeIsOneTheProgramAccepts) {
  QMimeDatabase db;
  for (const QString& name : entry_mime_types()) {
    const QMimeType type = db.mimeTypeForName(name);
    ASSERT_TRUE(type.isValid()) << name.toStdString();
    const QStringList suffixes = type.suffixes();
    EXPECT_TRUE(std::any_of(
        suffixes.begin(), suffixes.end(),
        [](const QString& suffix) { return SUPPORTED_MEDIA_EXTENSIONS.contains(QLatin1Char('.') + suffix.toLower()); }))
        << name.toStdString() << " (" << suffixes.join(QLatin1Char(' ')).toStdString() << ")";
  }
}
