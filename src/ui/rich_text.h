#pragma once
// Result texts as the job view shows them: Markdown read into document blocks (the reader the
// Word export uses) and written as simple HTML. Qt's own Markdown import lays a lecture's
// thousands of list items out as one text list and takes minutes over it; paragraphs with a
// bullet and an indent look the same and take milliseconds.
#include <QString>
#include <vector>

#include "export/presentation.h"

namespace glasopis {

// HTML for `blocks`: headings, paragraphs, list items as indented paragraphs led by their
// bullet, number or task box, code, rules, block quotes and tables, with emphasis, code and links
// inside them.
QString blocks_html(const std::vector<DocumentBlock>& blocks);
// The same for Markdown `text`.
QString markdown_html(const QString& text);
// A text shown line for line ("# X" a heading, "- X" a bullet), as the timestamps are.
QString marked_lines_html(const QString& text);

}  // namespace glasopis
