#include "ui/rich_text.h"

#include <QStringList>
#include <algorithm>

namespace glasopis {

namespace {

QString _spans_html(const TextSpans& spans) {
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
    QString piece = span.text.toHtmlEscaped();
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

QString blocks_html(const std::vector<DocumentBlock>& blocks) {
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
      parts << QStringLiteral("<h%1%2>%3</h%1>").arg(level).arg(style, _spans_html(block.spans));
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
          table += QStringLiteral("<%1%2>%3</%1>").arg(cell, alignment, _spans_html(block.rows[row][column]));
        }
        table += QStringLiteral("</tr>");
      }
      parts << table + QStringLiteral("</table>");
    } else {
      parts << QStringLiteral("<p%1>%2%3</p>").arg(style, _lead(block), _spans_html(block.spans));
    }
  }
  return parts.join(QLatin1Char('\n'));
}

QString markdown_html(const QString& text) { return blocks_html(document_blocks(text)); }

QString marked_lines_html(const QString& text) { return blocks_html(line_blocks(text, true)); }

}  // namespace glasopis
