#pragma once
// Finding and running FFmpeg, and the one conversion the pipeline needs: any media file to a
// mono 16 kHz MP3 at 96 kbit/s.
#include <QString>
#include <QStringList>
#include <optional>

#include "core/errors.h"
#include "core/process.h"

namespace glasopis {

// The FFmpeg to run: the one on PATH, else the one beside this program's executable in a
// packaged build. Looked up afresh on every call. Throws FfmpegError when there is none.
QString ffmpeg_executable();

// Runs FFmpeg with `arguments` and waits, without a time limit; gives the finished run (FFmpeg
// reports what it found on its standard error). A failed run throws FfmpegError with the trimmed
// tail of FFmpeg's own output; a child that cannot be started throws ProcessStartError.
// `working_dir`: FFmpeg's working folder, for arguments that name files relative to it.
ProcessResult run_ffmpeg(ProcessRunner& runner, const QStringList& arguments,
                         const std::optional<QString>& working_dir = std::nullopt);

// A path as FFmpeg must get it: relative paths made absolute, so that FFmpeg never reads one as
// an option ("-x.mp3") or a protocol ("pipe:1").
QString ffmpeg_file_argument(const QString& path);

// Writes the audio of `source_path` to `audio_path` (overwriting it), creating its folder. The
// result is checked: an MP3 that is missing, empty, unreadable, or smaller than the audio FFmpeg
// says it encoded needs (a full disk) is removed and FfmpegError names the fault with FFmpeg's own output.
// A file this run began is removed when FFmpeg fails; one it never reached stays.
void extract_audio_mp3(ProcessRunner& runner, const QString& source_path, const QString& audio_path);

// The length of the recording in `path` as FFmpeg reads it from the file's header, in seconds;
// nullopt when FFmpeg cannot read the file or names no length.
std::optional<double> media_duration_seconds(ProcessRunner& runner, const QString& path);

// The lookup behind ffmpeg_executable, with the build kind and the executable's folder given.
QString _ffmpeg_executable(bool packaged, const QString& executable_dir);

}  // namespace glasopis
