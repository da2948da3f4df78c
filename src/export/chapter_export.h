#pragma once
// The chapters of a job leaving the program: a WebVTT chapter file, and a copy of the original
// recording with the chapters embedded, made by FFmpeg with its streams copied as they are.
#include <QString>

#include "store/storage.h"

namespace glasopis {

class ProcessRunner;

// The chapters as WebVTT (`path` is written whole or not at all). Throws FileWriteError when the
// file cannot be written.
void export_chapters_webvtt(const LocalJob& job, const QString& path);

// Extensions of the copies of the recording with chapters.
bool is_recording_with_chapters_path(const QString& path);

// "Экспорт записи с главами": a new file at `path` (".mkv" or ".mp4") holding every stream of the
// job's original file copied, never re-encoded, with the job's chapters. FFmpeg reads the chapters
// from a metadata file of its own (FFMETADATA, titles escaped), both paths passed as arguments of
// their own; it writes into a temporary file beside `path`, which takes its place only when FFmpeg
// succeeded, so a failure leaves no half file and an earlier file at `path` as it was. The original
// is never written: a `path` that names it is refused.
// Throws Error (no chapters, no original, the original as target), FfmpegError, ProcessStartError.
void export_recording_with_chapters(ProcessRunner& runner, const LocalJob& job, const QString& path);

}  // namespace glasopis
