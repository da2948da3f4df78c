#pragma once
// Text measures shared by every layer: lengths, cuts and slices count Unicode code points
// (not UTF-16 units), and trimming removes the Unicode white-space set.
#include <QString>
#include <string>

namespace glasopis {

// TAB, LF, VT, FF, CR, U+001C..U+001F, SPACE, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c);

// Number of code points in `text`.
qsizetype cp_length(const QString& text);
// The first `count` code points (all of them when the text is shorter).
QString cp_left(const QString& text, qsizetype count);
// The last `count` code points.
QString cp_right(const QString& text, qsizetype count);
// `count` code points from code point `start` (to the end when `count` is negative).
QString cp_mid(const QString& text, qsizetype start, qsizetype count = -1);
// The longest start of `text` whose UTF-8 takes at most `max_bytes` bytes, cut between code
// points (file systems limit names in bytes).
QString utf8_left(const QString& text, qsizetype max_bytes);
// UTF-16 index of code point number `cp_index` (text length when past the end).
qsizetype cp_to_utf16_index(const QString& text, qsizetype cp_index);

// Removes Unicode white space at both ends.
QString trim_unicode(const QString& text);
QString trim_unicode_left(const QString& text);
QString trim_unicode_right(const QString& text);
bool is_blank(const QString& text);

// UTF-8 at the edges of the program (libcurl, SQLite, JSON).
inline std::string to_utf8(const QString& text) { return text.toUtf8().toStdString(); }
inline QString from_utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace glasopis
