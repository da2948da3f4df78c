#pragma once
// Which files count as recordings, expanding picked files and folders into them, and the
// name of a job's extracted MP3 in the audio cache.
#include <QSet>
#include <QString>
#include <QStringList>

namespace glasopis {

// Lower case with the leading dot; no order of its own (sort it to show it).
extern const QSet<QString> SUPPORTED_MEDIA_EXTENSIONS;

// An existing regular file (links to one count) with a supported extension.
bool is_media_path(const QString& path);

// The media files named by `paths` or found at any depth below the folders among them:
// absolute, canonical (native separators), each once, sorted by lower-cased text by code point.
// Missing paths, other files and unreadable folders are dropped without a message. Names that
// are not valid UTF-8 cannot be opened through Qt: those that may be media or a folder go to
// `skipped` as Qt spells them (U+FFFD for the undecodable bytes), for the caller to report.
QStringList collect_media_paths(const QStringList& paths, QStringList* skipped = nullptr);
// What the window and the command line say about those names: a line of explanation, then one
// path a line.
QString skipped_names_text(const QStringList& skipped);

// The longest name, in UTF-8 bytes, the program gives a file it makes.
inline constexpr qsizetype kMaxFileNameBytes = 200;

// "<job id>-<sanitised stem>.mp3", a bare file name for the audio cache, at most
// kMaxFileNameBytes long: a longer stem is cut between characters.
QString safe_audio_name(const QString& job_id, const QString& source_path);

}  // namespace glasopis
