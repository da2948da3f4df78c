#include "ui/rich_text.h"

#include <QStringList>
#include <algorithm>

#include "core/time_references.h"

namespace glasopis {

namespace {

const QString kTimeScheme = QStringLiteral("glasopis-time");

// `text` escaped, its time references made links.
QString _linked_text_html(const QString& text, const TimeLinks& links) {
  QString html;
  qsizetype done = 0;
  for (const TimeReference& ref : find_time_references(text, links.recording)) {
    html += text.mid(done, ref.start - done).toHtmlEscaped();
    const QString quote = links.quote ? links.quote(ref.seconds) : QString();
    html += QStringLiteral("<a href=\"") + time_link_url(ref.seconds).toString().toHtmlEscaped() + QLatin1Char('"') +
            (quote.isEmpty() ? QString() : QStringLiteral(" title=\"") + quote.toHtmlEscaped() + QLatin1Char('"')) +
            QLatin1Char('>') + text.mid(ref.start, ref.length).toHtmlEscaped() + QStringLiteral("</a>");
    done = ref.start + ref.length;
  }
  return html + text.mid(done).toHtmlEscaped();
}

QString _spans_html(const TextSpans& spans, const TimeLinks* links) {
  QString html;
  for (const TextSpan& span : spans) {
    switch (span.kind) {
      case TextSpan::Kind::hard_break:
        html += QStringLiteral("<br/>");
        continue;
      case TextSpan::Kind::soft_break:
        html += QLatin1Char(' ');
        continue;
      case TextSpan::Kind::text:
        break;
    }
    // A span that is code or a link of its own keeps its text as written.
    QString piece =
        links && !span.code && span.link.isEmpty() ? _linked_text_html(span.text, *links) : span.text.toHtmlEscaped();
    if (span.code) piece = QStringLiteral("<code>") + piece + QStringLiteral("</code>");
    if (span.italic) piece = QStringLiteral("<i>") + piece + QStringLiteral("</i>");
    if (!span.link.isEmpty()) {
      piece = QStringLiteral("<a href=\"") + span.link.toHtmlEscaped() + QStringLiteral("\">") + piece +
              QStringLiteral("</a>");
    }
    html += piece;
  }
  return html;
}

QString _lead(const DocumentBlock& block) {
  if (block.kind == QLatin1String("bullet")) return QStringLiteral("• ");
  if (block.kind == QLatin1String("numbered") || block.kind == QLatin1String("task")) {
    return block.marker.toHtmlEscaped() + QLatin1Char(' ');
  }
  return {};
}

bool _is_item(const DocumentBlock& block) {
  return block.kind == QLatin1String("bullet") || block.kind == QLatin1String("numbered") ||
         block.kind == QLatin1String("task");
}

}  // namespace

QUrl time_link_url(double seconds) {
  QUrl url;
  url.setScheme(kTimeScheme);
  url.setPath(QString::number(seconds, 'f', 3));
  return url;
}

std::optional<double> time_link_seconds(const QUrl& url) {
  if (url.scheme() != kTimeScheme) return std::nullopt;
  bool ok = false;
  const double seconds = url.path().toDouble(&ok);
  if (!ok || !(seconds >= 0)) return std::nullopt;
  return seconds;
}

QString blocks_html(const std::vector<DocumentBlock>& blocks, const TimeLinks* links) {
  QStringList parts;
  parts.reserve(static_cast<qsizetype>(blocks.size()));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const DocumentBlock& block = blocks[i];
    // Items and what continues them stand in by their depth, quotes by theirs.
    const int indent =
        24 * std::max(0, block.level - (_is_item(block) ? 1 : 0)) + 20 * block.quote + (_is_item(block) ? 8 : 0);
    const bool next_is_item = i + 1 < blocks.size() && _is_item(blocks[i + 1]);
    const QString style = QStringLiteral(" style=\"margin-left:%1px;%2\"")
                              .arg(indent)
                              .arg(_is_item(block) && next_is_item ? QStringLiteral(" margin-bottom:2px;") : QString());
    if (block.kind == QLatin1String("heading")) {
      const int level = std::clamp(block.level, 1, 3);
      parts << QStringLiteral("<h%1%2>%3</h%1>").arg(level).arg(style, _spans_html(block.spans, links));
    } else if (block.kind == QLatin1String("code")) {
      parts << QStringLiteral("<pre%1>%2</pre>").arg(style, block.text.toHtmlEscaped());
    } else if (block.kind == QLatin1String("rule")) {
      parts << QStringLiteral("<hr/>");
    } else if (block.kind == QLatin1String("table")) {
      QString table = QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\"%1>").arg(style);
      for (std::size_t row = 0; row < block.rows.size(); ++row) {
        table += QStringLiteral("<tr>");
        for (std::size_t column = 0; column < block.rows[row].size(); ++column) {
          const CellAlign align = column < block.align.size() ? block.align[column] : CellAlign::none;
          const QString alignment = align == CellAlign::center  ? QStringLiteral(" align=\"center\"")
                                    : align == CellAlign::right ? QStringLiteral(" align=\"right\"")
                                                                : QString();
          const QString cell = row == 0 ? QStringLiteral("th") : QStringLiteral("td");
          table += QStringLiteral("<%1%2>%3</%1>").arg(cell, alignment, _spans_html(block.rows[row][column], links));
        }
        table += QStringLiteral("</tr>");
      }
      parts << table + QStringLiteral("</table>");
    } else {
      parts << QStringLiteral("<p%1>%2%3</p>").arg(style, _lead(block), _spans_html(block.spans, links));
    }
  }
  return parts.join(QLatin1Char('\n'));
}

QString markdown_html(const QString& text, const TimeLinks* links) { return blocks_html(document_blocks(text), links); }

QString marked_lines_html(const QString& text) { return blocks_html(line_blocks(text, true)); }

}  // namespace glasopis
