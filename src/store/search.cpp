#include "store/search.h"

#include <libstemmer.h>
#include <sqlite3.h>

#include <QChar>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/text.h"
#include "core/transcript_outputs.h"

namespace glasopis {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;
using json = nlohmann::ordered_json;

namespace {

// ---- words ----

enum class _Script { Other, Cyrillic, Latin };

// Occurrences closer than this many words to the first one of a hit belong to that hit.
constexpr int kHitWords = 12;
// Words of a snippet before the first matched word and after the last one.
constexpr int kSnippetWordsBefore = 6;
constexpr int kSnippetWordsAfter = 8;
// Longer "words" (encoded data, long links) are indexed as they are, not stemmed.
constexpr std::size_t kMaxStemmedBytes = 120;
// Distinct words a stemmer remembers before it starts over.
constexpr std::size_t kStemCacheSize = 200000;

constexpr const char* kTokenizerName = "glasopis_stem";
// The tokenizer's setting in the index's definition. Its version changes whenever the tokenizer
// gives other tokens for the same text; an index made with another one is built again.
constexpr const char* kTokenizerSetting = "glasopis_stem 2";
// Put before the folded form of a word, which is indexed beside its stem for prefix queries. No
// word holds it, so a word's form and a stem never meet.
constexpr std::string_view kFoldedMark = "#";
constexpr const char* kNameHitsFunctionName = "glasopis_name_hits";
constexpr const char* kHitsFunctionName = "glasopis_hits";
constexpr const char* kRankFunctionName = "glasopis_rank";

bool _is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (QChar::isLetterOrNumber(c)) return true;
  const QChar::Category category = QChar::category(c);
  return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining;
}

char32_t _fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  c = QChar::toLower(c);
  return c == U'ё' ? U'е' : c;
}

// Accents are not part of a word for search: a stress mark ("ле́кция") or a Latin diacritic
// ("café") would otherwise make a word nobody types. Combining diacritical marks are dropped,
// but a breve composes "й" and "ў", which are letters of their own.
bool _is_accent_mark(char32_t c) { return c >= 0x0300 && c <= 0x036F; }

// A letter that carries accents as its canonical decomposition, without them ("é" → "e",
// "ѐ" → "е"); "й" and "ў" stay whole, other letters as they are.
char32_t _without_accents(char32_t c) {
  if (c < 0xC0) return c;
  switch (c) {
    case U'й': case U'Й': case U'ў': case U'Ў':
      return c;
    default:
      break;
  }
  for (int depth = 0; depth < 4 && QChar::decompositionTag(c) == QChar::Canonical; ++depth) {
    const QList<uint> parts = QString(QChar::decomposition(c)).toUcs4();
    if (parts.size() < 2 || !std::all_of(parts.begin() + 1, parts.end(), [](uint p) { return _is_accent_mark(p); })) break;
    c = parts.first();
  }
  return c;
}

std::size_t _utf8_width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

_Script _script_of(char32_t folded) {
  if (folded >= 0x0400 && folded <= 0x052F) return _Script::Cyrillic;
  if (folded < 0x0250 && QChar::isLetter(folded)) return _Script::Latin;
  return _Script::Other;
}

void _append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads code points from UTF-8 bytes; positions are byte offsets. A broken sequence reads as
// one U+FFFD per byte, which is not a word character.
class _Utf8Reader {
 public:
  _Utf8Reader(const char* text, qsizetype size) : text_(reinterpret_cast<const unsigned char*>(text)), size_(size) {}

  bool next(char32_t& c, qsizetype& at, qsizetype& after) {
    if (pos_ >= size_) return false;
    at = pos_;
    const unsigned char lead = text_[pos_];
    int extra = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      value = lead & 0x07;
    } else {
      extra = -1;
    }
    bool valid = extra >= 0 && pos_ + extra < size_;
    for (int i = 1; valid && i <= extra; ++i) {
      const unsigned char byte = text_[pos_ + i];
      if ((byte & 0xC0) != 0x80) valid = false;
      else value = (value << 6) | (byte & 0x3F);
    }
    if (!valid) {
      c = 0xFFFD;
      pos_ += 1;
    } else {
      c = value;
      pos_ += 1 + extra;
    }
    after = pos_;
    return true;
  }

 private:
  const unsigned char* text_;
  qsizetype size_;
  qsizetype pos_ = 0;
};

// Reads code points from a QString; positions are UTF-16 indexes.
class _Utf16Reader {
 public:
  explicit _Utf16Reader(QStringView text) : text_(text) {}

  bool next(char32_t& c, qsizetype& at, qsizetype& after) {
    if (pos_ >= text_.size()) return false;
    at = pos_;
    const QChar unit = text_[pos_++];
    c = unit.unicode();
    if (unit.isHighSurrogate() && pos_ < text_.size() && text_[pos_].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(unit, text_[pos_++]);
    }
    after = pos_;
    return true;
  }

 private:
  QStringView text_;
  qsizetype pos_ = 0;
};

// Calls sink(folded, script, start, end) for each word the reader gives: a run of letters,
// digits and combining marks, lower-cased, "ё" read as "е", in UTF-8. The first letter with a
// script decides the stemmer. Stops when the sink returns false, and gives false then.
template <typename Reader, typename Sink>
bool _for_each_word(Reader& reader, Sink&& sink) {
  qsizetype word_start = -1;
  bool in_word = false;
  std::string folded;
  _Script script = _Script::Other;
  qsizetype end = 0;
  char32_t c = 0;
  qsizetype at = 0;
  qsizetype after = 0;
  char32_t last = 0;  // the last code point put into `folded`
  while (reader.next(c, at, after)) {
    if (_is_word_char(c)) {
      if (!in_word) {
        in_word = true;
        word_start = at;
        folded.clear();
        script = _Script::Other;
        last = 0;
      }
      end = after;
      if (_is_accent_mark(c)) {
        const char32_t composed = c != 0x0306 ? 0 : last == U'и' ? U'й' : last == U'у' ? U'ў' : 0;
        if (composed) {
          folded.resize(folded.size() - _utf8_width(last));
          _append_utf8(folded, composed);
          last = composed;
        }
        continue;
      }
      const char32_t f = _fold(_without_accents(c));
      if (script == _Script::Other) script = _script_of(f);
      _append_utf8(folded, f);
      last = f;
    } else if (in_word) {
      in_word = false;
      // A run of accents alone is no word.
      if (!folded.empty() && !sink(folded, script, word_start, end)) return false;
    }
  }
  if (in_word && !folded.empty()) return sink(folded, script, word_start, end);
  return true;
}

// The Snowball stemmers for Russian and English, with the stems of words already seen. A
// Snowball stemmer keeps state between calls: one instance serves one thread.
class _Stemmer {
 public:
  _Stemmer() : russian_(sb_stemmer_new("russian", "UTF_8")), english_(sb_stemmer_new("english", "UTF_8")) {}
  ~_Stemmer() {
    if (russian_) sb_stemmer_delete(russian_);
    if (english_) sb_stemmer_delete(english_);
  }
  _Stemmer(const _Stemmer&) = delete;
  _Stemmer& operator=(const _Stemmer&) = delete;

  // The stem of a folded word; valid until the next call.
  std::string_view stem(const std::string& folded, _Script script) {
    sb_stemmer* stemmer = script == _Script::Cyrillic ? russian_ : script == _Script::Latin ? english_ : nullptr;
    if (!stemmer || folded.size() > kMaxStemmedBytes) return folded;
    if (const auto found = cache_.find(folded); found != cache_.end()) return found->second;
    const sb_symbol* out =
        sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(folded.data()), static_cast<int>(folded.size()));
    const int length = out ? sb_stemmer_length(stemmer) : 0;
    std::string result = length > 0 ? std::string(reinterpret_cast<const char*>(out), length) : folded;
    if (cache_.size() >= kStemCacheSize) cache_.clear();
    return cache_.emplace(folded, std::move(result)).first->second;
  }

 private:
  sb_stemmer* russian_;
  sb_stemmer* english_;
  std::unordered_map<std::string, std::string> cache_;
};

_Stemmer& _thread_stemmer() {
  thread_local _Stemmer stemmer;
  return stemmer;
}

// A word of a QString: where it stands, its stem, and its folded form, which a prefix matches.
struct _Token {
  qsizetype start = 0;
  qsizetype end = 0;
  std::string stem;
  std::string folded;
};

std::vector<_Token> _tokens(QStringView text) {
  _Stemmer& stemmer = _thread_stemmer();
  std::vector<_Token> tokens;
  _Utf16Reader reader(text);
  _for_each_word(reader, [&](const std::string& folded, _Script script, qsizetype start, qsizetype end) {
    tokens.push_back({start, end, std::string(stemmer.stem(folded, script)), folded});
    return true;
  });
  return tokens;
}

// Positions (sorted) → the indexes at which a hit begins.
std::vector<std::size_t> _hit_starts(const std::vector<int>& positions) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (starts.empty() || positions[i] >= positions[starts.back()] + kHitWords) starts.push_back(i);
  }
  return starts;
}

// ---- matching outside SQLite ----

struct _PhraseTerms {
  std::vector<std::string> stems;
  bool prefix = false;
};

std::vector<_PhraseTerms> _terms(const SearchQuery& query) {
  std::vector<_PhraseTerms> terms;
  for (const SearchPhrase& phrase : query.phrases) {
    _PhraseTerms phrase_terms{{}, phrase.prefix};
    const std::vector<_Token> tokens = _tokens(phrase.words.join(QLatin1Char(' ')));
    for (const _Token& token : tokens) phrase_terms.stems.push_back(token.stem);
    // A prefix matches the letters the user typed, not the stem made of them ("студенто*" must
    // not find "студенты").
    if (phrase.prefix && !tokens.empty()) phrase_terms.stems.back() = tokens.back().folded;
    if (!phrase_terms.stems.empty()) terms.push_back(std::move(phrase_terms));
  }
  return terms;
}

// One occurrence of a phrase: its first and last word, and which phrase of the query it is.
struct _Occurrence {
  int first = 0;
  int last = 0;
  std::size_t phrase = 0;
};

std::vector<_Occurrence> _occurrences(const std::vector<_Token>& tokens, const std::vector<_PhraseTerms>& terms) {
  std::vector<_Occurrence> found;
  const int count = static_cast<int>(tokens.size());
  for (int i = 0; i < count; ++i) {
    for (std::size_t p = 0; p < terms.size(); ++p) {
      const _PhraseTerms& phrase = terms[p];
      const int length = static_cast<int>(phrase.stems.size());
      if (i + length > count) continue;
      bool match = true;
      for (int k = 0; match && k < length; ++k) {
        const std::string& term = phrase.stems[k];
        const bool as_prefix = phrase.prefix && k == length - 1;
        match = as_prefix ? tokens[i + k].folded.starts_with(term) : tokens[i + k].stem == term;
      }
      if (match) found.push_back({i, i + length - 1, p});
    }
  }
  return found;
}

// Occurrences grouped into hits by the rule the index counts with.
std::vector<std::vector<_Occurrence>> _hits(const std::vector<_Occurrence>& occurrences) {
  std::vector<int> positions;
  positions.reserve(occurrences.size());
  for (const _Occurrence& o : occurrences) positions.push_back(o.first);
  const std::vector<std::size_t> starts = _hit_starts(positions);
  std::vector<std::vector<_Occurrence>> hits;
  for (std::size_t h = 0; h < starts.size(); ++h) {
    const std::size_t end = h + 1 < starts.size() ? starts[h + 1] : occurrences.size();
    hits.emplace_back(occurrences.begin() + static_cast<std::ptrdiff_t>(starts[h]),
                      occurrences.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return hits;
}

HitSpan _span(const std::vector<_Token>& tokens, const _Occurrence& o) {
  return {tokens[o.first].start, tokens[o.last].end - tokens[o.first].start};
}

// `text` with every run of white space made one space; `spans` moved along.
QString _collapse_spaces(QStringView text, std::vector<HitSpan>& spans) {
  QString out;
  out.reserve(text.size());
  std::vector<qsizetype> moved(static_cast<std::size_t>(text.size()) + 1);
  bool in_space = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    moved[i] = out.size();
    const QChar c = text[i];
    if (is_unicode_space(c.unicode())) {
      if (!in_space) out += QLatin1Char(' ');
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  moved[text.size()] = out.size();
  for (HitSpan& span : spans) {
    const qsizetype start = moved[span.start];
    span.length = moved[span.start + span.length] - start;
    span.start = start;
  }
  return out;
}

// The words around a hit: a few before it, though not before the start of its line, and a few
// after it, though not past the end of its paragraph; "…" where a line goes on.
std::pair<QString, std::vector<HitSpan>> _snippet(const QString& text, const std::vector<_Token>& tokens,
                                                   const std::vector<_Occurrence>& hit) {
  static const QRegularExpression blank_line(QStringLiteral("\\n[ \\t\\r]*\\n"));
  const int count = static_cast<int>(tokens.size());
  int last = hit.front().last;
  for (const _Occurrence& o : hit) last = std::max(last, o.last);
  const int from = std::max(0, hit.front().first - kSnippetWordsBefore);
  const int to = std::min(count - 1, last + kSnippetWordsAfter);
  const qsizetype first_start = tokens[hit.front().first].start;
  const qsizetype line_start = first_start > 0 ? text.lastIndexOf(QLatin1Char('\n'), first_start - 1) + 1 : 0;
  const qsizetype begin = std::max(tokens[from].start, line_start);
  // The punctuation right after the last word stays with it.
  qsizetype end = to + 1 < count ? tokens[to + 1].start : text.size();
  const qsizetype paragraph_end = text.indexOf(blank_line, tokens[last].end);
  if (paragraph_end >= 0) end = std::min(end, paragraph_end);
  while (end > tokens[last].end && is_unicode_space(text[end - 1].unicode())) --end;

  std::vector<HitSpan> spans;
  for (const _Occurrence& o : hit) {
    HitSpan span = _span(tokens, o);
    span.start -= begin;
    spans.push_back(span);
  }
  QString snippet = _collapse_spaces(QStringView(text).mid(begin, end - begin), spans);
  if (begin > 0 && text[begin - 1] != QLatin1Char('\n')) {
    snippet.prepend(QChar(0x2026));
    for (HitSpan& span : spans) span.start += 1;
  }
  const qsizetype rest = end < text.size() ? text.indexOf(QLatin1Char('\n'), end) : end;
  if (QStringView(text).mid(end, (rest < 0 ? text.size() : rest) - end).trimmed().size() > 0) snippet += QChar(0x2026);
  return {snippet, spans};
}

// ---- times ----

// "12:34", "1:02:03", "00:01:02,500" (SubRip), "[01:23]".
const QRegularExpression& _clock_pattern() {
  static const QRegularExpression pattern(
      QStringLiteral(R"((?<![\d:])(?:(\d+):)?(\d{1,2}):(\d{2})(?:[,.](\d{1,3}))?(?![\d:]))"));
  return pattern;
}

// A time written in a text, and where the words it is the time of begin: after the time on its
// line, or on the next line for a SubRip timing line.
struct _LineTime {
  double seconds = 0;
  qsizetype words_from = 0;
};

// The time written on the line that holds `position`, or on the nearest line above it.
std::optional<_LineTime> _line_time(const QString& text, qsizetype position) {
  qsizetype line_end = text.indexOf(QLatin1Char('\n'), position);
  if (line_end < 0) line_end = text.size();
  while (true) {
    const qsizetype line_start = line_end > 0 ? text.lastIndexOf(QLatin1Char('\n'), line_end - 1) + 1 : 0;
    const QStringView line = QStringView(text).mid(line_start, line_end - line_start);
    const QRegularExpressionMatch match = _clock_pattern().match(line);
    if (match.hasMatch()) {
      const double hours = match.capturedView(1).toDouble();
      const double minutes = match.capturedView(2).toDouble();
      const double seconds = match.capturedView(3).toDouble();
      const QStringView fraction = match.capturedView(4);
      const double part = fraction.isEmpty() ? 0.0 : fraction.toDouble() / std::pow(10.0, fraction.size());
      const qsizetype words_from =
          line.contains(QLatin1String("-->")) ? line_end : line_start + match.capturedEnd(0);
      return _LineTime{hours * 3600 + minutes * 60 + seconds + part, words_from};
    }
    if (line_start == 0) return std::nullopt;
    line_end = line_start - 1;
  }
}

// The words of a job's word records in order: each one's stem, the record it came from and that
// record's start; `reached[i]` is the latest start among words 0..i, so a search for the first
// word at a time stays right when a few records are out of order.
struct _RecordWords {
  std::vector<std::string> stems;
  std::vector<int> owners;
  std::vector<double> reached;
  std::vector<double> starts;  // by record
};

_RecordWords _record_words(const json& records) {
  _RecordWords words;
  if (!records.is_array()) return words;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const json& record = records[r];
    double start = 0;
    if (record.is_object()) {
      if (const auto found = record.find("start"); found != record.end()) start = _safe_float(*found);
    }
    words.starts.push_back(start);
    if (!record.is_object()) continue;
    const auto word = record.find("word");
    if (word == record.end() || !word->is_string()) continue;
    for (const _Token& token : _tokens(from_utf8(word->get<std::string>()))) {
      words.stems.push_back(token.stem);
      words.owners.push_back(static_cast<int>(r));
      words.reached.push_back(words.reached.empty() ? start : std::max(words.reached.back(), start));
    }
  }
  return words;
}

// For the text's words [from, to), the record word each was heard as (an index into `words`, -1
// when none), from record word `first` on: the two are walked alongside, skipping a few on
// either side where they differ (numbers written as digits, words an engine merged or split, a
// speaker's name before the words).
std::vector<int> _align(const std::vector<_Token>& text, std::size_t from, std::size_t to, const _RecordWords& words,
                        std::size_t first, std::size_t last) {
  constexpr std::size_t kLookAhead = 6;
  std::vector<int> found(to - from, -1);
  const std::size_t m = std::min(last, words.stems.size());
  std::size_t i = from;
  std::size_t j = first;
  while (i < to && j < m) {
    if (text[i].stem == words.stems[j]) {
      found[i++ - from] = static_cast<int>(j++);
      continue;
    }
    bool moved = false;
    for (std::size_t k = j + 1; !moved && k < m && k <= j + kLookAhead; ++k) {
      if (text[i].stem == words.stems[k]) {
        j = k;
        moved = true;
      }
    }
    for (std::size_t k = i + 1; !moved && k < to && k <= i + kLookAhead; ++k) {
      if (text[k].stem == words.stems[j]) {
        while (i < k) found[i++ - from] = static_cast<int>(j);
        moved = true;
      }
    }
    if (!moved) found[i++ - from] = static_cast<int>(j++);
  }
  return found;
}

// For each word of the transcript, the word record it was heard in (-1 when none).
std::vector<int> _records_of_words(const std::vector<_Token>& transcript, const _RecordWords& words) {
  std::vector<int> owner_of(transcript.size(), words.owners.empty() ? -1 : words.owners.back());
  const std::vector<int> found = _align(transcript, 0, transcript.size(), words, 0, words.stems.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] >= 0) owner_of[i] = words.owners[static_cast<std::size_t>(found[i])];
  }
  return owner_of;
}

// The time of word `index` of a text that writes times on its lines (timestamps, speakers,
// subtitles). The line's time is cut to whole seconds or milliseconds and is the time of the
// line's first word, not of the hit: the record words from that time on are walked alongside the
// line's words up to the hit, and the hit takes its record's start. The line's own time when no
// record says the same word.
std::optional<double> _line_hit_time(const QString& text, const std::vector<_Token>& tokens, std::size_t index,
                                     const _RecordWords& words) {
  const std::optional<_LineTime> line = _line_time(text, tokens[index].start);
  if (!line) return std::nullopt;
  // The first word after the time; a hit before it (a speaker's name in a heading) is the
  // line's own time.
  const auto first = std::partition_point(tokens.begin(), tokens.end(),
                                          [&](const _Token& token) { return token.start < line->words_from; });
  const auto from = static_cast<std::size_t>(first - tokens.begin());
  if (from > index || words.stems.empty()) return line->seconds;
  // Whole seconds are cut from the start, milliseconds rounded to the nearest.
  const auto reached = std::partition_point(words.reached.begin(), words.reached.end(),
                                            [&](double start) { return start < line->seconds - 0.0005; });
  const auto record_from = static_cast<std::size_t>(reached - words.reached.begin());
  // Room for the words a line leaves out (a stutter, a cut) without walking the whole list.
  const std::size_t record_to = record_from + (index - from) * 2 + 16;
  const std::vector<int> found = _align(tokens, from, index + 1, words, record_from, record_to);
  const int word = found.back();
  if (word < 0 || words.stems[static_cast<std::size_t>(word)] != tokens[index].stem) return line->seconds;
  return words.starts[static_cast<std::size_t>(words.owners[static_cast<std::size_t>(word)])];
}

// ---- fields ----

// The indexed fields: the file name, then every output kind in table order, each with its bm25
// weight: a word in the file name or in what was said tells more about the job than the same
// word in a text written from it.
struct _Field {
  const char* name;
  double weight;
  const OutputKind* kind;  // null for the file name
  bool has_line_times() const { return kind && kind->has_line_times(); }
  const QString& text(const LocalJob& job) const { return kind ? job.text(kind->key_text()) : job.original_filename; }
};
const std::vector<_Field>& _fields() {
  static const std::vector<_Field> fields = [] {
    std::vector<_Field> all{{"original_filename", 10.0, nullptr}};
    for (const OutputKind& kind : output_kinds()) all.push_back({kind.key, kind.search_weight, &kind});
    return all;
  }();
  return fields;
}

// ---- the index inside SQLite ----

using _TokenCallback = int (*)(void*, int, const char*, int, int, int);

int _tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
  try {
    *out = reinterpret_cast<Fts5Tokenizer*>(new _Stemmer());
    return SQLITE_OK;
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

void _tokenizer_delete(Fts5Tokenizer* tokenizer) { delete reinterpret_cast<_Stemmer*>(tokenizer); }

// A document's word is indexed as its stem, which words match, and at the same position as its
// folded form behind kFoldedMark, which prefixes match. A query's word is its stem, or the
// marked folded form when a prefix is asked for.
int _tokenizer_tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int size,
                        _TokenCallback token) {
  auto& stemmer = *reinterpret_cast<_Stemmer*>(tokenizer);
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  const bool prefix = (flags & FTS5_TOKENIZE_PREFIX) != 0;
  int rc = SQLITE_OK;
  std::string marked;
  try {
    _Utf8Reader reader(text, size);
    _for_each_word(reader, [&](const std::string& folded, _Script script, qsizetype start, qsizetype end) {
      const auto give = [&](int token_flags, std::string_view term) {
        if (rc == SQLITE_OK) {
          rc = token(context, token_flags, term.data(), static_cast<int>(term.size()), static_cast<int>(start),
                     static_cast<int>(end));
        }
      };
      marked.assign(kFoldedMark);
      marked += folded;
      if (query && prefix) {
        give(0, marked);
      } else {
        give(0, stemmer.stem(folded, script));
        if (!query) give(FTS5_TOKEN_COLOCATED, marked);
      }
      return rc == SQLITE_OK;
    });
  } catch (...) {
    return SQLITE_NOMEM;
  }
  return rc;
}

// glasopis_hits(table): the number of hits in the current row, counted by _hit_starts over the
// positions of every phrase occurrence in each column.
void _hits_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  try {
    int count = 0;
    int rc = api->xInstCount(fts, &count);
    std::vector<std::vector<int>> positions(static_cast<std::size_t>(api->xColumnCount(fts)));
    for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
      int phrase = 0;
      int column = 0;
      int offset = 0;
      rc = api->xInst(fts, i, &phrase, &column, &offset);
      if (rc == SQLITE_OK && column >= 0 && column < static_cast<int>(positions.size())) {
        positions[column].push_back(offset);
      }
    }
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    qint64 hits = 0;
    for (std::vector<int>& column : positions) {
      std::sort(column.begin(), column.end());
      hits += static_cast<qint64>(_hit_starts(column).size());
    }
    sqlite3_result_int64(result, hits);
  } catch (...) {
    sqlite3_result_error_nomem(result);
  }
}

// glasopis_name_hits(table): how many phrases of the query occur in the file name (the first
// column) of the current row. Naming the word in its file name says more about a job than any
// number of mentions in its texts, so the search orders by this before the rank.
void _name_hits_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int,
                         sqlite3_value**) {
  int named = 0;
  for (int phrase = 0; phrase < api->xPhraseCount(fts); ++phrase) {
    Fts5PhraseIter iterator{};
    int column = -1;
    int offset = 0;
    const int rc = api->xPhraseFirst(fts, phrase, &iterator, &column, &offset);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    // Occurrences come column by column, so the file name's come first.
    if (column == 0) ++named;
  }
  sqlite3_result_int(result, named);
}

// The weighted number of occurrences of one phrase in the current row, read straight from the
// phrase's position list: FTS5 stores it as varints, the value 1 introducing a column number
// and every other value one position. Counting varint ends is several times faster than asking
// for each occurrence through the API, which is what bm25() does.
double _weighted_count(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase, const std::vector<double>& weights) {
  Fts5PhraseIter iterator{};
  int column = 0;
  int offset = 0;
  if (api->xPhraseFirst(fts, phrase, &iterator, &column, &offset) != SQLITE_OK || column < 0) return 0;
  const auto weight = [&weights](int c) {
    return c >= 0 && c < static_cast<int>(weights.size()) ? weights[static_cast<std::size_t>(c)] : 1.0;
  };
  double total = 0;
  int count = 1;  // the occurrence xPhraseFirst read
  const unsigned char* p = iterator.a;
  const unsigned char* end = iterator.b;
  while (p < end) {
    if (*p == 0x01) {
      total += weight(column) * count;
      count = 0;
      column = 0;
      for (++p; p < end; ++p) {
        column = (column << 7) | (*p & 0x7F);
        if ((*p & 0x80) == 0) break;
      }
      ++p;
      continue;
    }
    while (p < end && (*p & 0x80) != 0) ++p;
    ++p;
    ++count;
  }
  return total + weight(column) * count;
}

struct _RankData {
  std::vector<double> idf;
  double average_length = 1;
};

int _count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
  ++*static_cast<qint64*>(rows);
  return SQLITE_OK;
}

// glasopis_rank(table, weight…): FTS5's bm25() with the same weights, constants and inverse
// document frequencies, counting occurrences through _weighted_count.
void _rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc,
                    sqlite3_value** argv) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  try {
    auto* data = static_cast<_RankData*>(api->xGetAuxdata(fts, 0));
    if (!data) {
      auto made = std::make_unique<_RankData>();
      sqlite3_int64 rows = 0;
      sqlite3_int64 tokens = 0;
      int rc = api->xRowCount(fts, &rows);
      if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
      made->average_length = rows > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 1.0;
      for (int i = 0; rc == SQLITE_OK && i < api->xPhraseCount(fts); ++i) {
        qint64 hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, _count_row);
        const double n = static_cast<double>(rows);
        const double h = static_cast<double>(hits);
        const double idf = std::log((n - h + 0.5) / (h + 0.5));
        made->idf.push_back(idf <= 0.0 ? 1e-6 : idf);
      }
      if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, made.get(), [](void* p) { delete static_cast<_RankData*>(p); });
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
      }
      data = made.release();
    }
    std::vector<double> weights;
    for (int i = 0; i < argc; ++i) weights.push_back(sqlite3_value_double(argv[i]));
    int length = 0;
    if (const int rc = api->xColumnSize(fts, -1, &length); rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    double score = 0;
    for (std::size_t i = 0; i < data->idf.size(); ++i) {
      const double f = _weighted_count(api, fts, static_cast<int>(i), weights);
      score += data->idf[i] * (f * (k1 + 1.0)) / (f + k1 * (1.0 - b + b * length / data->average_length));
    }
    sqlite3_result_double(result, -score);
  } catch (...) {
    sqlite3_result_error_nomem(result);
  }
}

fts5_api* _fts5_api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  sqlite3_bind_pointer(statement, 1, reinterpret_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

// "original_filename, transcript, …" with each name after `prefix`.
std::string _column_list(std::string_view prefix) {
  std::string list;
  for (const _Field& field : _fields()) {
    if (!list.empty()) list += ", ";
    list += prefix;
    list += field.name;
  }
  return list;
}

std::string _changed_condition() {
  std::string condition = "old.id IS NOT new.id";
  for (const _Field& field : _fields()) {
    condition += std::string(" OR old.") + field.name + " IS NOT new." + field.name;
  }
  return condition;
}

// "bm25(10.0, 5.0, …)", the rank the index is created with; `function` names another with the
// same arguments.
std::string _rank_setting(const char* function = "bm25") {
  std::string rank = std::string(function) + "(";
  for (std::size_t i = 0; i < _fields().size(); ++i) {
    if (i > 0) rank += ", ";
    rank += std::to_string(_fields()[i].weight);
  }
  return rank + ")";
}

// Statements of a trigger that keep, for each field (with `only_changed`, each field the update
// changed), the value the index holds for job `job`: the first change after the index last
// caught up wins (INSERT OR IGNORE), and only a job the index holds has values to keep.
std::string _keep_old_values(const std::string& job, bool only_changed) {
  std::string statements;
  for (const _Field& field : _fields()) {
    const std::string name = field.name;
    std::string condition = "EXISTS (SELECT 1 FROM local_jobs_search_docs WHERE job_id = " + job + ")";
    if (only_changed) condition = "old." + name + " IS NOT new." + name + " AND " + condition;
    statements += "INSERT OR IGNORE INTO local_jobs_search_pending (job_id, field, old_value) SELECT " + job + ", '" +
                  name + "', old." + name + " WHERE " + condition + "; ";
  }
  return statements;
}

// The triggers record what changed in local_jobs_search_pending, a plain table: any program can
// write the job table, with or without the tokenizer, and a write pays for no tokenizing. The
// index itself catches up from that table before a search (search_index::catch_up). The index
// holds no copy of the texts (content=''); removing a job's row needs the values it was indexed
// with, which are the pending old values of the fields that changed and the stored values of
// the others.
std::vector<std::string> _trigger_schema() {
  std::string fields;
  for (const _Field& field : _fields()) fields += std::string(", ") + field.name;
  return {
      "CREATE TABLE local_jobs_search_pending (job_id TEXT NOT NULL, field TEXT NOT NULL, old_value TEXT, "
      "UNIQUE (job_id, field))",
      "CREATE TRIGGER local_jobs_search_insert AFTER INSERT ON local_jobs BEGIN "
      "INSERT OR IGNORE INTO local_jobs_search_pending (job_id, field) VALUES (new.id, ''); END",
      "CREATE TRIGGER local_jobs_search_update AFTER UPDATE OF id" + fields + " ON local_jobs WHEN " +
          _changed_condition() +
          " BEGIN "
          "UPDATE OR IGNORE local_jobs_search_pending SET job_id = new.id WHERE job_id = old.id AND "
          "old.id IS NOT new.id; "
          "UPDATE local_jobs_search_docs SET job_id = new.id WHERE job_id = old.id AND old.id IS NOT new.id; " +
          _keep_old_values("new.id", true) +
          "INSERT OR IGNORE INTO local_jobs_search_pending (job_id, field) VALUES (new.id, ''); END",
      "CREATE TRIGGER local_jobs_search_delete AFTER DELETE ON local_jobs BEGIN " + _keep_old_values("old.id", false) +
          "INSERT OR IGNORE INTO local_jobs_search_pending (job_id, field) VALUES (old.id, ''); END",
  };
}

// The schema of the index, filled from the rows already stored. Rows of the index are numbered
// by local_jobs_search_docs, which maps them to job ids: the implicit rowid of local_jobs may
// change with VACUUM.
std::vector<std::string> _schema() {
  const std::string columns = _column_list("");
  std::vector<std::string> statements{
      "CREATE TABLE local_jobs_search_docs (docid INTEGER PRIMARY KEY, job_id TEXT NOT NULL UNIQUE)",
      "CREATE VIRTUAL TABLE local_jobs_search USING fts5(" + columns + ", content='', tokenize='" +
          kTokenizerSetting + "')",
      "INSERT INTO local_jobs_search (local_jobs_search, rank) VALUES ('rank', '" + _rank_setting() + "')",
      "INSERT INTO local_jobs_search_docs (job_id) SELECT id FROM local_jobs ORDER BY created_at",
      "INSERT INTO local_jobs_search (rowid, " + columns + ") SELECT d.docid, " + _column_list("j.") +
          " FROM local_jobs_search_docs AS d JOIN local_jobs AS j ON j.id = d.job_id",
      "INSERT INTO local_jobs_search (local_jobs_search) VALUES ('optimize')",
  };
  for (std::string& trigger : _trigger_schema()) statements.push_back(std::move(trigger));
  return statements;
}

// Brings the index up to date with what the triggers recorded, for every pending job at once:
// the indexed values out, the stored values in, the job's number dropped when the job is gone.
std::vector<std::string> _catch_up_statements() {
  const std::string columns = _column_list("");
  std::string old_values;
  std::string joins;
  for (std::size_t i = 0; i < _fields().size(); ++i) {
    const std::string name = _fields()[i].name;
    const std::string p = "p" + std::to_string(i);
    old_values += ", CASE WHEN " + p + ".job_id IS NULL THEN j." + name + " ELSE " + p + ".old_value END";
    joins += " LEFT JOIN local_jobs_search_pending AS " + p + " ON " + p + ".job_id = d.job_id AND " + p +
             ".field = '" + name + "'";
  }
  const std::string pending_jobs = "(SELECT DISTINCT job_id FROM local_jobs_search_pending)";
  return {
      "INSERT INTO local_jobs_search (local_jobs_search, rowid, " + columns + ") SELECT 'delete', d.docid" +
          old_values + " FROM local_jobs_search_docs AS d LEFT JOIN local_jobs AS j ON j.id = d.job_id" + joins +
          " WHERE d.job_id IN " + pending_jobs,
      "DELETE FROM local_jobs_search_docs WHERE job_id IN " + pending_jobs +
          " AND job_id NOT IN (SELECT id FROM local_jobs)",
      "INSERT INTO local_jobs_search_docs (job_id) SELECT id FROM local_jobs WHERE id IN " + pending_jobs +
          " AND id NOT IN (SELECT job_id FROM local_jobs_search_docs) ORDER BY created_at",
      "INSERT INTO local_jobs_search (rowid, " + columns + ") SELECT d.docid, " + _column_list("j.") +
          " FROM local_jobs_search_docs AS d JOIN local_jobs AS j ON j.id = d.job_id WHERE d.job_id IN " +
          pending_jobs,
      "DELETE FROM local_jobs_search_pending",
  };
}

// A table older than some of the indexed columns is not migrated (reading its rows fails with
// the missing column's name); it gets no index either.
bool _has_indexed_columns(Connection& connection) {
  QStringList existing;
  Statement info = connection.prepare("PRAGMA table_info(local_jobs)");
  while (info.step()) existing << info.text(1);
  return std::all_of(_fields().begin(), _fields().end(),
                     [&](const _Field& field) { return existing.contains(QLatin1String(field.name)); });
}

// The FTS5 expression for a parsed query: each phrase quoted (its words hold only letters,
// digits and marks, so nothing in them is FTS5 syntax), prefixes starred, all ANDed.
QString _match_expression(const SearchQuery& query) {
  QStringList parts;
  for (const SearchPhrase& phrase : query.phrases) {
    if (!phrase.prefix) {
      parts << QLatin1Char('"') + phrase.words.join(QLatin1Char(' ')) + QLatin1Char('"');
      continue;
    }
    // Only the last word is a prefix, and FTS5 tokenizes a whole quoted string as a prefix when a
    // "*" follows it: the words before it are their own string, joined with "+" into one phrase.
    const QStringList before = phrase.words.mid(0, phrase.words.size() - 1);
    QString part = QLatin1Char('"') + phrase.words.last() + QStringLiteral("\"*");
    if (!before.isEmpty()) part.prepend(QLatin1Char('"') + before.join(QLatin1Char(' ')) + QStringLiteral("\" + "));
    parts << part;
  }
  return parts.join(QStringLiteral(" AND "));
}

}  // namespace

// ---- queries ----

SearchQuery parse_search_query(const QString& text) {
  SearchQuery query;
  const auto add = [&query](QStringView part, bool prefix) {
    SearchPhrase phrase;
    _Utf16Reader reader(part);
    _for_each_word(reader, [&phrase](const std::string& folded, _Script, qsizetype, qsizetype) {
      phrase.words << QString::fromStdString(folded);
      return true;
    });
    if (phrase.words.isEmpty()) return;
    phrase.prefix = prefix;
    query.phrases.push_back(std::move(phrase));
  };
  const QChar quote(QLatin1Char('"'));
  const QChar star(QLatin1Char('*'));
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n) {
    if (is_unicode_space(text[i].unicode())) {
      ++i;
    } else if (text[i] == quote) {
      const qsizetype close = text.indexOf(quote, i + 1);
      const qsizetype end = close < 0 ? n : close;
      const QStringView part = QStringView(text).mid(i + 1, end - i - 1);
      i = close < 0 ? n : close + 1;
      const bool prefix = i < n && text[i] == star;
      if (prefix) ++i;
      add(part, prefix);
    } else {
      const qsizetype start = i;
      while (i < n && !is_unicode_space(text[i].unicode()) && text[i] != quote) ++i;
      const QStringView part = QStringView(text).mid(start, i - start);
      add(part, part.endsWith(star));
    }
  }
  return query;
}

const QStringList& search_fields() {
  static const QStringList fields = [] {
    QStringList names;
    for (const _Field& field : _fields()) names << QLatin1String(field.name);
    return names;
  }();
  return fields;
}

std::vector<std::vector<HitSpan>> find_search_hits(const QString& text, const SearchQuery& query) {
  const std::vector<_Token> tokens = _tokens(text);
  std::vector<std::vector<HitSpan>> hits;
  for (const std::vector<_Occurrence>& hit : _hits(_occurrences(tokens, _terms(query)))) {
    std::vector<HitSpan>& spans = hits.emplace_back();
    for (const _Occurrence& o : hit) spans.push_back(_span(tokens, o));
  }
  return hits;
}

std::vector<SearchHit> search_hits(const LocalJob& job, const SearchQuery& query) {
  const std::vector<_PhraseTerms> terms = _terms(query);
  std::vector<SearchHit> found;
  if (terms.empty()) return found;
  // Every phrase must occur somewhere in the job, as in the index's query.
  std::vector<bool> seen(terms.size(), false);
  std::optional<_RecordWords> record_words;  // read when a field with times has a hit
  for (const _Field& field : _fields()) {
    const QString& text = field.text(job);
    const std::vector<_Token> tokens = _tokens(text);
    const std::vector<_Occurrence> occurrences = _occurrences(tokens, terms);
    for (const _Occurrence& o : occurrences) seen[o.phrase] = true;
    const std::vector<std::vector<_Occurrence>> hits = _hits(occurrences);
    if (hits.empty()) continue;
    const bool transcript = field.kind && field.kind->maker == OutputMaker::transcription;
    if ((transcript || field.has_line_times()) && !record_words) {
      try {
        record_words = _record_words(job.words());
      } catch (const JobDataError&) {
        // A word list that cannot be read gives no word times; the hits are still shown.
        record_words = _RecordWords{};
      }
    }
    std::vector<int> records;
    if (transcript) records = _records_of_words(tokens, *record_words);
    for (std::size_t h = 0; h < hits.size(); ++h) {
      const _Occurrence& first = hits[h].front();
      auto [snippet, highlights] = _snippet(text, tokens, hits[h]);
      SearchHit hit{QLatin1String(field.name), static_cast<int>(h), std::move(snippet), std::move(highlights),
                    std::nullopt};
      if (!records.empty() && records[first.first] >= 0) {
        hit.start = record_words->starts[static_cast<std::size_t>(records[first.first])];
      } else if (field.has_line_times()) {
        hit.start = _line_hit_time(text, tokens, static_cast<std::size_t>(first.first), *record_words);
      }
      found.push_back(std::move(hit));
    }
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) found.clear();
  return found;
}

std::vector<SearchResult> search_jobs(const LocalJobStore& store, const SearchQuery& query, int limit,
                                      QString* stale) {
  std::vector<SearchResult> results;
  if (stale) stale->clear();
  if (query.empty() || limit <= 0) return results;
  Connection connection(store.database_path());
  try {
    search_index::catch_up(connection);
  } catch (const DatabaseError& e) {
    // A database another program keeps locked, or one opened read-only: the search still runs,
    // without the newest writes, and says so.
    if (stale) {
      *stale = QStringLiteral("Поисковый индекс не удалось обновить (%1): последние изменения заданий могут "
                              "не найтись.").arg(e.reason());
    }
  }
  // The best rows of the index first, then their jobs: joining inside one statement makes SQLite
  // materialise the ranked rows and sort them again.
  static const std::string rank = _rank_setting(kRankFunctionName);
  Statement ranked = connection.prepare(
      "SELECT rowid, rank, glasopis_hits(local_jobs_search) FROM local_jobs_search "
      "WHERE local_jobs_search MATCH ?1 AND rank MATCH '" + rank + "' ORDER BY " + kNameHitsFunctionName +
      "(local_jobs_search) DESC, rank LIMIT " + std::to_string(limit));
  ranked.bind(1, _match_expression(query));
  Statement job = connection.prepare("SELECT " + job_summary_columns("j.") +
                                     " FROM local_jobs_search_docs AS d JOIN local_jobs AS j ON j.id = d.job_id "
                                     "WHERE d.docid = ?1");
  Transaction snapshot(connection);  // one read of the database for both statements
  while (ranked.step()) {
    job.bind(1, ranked.integer(0));
    if (job.step()) {
      results.push_back({.job = read_job_summary(job),
                         .rank = ranked.real(1),
                         .hit_count = static_cast<int>(ranked.integer(2))});
    }
    job.reset();
  }
  return results;
}

QString mark_highlights(const QString& snippet, const std::vector<HitSpan>& highlights, const QString& open,
                        const QString& close) {
  QString marked;
  qsizetype done = 0;
  for (const HitSpan& span : highlights) {
    if (span.start < done) continue;
    marked += QStringView(snippet).mid(done, span.start - done);
    marked += open;
    marked += QStringView(snippet).mid(span.start, span.length);
    marked += close;
    done = span.start + span.length;
  }
  marked += QStringView(snippet).mid(done);
  return marked;
}

namespace {

bool _table_exists(Connection& connection, const char* name) {
  Statement check = connection.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  check.bind(1, QString::fromLatin1(name));
  return check.step();
}

// Whether the index exists and was made with the current tokenizer.
bool _index_is_current(Connection& connection) {
  Statement definition = connection.prepare("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'local_jobs_search'");
  // Made by the current tokenizer, over the current fields (a new output kind adds one).
  return definition.step() &&
         definition.text(0).contains(QStringLiteral("tokenize='%1'").arg(QLatin1String(kTokenizerSetting))) &&
         definition.text(0).contains(QString::fromStdString("fts5(" + _column_list("") + ", content=''"));
}

}  // namespace

namespace search_index {

int install(sqlite3* db) {
  fts5_api* api = _fts5_api(db);
  if (!api) return SQLITE_ERROR;
  fts5_tokenizer tokenizer{_tokenizer_create, _tokenizer_delete, _tokenizer_tokenize};
  int rc = api->xCreateTokenizer(api, kTokenizerName, nullptr, &tokenizer, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, kHitsFunctionName, nullptr, _hits_function, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, kRankFunctionName, nullptr, _rank_function, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, kNameHitsFunctionName, nullptr, _name_hits_function, nullptr);
  return rc;
}

void create(Connection& connection) {
  const auto ready = [&] {
    return _index_is_current(connection) && _table_exists(connection, "local_jobs_search_pending");
  };
  if (ready() || !_has_indexed_columns(connection)) return;
  // Immediate: a second program starting at the same moment waits here, then finds the index.
  Transaction transaction(connection, Transaction::Kind::Immediate);
  if (ready()) return;
  if (_table_exists(connection, "local_jobs_search") && !_index_is_current(connection)) {
    // Made by an earlier tokenizer: its tokens would miss words the current one finds (accented
    // ones, prefixes), so it is built again from the stored rows.
    connection.execute(
        "DROP TRIGGER IF EXISTS local_jobs_search_insert; DROP TRIGGER IF EXISTS local_jobs_search_update; "
        "DROP TRIGGER IF EXISTS local_jobs_search_delete; DROP TABLE IF EXISTS local_jobs_search_pending; "
        "DROP TABLE IF EXISTS local_jobs_search_docs; DROP TABLE local_jobs_search");
  }
  if (_table_exists(connection, "local_jobs_search")) {
    // An index whose triggers tokenized every write themselves: its rows are right, only the
    // triggers change.
    connection.execute(
        "DROP TRIGGER IF EXISTS local_jobs_search_insert; DROP TRIGGER IF EXISTS local_jobs_search_update; "
        "DROP TRIGGER IF EXISTS local_jobs_search_delete");
    for (const std::string& statement : _trigger_schema()) connection.execute(statement);
  } else {
    for (const std::string& statement : _schema()) connection.execute(statement);
  }
  transaction.commit();
}

void catch_up(Connection& connection) {
  if (!_table_exists(connection, "local_jobs_search_pending")) return;
  const auto nothing_pending = [&] { return !connection.prepare("SELECT 1 FROM local_jobs_search_pending LIMIT 1").step(); };
  if (nothing_pending()) return;
  Transaction transaction(connection, Transaction::Kind::Immediate);
  if (nothing_pending()) return;
  static const std::vector<std::string> statements = _catch_up_statements();
  for (const std::string& statement : statements) connection.execute(statement);
  transaction.commit();
}

}  // namespace search_index

}  // namespace glasopis
