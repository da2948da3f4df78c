#pragma once
// A temporary folder for one test, removed afterwards.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <optional>

namespace glasopis::testing {

class TempDir {
 public:
  TempDir() : dir_(QDir::tempPath() + QStringLiteral("/glasopis-test-XXXXXX")) {}
  QString path() const { return dir_.path(); }
  QString file(const QString& name) const { return QDir(dir_.path()).filePath(name); }

 private:
  QTemporaryDir dir_;
};

// Writes raw bytes to a file, creating its folder.
inline void write_bytes(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(bytes);
}

inline QByteArray read_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// Sets an environment variable for the life of the object, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<QByteArray>& value) : name_(name) {
    had_ = qEnvironmentVariableIsSet(name);
    old_ = qgetenv(name);
    if (value)
      qputenv(name, *value);
    else
      qunsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      qputenv(name_, old_);
    else
      qunsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  QByteArray old_;
};

// Points HOME and XDG_DATA_HOME at a home of the test's own inside `dir`, for the life of the
// object, so that QFile::moveToTrash puts files in a trash the test can look into. The home
// folder must exist: Qt compares the volume of a file with that of the home, and a home it
// cannot find sends the file to a trash at the top of the volume instead.
class PrivateTrash {
 public:
  explicit PrivateTrash(const TempDir& dir)
      : home_path_(dir.file(QStringLiteral("home"))),
        made_(QDir().mkpath(home_path_)),
        home_("HOME", home_path_.toUtf8()),
        data_home_("XDG_DATA_HOME", data_home().toUtf8()) {}
  QString home() const { return home_path_; }
  QString data_home() const { return home_path_ + QStringLiteral("/.local/share"); }
  // Where a trashed file named `name` lands.
  QString trashed(const QString& name) const { return data_home() + QStringLiteral("/Trash/files/") + name; }

 private:
  QString home_path_;
  bool made_;
  ScopedEnv home_;
  ScopedEnv data_home_;
};

}  // namespace glasopis::testing
