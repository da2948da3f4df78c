#pragma once
// Writing text files the way the program always does: UTF-8 without byte-order mark, the
// platform's line ending, and never half a file under the final name.
#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <vector>

#include "core/errors.h"

namespace glasopis {

class FileWriteError : public Error {
 public:
  using Error::Error;
};

// Writes all `size` bytes, going on after short writes: a full disk then ends in a failed write
// whose errorString() names the operating system's reason (a short write alone sets none).
bool write_fully(QFileDevice& file, const char* data, qint64 size);

// LF line breaks turned into the platform's line ending (CR LF on Windows), as UTF-8.
QByteArray to_platform_line_endings(const QString& text);

// Replaces `path` whole through a temporary file in the same folder; a failed write (a full disk
// too) leaves the old file as it was. A name held by anything but a regular file or a link to
// one (a device, a pipe, a folder) is refused. Throws FileWriteError naming the file and the
// operating system's reason.
void write_file_atomically(const QString& path, const QByteArray& content);

// An entry whose name is not valid UTF-8 (an old CP1251 archive, say). Qt cannot name such a
// file, and its own folder listings leave it out without a word.
struct UndecodableEntry {
  QString path;  // as Qt spells it: U+FFFD for the bytes it cannot read; names no file
  bool is_dir = false;
};
// The entries of `folder` whose names are not valid UTF-8; none where names are always text.
std::vector<UndecodableEntry> undecodable_entries(const QString& folder);

// Moves the file at `path` to the system trash (freedesktop.org trash, Recycle Bin, macOS Trash)
// and tells whether it got there; when not, the file stays where it was.
bool move_to_trash(const QString& path);

}  // namespace glasopis
