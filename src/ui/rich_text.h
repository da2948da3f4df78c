#pragma once
// Result texts as the job view shows them: Markdown read into document blocks (the reader the
// Word export uses) and written as simple HTML. Qt's own Markdown import lays a lecture's
// thousands of list items out as one text list and takes minutes over it; paragraphs with a
// bullet and an indent look the same and take milliseconds.
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

#include "export/presentation.h"

namespace glasopis {

// How the AI texts' time references ("[12:34]") become links into the recording: the
// recording's length (nothing is a link without it) and the sentence said at a time, shown as the
// link's tooltip so that a reader can check the claim at once.
struct TimeLinks {
  double recording = 0.0;
  std::function<QString(double seconds)> quote;
};
// The address of a time link, and the time an address stands for (nothing for another link).
QUrl time_link_url(double seconds);
std::optional<double> time_link_seconds(const QUrl& url);

// HTML for `blocks`: headings, paragraphs, list items as indented paragraphs led by their
// bullet, number or task box, code, rules, block quotes and tables, with emphasis, code and links
// inside them. With `links`, the time references in plain text (not in code, not in a link of
// the text's own) become time links.
QString blocks_html(const std::vector<DocumentBlock>& blocks, const TimeLinks* links = nullptr);
// The same for Markdown `text`.
QString markdown_html(const QString& text, const TimeLinks* links = nullptr);
// A text shown line for line ("# X" a heading, "- X" a bullet), as the timestamps are.
QString marked_lines_html(const QString& text);

}  // namespace glasopis
