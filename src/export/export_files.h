#pragma once
// Writing a job's text result to the file the user chose: Markdown, plain text, SubRip, WebVTT
// or Word.
#include <QString>
#include <vector>

#include "export/presentation.h"

namespace glasopis {

// How a result's text is read for the text and Word formats.
enum class TextLayout {
  markdown,      // AI answers and transcripts
  lines,         // subtitles: every line as it is
  marked_lines,  // timestamps: line for line, "# " and "- " lines shown as heading and bullet
};

// The path to write for the name typed in the save dialog and the dialog's selected filter:
// the Word, SubRip, WebVTT, JSON and text filters force their extension; otherwise a name
// without an extension gets ".md".
QString normalize_export_path(const QString& path, const QString& selected_filter);

// The path's extension in lower case with its dot (".docx"), or empty.
QString export_suffix(const QString& path);

// Creates the folder that is to hold `path`. Throws FileWriteError.
void make_export_folder(const QString& path);

// Writes `text` in the format the path's extension names (".docx", ".txt", ".srt", ".vtt"
// for SubRip text turned into WebVTT, anything else as it is), creating missing folders and
// replacing an existing file whole. Throws FileWriteError or DocxError.
void write_export_file(const QString& path, const QString& text, TextLayout layout = TextLayout::markdown);

// The Word document of Markdown `text`, and of blocks however they were made.
void write_docx_file(const QString& path, const QString& text);
void write_docx_blocks(const QString& path, const std::vector<DocumentBlock>& blocks);

// The cues of SubRip `srt` as a WebVTT file: the "WEBVTT" header, "." before the milliseconds,
// and "&", "<" and ">" of the cue text escaped.
QString subrip_to_webvtt(const QString& srt);

}  // namespace glasopis
