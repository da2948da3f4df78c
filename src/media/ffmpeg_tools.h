#pragma once
// Finding and running FFmpeg, and the one conversion the pipeline needs: any media file to a
// mono 16 kHz MP3 at 96 kbit/s.
#include <QString>
#include <QStringList>

#include "core/errors.h"
#include "core/process.h"

namespace glasopis {

// The FFmpeg to run: the one on PATH, else the one beside this program's executable in a
// packaged build. Looked up afresh on every call. Throws FfmpegError when there is none.
QString ffmpeg_executable();

// Runs FFmpeg with `arguments` and waits, without a time limit. A failed run throws
// FfmpegError with the trimmed tail of FFmpeg's own output; a child that cannot be started
// throws ProcessStartError.
void run_ffmpeg(ProcessRunner& runner, const QStringList& arguments);

// Writes the audio of `source_path` to `audio_path` (overwriting it), creating its folder. The
// result is checked: an MP3 that is missing, empty, unreadable, or smaller than the audio FFmpeg
// says it encoded needs (a full disk) is removed and FfmpegError names the fault with FFmpeg's own output.
// A file this run began is removed when FFmpeg fails; one it never reached stays.
void extract_audio_mp3(ProcessRunner& runner, const QString& source_path, const QString& audio_path);

// The lookup behind ffmpeg_executable, with the build kind and the executable's folder given.
QString _ffmpeg_executable(bool packaged, const QString& executable_dir);

}  // namespace glasopis
