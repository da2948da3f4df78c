/*
 * Tests media intake: is_media_path accepts an existing file whose extension is in
 * SUPPORTED_MEDIA_EXTENSIONS, collect_media_paths turns files and folders into one sorted list of
 * canonical absolute paths without repeats, and safe_audio_name builds an audio file name from an
 * id and a source name. Each test builds its files in a TempDir with touch and compares against
 * canonical(), which resolves links and dot segments the same way the results are expected to. The
 * Unix-only tests use links, raw byte names and folder permissions, one of them running the walk
 * in a forked child without privileges.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include "media/media.h"
#include "support/temp_root.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace glasopis;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;

namespace {

// The content is irrelevant; media is recognised by name, so the file only has to exist.
QString touch(const TempDir& dir, const QString& relative) {
  const QString path = dir.file(relative);
  write_bytes(path, "media");
  return path;
}

// canonicalFilePath resolves links and "." or ".." segments and is empty for a missing file, so
// every expected path must exist on disk.
QString canonical(const QString& path) { return QDir::toNativeSeparators(QFileInfo(path).canonicalFilePath()); }

// Keeps the order of the relative names, so each expected list also fixes the order
// collect_media_paths must return.
QStringList canonical(const TempDir& dir, const QStringList& relatives) {
  QStringList result;
  for (const QString& relative : relatives) result << canonical(dir.file(relative));
  return result;
}

}  // namespace

TEST(MediaIntake, RecognisesMediaByExtensionOfAnExistingFile) {
  TempDir dir;
  const struct {
    const char* name;
    bool media;
  } files[] = {
      {"Lecture.MP4", true}, {"talk.final.mp4", true}, {".intro.mp3", true}, {"voice.Opus", true}, {"song.AIFF", true},
      {"movie.wmv", true},   {"notes.txt", false},     {".mp3", false},      {"clip.", false},     {"mp3", false},
      {"a.mp3.txt", false},  {"a.mp3 ", false},        {"a.mpeg", false},    {"a.m4v", false},
  };
  // Each name ends up only an extension, a trailing dot or space, or an extension outside the
  // list, like ".mpeg" or ".m4v", is refused; ".intro.mp3" counts because a stem precedes the
  // extension.
  for (const auto& file : files) {
    const QString path = touch(dir, QString::fromUtf8(file.name));
    EXPECT_EQ(is_media_path(path), file.media) << file.name;
  }

  // A folder with a media name and a path that does not exist are both refused, so the path must
  // name an existing file.
  QDir(dir.path()).mkdir(QStringLiteral("folder.mp4"));
  EXPECT_FALSE(is_media_path(dir.file(QStringLiteral("folder.mp4"))));
  EXPECT_FALSE(is_media_path(dir.file(QStringLiteral("missing.mp3"))));
  EXPECT_FALSE(is_media_path(QString()));

  // Every supported extension in any letter case.
  for (const QString& extension : SUPPORTED_MEDIA_EXTENSIONS) {
    // Upper-casing shows case is ignored: ".mp3" becomes the file "x.MP3".
    EXPECT_TRUE(is_media_path(touch(dir, QStringLiteral("x") + extension.toUpper()))) << extension.toStdString();
  }
  // Pins the count, so adding or removing an extension shows up here as well as in the loop above.
  EXPECT_EQ(SUPPORTED_MEDIA_EXTENSIONS.size(), 15);
}

#ifdef Q_OS_UNIX
TEST(MediaIntake, FollowsLinksToFilesButNotBrokenOnes) {
  TempDir dir;
  const QString target = touch(dir, QStringLiteral("real.wav"));
  QFile::link(target, dir.file(QStringLiteral("link.mp3")));
  QFile::link(dir.file(QStringLiteral("gone.mp3")), dir.file(QStringLiteral("dead.mp3")));
  QFile::link(target, dir.file(QStringLiteral("link.txt")));
  // A link named ".mp3" to "real.wav" counts; "dead.mp3" does not because its target is missing.
  EXPECT_TRUE(is_media_path(dir.file(QStringLiteral("link.mp3"))));
  EXPECT_FALSE(is_media_path(dir.file(QStringLiteral("dead.mp3"))));
  // The link's own name decides, not its target's.
  EXPECT_FALSE(is_media_path(dir.file(QStringLiteral("link.txt"))));
}
#endif

TEST(MediaIntake, EmptyInputsAndFoldersWithoutMediaGiveNothing) {
  TempDir dir;
  touch(dir, QStringLiteral("notes.txt"));
  QDir(dir.path()).mkpath(QStringLiteral("empty/deeper"));
  // An empty input list, a folder holding only a text file and empty subfolders, a missing path
  // and a non-media file all yield nothing.
  EXPECT_TRUE(collect_media_paths({}).isEmpty());
  EXPECT_TRUE(
      collect_media_paths({dir.path(), dir.file(QStringLiteral("missing.mp4")), dir.file(QStringLiteral("notes.txt"))})
          .isEmpty());
}

TEST(MediaIntake, CollectsNestedMediaOnceEachInCanonicalForm) {
  TempDir dir;
  touch(dir, QStringLiteral("in/a.mp3"));
  touch(dir, QStringLiteral("in/sub/b.wav"));
  touch(dir, QStringLiteral("in/sub/deeper/c.mkv"));
  touch(dir, QStringLiteral("in/.hidden/d.ogg"));
  touch(dir, QStringLiteral("in/.intro.mp3"));
  touch(dir, QStringLiteral("in/.mp3"));
  touch(dir, QStringLiteral("in/sub/notes.txt"));
  touch(dir, QStringLiteral("other/e.flac"));

  // The inputs overlap on purpose: "b.wav" is reached directly and through "in", "a.mp3" through
  // "sub/..", yet each appears once; the missing path is ignored.
  const QStringList found = collect_media_paths({
      dir.file(QStringLiteral("in/sub/b.wav")),  // also found through its folder
      dir.file(QStringLiteral("in")),
      dir.file(QStringLiteral("in/sub/../a.mp3")),  // the same file once more
      dir.file(QStringLiteral("other/./e.flac")),
      dir.file(QStringLiteral("missing")),
  });
  // Whole paths are compared: "." sorts before letters, so ".hidden/d.ogg" and ".intro.mp3"
  // precede "a.mp3"; hidden entries are kept, while the bare ".mp3" and "notes.txt" are not.
  EXPECT_EQ(found, canonical(dir, {QStringLiteral("in/.hidden/d.ogg"), QStringLiteral("in/.intro.mp3"),
                                   QStringLiteral("in/a.mp3"), QStringLiteral("in/sub/b.wav"),
                                   QStringLiteral("in/sub/deeper/c.mkv"), QStringLiteral("other/e.flac")}));
  for (const QString& path : found) {
    EXPECT_TRUE(QDir::isAbsolutePath(path));
    EXPECT_FALSE(path.contains(QStringLiteral("..")));
  }
}

TEST(MediaIntake, MakesRelativePathsAbsolute) {
  TempDir dir;
  touch(dir, QStringLiteral("rel/x.mp3"));
  const QString before = QDir::currentPath();
  // The working folder is process-wide; it is restored right after the call so later tests run
  // from the original one.
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  // The file is named both directly and through its folder, and still comes back once.
  const QStringList found = collect_media_paths({QStringLiteral("rel/x.mp3"), QStringLiteral("rel")});
  QDir::setCurrent(before);
  EXPECT_EQ(found, canonical(dir, {QStringLiteral("rel/x.mp3")}));
}

TEST(MediaIntake, SortsByLowerCasedTextCodePointByCodePoint) {
  TempDir dir;
  // By code point U+FFFD comes before U+1F600, although its UTF-16 unit is the larger one;
  // lower-cased, "Б" sorts after "а" although its upper-case code point is smaller.
  const QStringList names = {QStringLiteral("c.MP3"),         QString::fromUtf8("😀.mp3"), QStringLiteral("b.mp3"),
                             QString::fromUtf8("\uFFFD.mp3"), QString::fromUtf8("Б.mp3"), QStringLiteral("A.mp3"),
                             QString::fromUtf8("а.mp3")};
  for (const QString& name : names) touch(dir, QStringLiteral("s/") + name);
  // Compared lower-cased, "A.mp3" and "c.MP3" sit among the Latin names; "Б" lower-cases to
  // U+0431, after "а" at U+0430; U+FFFD then precedes the emoji at U+1F600.
  const QStringList expected =
      canonical(dir, {QStringLiteral("s/A.mp3"), QStringLiteral("s/b.mp3"), QStringLiteral("s/c.MP3"),
                      QString::fromUtf8("s/а.mp3"), QString::fromUtf8("s/Б.mp3"), QString::fromUtf8("s/\uFFFD.mp3"),
                      QString::fromUtf8("s/😀.mp3")});
  EXPECT_EQ(collect_media_paths({dir.file(QStringLiteral("s"))}), expected);
}

#ifdef Q_OS_UNIX
TEST(MediaIntake, LinksReachTheirTargetOnceAndFolderLinksAreOnlyFollowedWhenGiven) {
  TempDir dir;
  const QString shared = touch(dir, QStringLiteral("outside/shared.mp3"));
  touch(dir, QStringLiteral("outside/only-through-folder-link.wav"));
  touch(dir, QStringLiteral("in/own.mp3"));
  QFile::link(shared, dir.file(QStringLiteral("in/first.mp3")));
  QFile::link(shared, dir.file(QStringLiteral("in/second.mp3")));
  QFile::link(dir.file(QStringLiteral("outside")), dir.file(QStringLiteral("in/folder-link")));
  QFile::link(dir.file(QStringLiteral("in")), dir.file(QStringLiteral("in/loop")));

  // Both links reach "shared.mp3", which is listed once under its target; neither "folder-link"
  // nor "loop" is entered during the walk, so "only-through-folder-link.wav" is absent and the
  // loop adds no repeats.
  EXPECT_EQ(collect_media_paths({dir.file(QStringLiteral("in"))}),
            canonical(dir, {QStringLiteral("in/own.mp3"), QStringLiteral("outside/shared.mp3")}));

  // A link named directly is searched like a folder.
  EXPECT_EQ(
      collect_media_paths({dir.file(QStringLiteral("in/folder-link"))}),
      canonical(dir, {QStringLiteral("outside/only-through-folder-link.wav"), QStringLiteral("outside/shared.mp3")}));
}

TEST(MediaIntake, AFolderLinkToAFileIsTakenOnlyWhenItsTargetIsMediaByName) {
  TempDir dir;
  touch(dir, QStringLiteral("home/secret.txt"));
  touch(dir, QStringLiteral("home/store/3f9a"));
  touch(dir, QStringLiteral("home/real.wav"));
  touch(dir, QStringLiteral("in/own.mp3"));
  const struct {
    const char* link;
    const char* target;
  } links[] = {{"in/bonus.mp4", "home/secret.txt"},
               {"in/talk.mp4", "home/store/3f9a"},
               {"in/renamed.mp3", "home/real.wav"},
               {"in/chain.mp4", "in/bonus.mp4"}};
  for (const auto& l : links) {
    ASSERT_TRUE(QFile::link(dir.file(QString::fromUtf8(l.target)), dir.file(QString::fromUtf8(l.link)))) << l.link;
  }
  // Inside a walked folder the target's name decides: "bonus.mp4" and "talk.mp4" point at names
  // that are not media and are dropped, "chain.mp4" leads through "bonus.mp4" to the text file and
  // is dropped too, and "renamed.mp3" is listed as "real.wav".
  EXPECT_EQ(collect_media_paths({dir.file(QStringLiteral("in"))}),
            canonical(dir, {QStringLiteral("home/real.wav"), QStringLiteral("in/own.mp3")}));
}

TEST(MediaIntake, NamesThatAreNotUtf8AreReportedNotDroppedSilently) {
  TempDir dir;
  touch(dir, QStringLiteral("in/ok.mp3"));
  const QByteArray in = QFile::encodeName(dir.file(QStringLiteral("in")));
  // "Лекция.mp3", a folder "Архив" with a recording in it, and "Заметки.txt", all in CP1251.
  const QByteArray lecture = in + "/\xcb\xe5\xea\xf6\xe8\xff.mp3";
  // These byte sequences are not valid UTF-8, so the names cannot be held as text.
  const QByteArray archive = in + "/\xc0\xf0\xf5\xe8\xe2";
  const QByteArray notes = in + "/\xc7\xe0\xec\xe5\xf2\xea\xe8.txt";
  // The temporary folder is removed by names as text, which cannot reach these.
  const auto remove_raw = qScopeGuard([&] {
    for (const QByteArray& file : {lecture, archive + "/a.mp3", notes}) ::unlink(file.constData());
    ::rmdir(archive.constData());
  });
  ASSERT_EQ(::mkdir(archive.constData(), 0755), 0);
  for (const QByteArray& file : {lecture, archive + "/a.mp3", notes}) {
    const int fd = ::open(file.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  QStringList skipped;
  // Only "ok.mp3" is collected; the folder is reported instead of searched, so its "a.mp3" is
  // neither listed nor reported, and the file without a media extension is not reported.
  EXPECT_EQ(collect_media_paths({dir.file(QStringLiteral("in"))}, &skipped),
            canonical(dir, {QStringLiteral("in/ok.mp3")}));
  // Sorted so the check does not depend on the order the walk met the entries.
  skipped.sort();
  const QString replaced = QString(QChar::ReplacementCharacter);
  EXPECT_EQ(skipped, (QStringList{QFile::decodeName(archive), QFile::decodeName(lecture)}));
  // The reported names carry the replacement character where their bytes could not be decoded.
  for (const QString& path : skipped) EXPECT_TRUE(path.contains(replaced)) << path.toStdString();
  // The text is a fixed explanation line followed by each path on its own line.
  EXPECT_EQ(skipped_names_text({QStringLiteral("/a"), QStringLiteral("/b")}),
            QStringLiteral("Пропущено: имена не в кодировке UTF-8, такие файлы и папки не открыть. Переименуйте их и "
                           "добавьте снова.\n/a\n/b"));
  // Named directly, such a file is reported the same way.
  skipped.clear();
  EXPECT_TRUE(collect_media_paths({QFile::decodeName(lecture)}, &skipped).isEmpty());
  EXPECT_EQ(skipped, QStringList{QFile::decodeName(lecture)});
}

namespace {

// Runs collect_media_paths as an unprivileged user when this test runs as root, because root
// reads folders whatever their permissions say.
QStringList collect_without_privileges(const QStringList& inputs) {
  // Without root the permissions already apply, so the walk runs in this process.
  if (::geteuid() != 0) return collect_media_paths(inputs);
  int fds[2];
  // Failures come back as one-item lists that match no expected result, so the test fails visibly.
  if (::pipe(fds) != 0) return {QStringLiteral("pipe failed")};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Groups are dropped before the user id, because once setuid has left root, setgroups and
    // setgid would no longer be permitted.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const QByteArray out = collect_media_paths(inputs).join(QLatin1Char('\n')).toUtf8();
    // _exit leaves the forked child without running the parent's exit handlers; exit code 3 marks
    // a short write.
    const bool written = ::write(fds[1], out.constData(), out.size()) == out.size();
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  QByteArray out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any exit other than a clean 0, including a signal, becomes "child failed".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {QStringLiteral("child failed")};
  // Splitting an empty string would give one empty path, so empty output becomes an empty list.
  return out.isEmpty() ? QStringList() : QString::fromUtf8(out).split(QLatin1Char('\n'));
}

}  // namespace

TEST(MediaIntake, SkipsFoldersThatCannotBeReadSilently) {
  TempDir dir;
  touch(dir, QStringLiteral("in/a/readable.mp3"));
  touch(dir, QStringLiteral("in/b/locked/hidden.mp3"));
  touch(dir, QStringLiteral("in/c/after.mp3"));
  // Read and execute for everyone, write only for the owner.
  const auto open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                    QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
  // The temporary root needs these bits too, or the unprivileged child could not reach anything
  // below it.
  QFile::setPermissions(dir.path(), open);  // the unprivileged user must reach the tree
  const QString locked = dir.file(QStringLiteral("in/b/locked"));
  // With no permissions at all the walk cannot open "locked"; it must skip it quietly and still
  // find "after.mp3" in the next folder.
  ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));

  const QStringList found = collect_without_privileges({dir.file(QStringLiteral("in"))});
  // Restored so TempDir can delete the folder and its file.
  QFile::setPermissions(locked, open);
  EXPECT_EQ(found, canonical(dir, {QStringLiteral("in/a/readable.mp3"), QStringLiteral("in/c/after.mp3")}));
}
#endif

TEST(MediaIntake, SafeAudioNames) {
  const struct {
    QString source;
    QString name;
  } cases[] = {
      {QString::fromUtf8("Лекция: 1?.mov"), QString::fromUtf8("j-Лекция_ 1_.mp3")},
      {QStringLiteral("a<<>>b.wav"), QStringLiteral("j-a_b.mp3")},
      {QString::fromUtf8("  Урок 5. .wav"), QString::fromUtf8("j-Урок 5.mp3")},
      {QStringLiteral("...mp4"), QStringLiteral("j-audio.mp3")},
      {QStringLiteral("a\tb.mp4"), QStringLiteral("j-a_b.mp3")},
      {QStringLiteral("a\x01\x1f|*\"b.mp4"), QStringLiteral("j-a_b.mp3")},
      {QString::fromUtf8("/records/2024/Урок #3, 100%.MP4"), QString::fromUtf8("j-Урок #3, 100%.mp3")},
      {QStringLiteral("talk.final.mp3"), QStringLiteral("j-talk.final.mp3")},
      {QStringLiteral(".mp3"), QStringLiteral("j-mp3.mp3")},
      {QStringLiteral("clip."), QStringLiteral("j-clip.mp3")},
      // Only spaces and full stops are trimmed; other white space stays.
      {QString::fromUtf8("\u00a0x\u00a0.wav"), QString::fromUtf8("j-\u00a0x\u00a0.mp3")},
      {QStringLiteral("?.wav"), QStringLiteral("j-_.mp3")},
  };
  for (const auto& c : cases) {
    // The cases show the rules: the folder is stripped and the last extension replaced by ".mp3";
    // runs of forbidden or control characters, such as "<<>>" or tab, become one "_"; leading and
    // trailing spaces and dots are trimmed, so "  Урок 5. " gives "Урок 5"; a stem left empty, as
    // in "...mp4", becomes "audio".
    EXPECT_EQ(safe_audio_name(QStringLiteral("j"), c.source), c.name) << c.source.toStdString();
  }
  EXPECT_EQ(safe_audio_name(QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("x.wav")),
            QStringLiteral("0123456789abcdef0123456789abcdef-x.mp3"));
}

TEST(MediaIntake, ALongStemIsCutSoTheNameStaysWithin200Bytes) {
  const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
  const struct {
    QString stem;
    QString kept;  // the start of the stem that stays
  } cases[] = {
      // 32 + 1 + 4 bytes around the stem leave 163: 81 letters of two bytes each.
      {QString(150, QChar(0x0416)), QString(81, QChar(0x0416))},
      {QString(300, QLatin1Char('a')), QString(163, QLatin1Char('a'))},
      // A cut that would end in a full stop or a space drops them, as any name here.
      {QString(162, QLatin1Char('a')) + QStringLiteral(". tail"), QString(162, QLatin1Char('a'))},
      {QString(160, QLatin1Char('a')) + QString::fromUtf8("😀😀"), QString(160, QLatin1Char('a'))},
  };
  for (const auto& c : cases) {
    const QString name = safe_audio_name(id, QStringLiteral("/records/") + c.stem + QStringLiteral(".mp4"));
    // The budget is 200 bytes less 32 for the id, 1 for "-" and 4 for ".mp3", leaving 163: 81
    // two-byte letters fit, 160 "a" plus a four-byte emoji would need 164 so the emoji goes whole,
    // and 163 bytes of "a…a." lose the final full stop, leaving 162.
    EXPECT_EQ(name, id + QLatin1Char('-') + c.kept + QStringLiteral(".mp3")) << c.stem.toStdString();
    EXPECT_LE(name.toUtf8().size(), 200);
  }
}
