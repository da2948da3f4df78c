#include "core/text.h"

namespace glasopis {

bool is_unicode_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x1C && c <= 0x20) return true;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Code point at UTF-16 index `i` and the number of units it takes.
char32_t _code_point_at(const QString& text, qsizetype i, int* units) {
  const QChar c = text.at(i);
  if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
    *units = 2;
    return QChar::surrogateToUcs4(c, text.at(i + 1));
  }
  *units = 1;
  return c.unicode();
}

}  // namespace

qsizetype cp_length(const QString& text) {
  qsizetype count = 0;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    if (text.at(i).isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}

qsizetype cp_to_utf16_index(const QString& text, qsizetype cp_index) {
  if (cp_index <= 0) return 0;
  const qsizetype n = text.size();
  qsizetype i = 0;
  for (qsizetype seen = 0; i < n && seen < cp_index; ++seen) {
    if (text.at(i).isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) ++i;
    ++i;
  }
  return i;
}

QString cp_left(const QString& text, qsizetype count) {
  if (count <= 0) return QString();
  return text.left(cp_to_utf16_index(text, count));
}

QString utf8_left(const QString& text, qsizetype max_bytes) {
  qsizetype bytes = 0;
  qsizetype end = 0;
  while (end < text.size()) {
    const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
    const char32_t c = pair ? QChar::surrogateToUcs4(text.at(end), text.at(end + 1)) : text.at(end).unicode();
    const qsizetype size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (bytes + size > max_bytes) break;
    bytes += size;
    end += pair ? 2 : 1;
  }
  return text.left(end);
}

QString cp_right(const QString& text, qsizetype count) {
  if (count <= 0) return QString();
  const qsizetype total = cp_length(text);
  if (count >= total) return text;
  return text.mid(cp_to_utf16_index(text, total - count));
}

QString cp_mid(const QString& text, qsizetype start, qsizetype count) {
  const qsizetype from = cp_to_utf16_index(text, start < 0 ? 0 : start);
  if (count < 0) return text.mid(from);
  const QString tail = text.mid(from);
  return tail.left(cp_to_utf16_index(tail, count));
}

QString trim_unicode_left(const QString& text) {
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n) {
    int units = 1;
    const char32_t c = _code_point_at(text, i, &units);
    if (!is_unicode_space(c)) break;
    i += units;
  }
  return text.mid(i);
}

QString trim_unicode_right(const QString& text) {
  qsizetype end = text.size();
  // Every white-space character lies in the BMP, so a low surrogate is never white space.
  while (end > 0 && is_unicode_space(text.at(end - 1).unicode()) && !text.at(end - 1).isSurrogate()) {
    --end;
  }
  return text.left(end);
}

QString trim_unicode(const QString& text) { return trim_unicode_left(trim_unicode_right(text)); }

bool is_blank(const QString& text) { return trim_unicode_left(text).isEmpty(); }

}  // namespace glasopis
