#pragma once
// Writing a job's text result to the file the user chose: Markdown, plain text, SubRip or Word.
#include <QString>

namespace glasopis {

// The path to write for the name typed in the save dialog and the dialog's selected filter:
// the Word, SubRip and text filters force their extension; otherwise a name without an
// extension gets ".md".
QString normalize_export_path(const QString& path, const QString& selected_filter);

// Writes `text` in the format the path's extension names (".docx", ".txt", ".srt", anything
// else as Markdown), creating missing folders and replacing an existing file whole.
// Throws FileWriteError or DocxError.
void write_export_file(const QString& path, const QString& text);

// The Word document of `text`: one paragraph per document block.
void write_docx_file(const QString& path, const QString& text);

}  // namespace glasopis
