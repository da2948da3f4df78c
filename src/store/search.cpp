#include "store/search.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <string>

#include "core/text.h"
#include "core/transcript_outputs.h"
#include "store/search_index.h"
#include "store/search_ranking.h"
#include "store/search_tokenizer.h"

namespace glasopis {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;
using json = nlohmann::ordered_json;
using search_ranking::hit_starts;
using search_ranking::indexed_fields;
using search_ranking::IndexedField;
using search_ranking::kNameHitsFunctionName;
using search_ranking::kRankFunctionName;
using search_ranking::rank_setting;
using search_words::folded_words;
using search_words::word_tokens;
using search_words::WordToken;

namespace {

// Words of a snippet before the first matched word and after the last one.
constexpr int kSnippetWordsBefore = 6;
constexpr int kSnippetWordsAfter = 8;

// ---- matching outside SQLite ----

struct _PhraseTerms {
  std::vector<std::string> stems;
  bool prefix = false;
};

std::vector<_PhraseTerms> _terms(const SearchQuery& query) {
  std::vector<_PhraseTerms> terms;
  for (const SearchPhrase& phrase : query.phrases) {
    _PhraseTerms phrase_terms{{}, phrase.prefix};
    const std::vector<WordToken> tokens = word_tokens(phrase.words.join(QLatin1Char(' ')));
    for (const WordToken& token : tokens) phrase_terms.stems.push_back(token.stem);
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

std::vector<_Occurrence> _occurrences(const std::vector<WordToken>& tokens, const std::vector<_PhraseTerms>& terms) {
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
  const std::vector<std::size_t> starts = hit_starts(positions);
  std::vector<std::vector<_Occurrence>> hits;
  for (std::size_t h = 0; h < starts.size(); ++h) {
    const std::size_t end = h + 1 < starts.size() ? starts[h + 1] : occurrences.size();
    hits.emplace_back(occurrences.begin() + static_cast<std::ptrdiff_t>(starts[h]),
                      occurrences.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return hits;
}

HitSpan _span(const std::vector<WordToken>& tokens, const _Occurrence& o) {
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
std::pair<QString, std::vector<HitSpan>> _snippet(const QString& text, const std::vector<WordToken>& tokens,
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
      const qsizetype words_from = line.contains(QLatin1String("-->")) ? line_end : line_start + match.capturedEnd(0);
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
    for (const WordToken& token : word_tokens(from_utf8(word->get<std::string>()))) {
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
std::vector<int> _align(const std::vector<WordToken>& text, std::size_t from, std::size_t to, const _RecordWords& words,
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
std::vector<int> _records_of_words(const std::vector<WordToken>& transcript, const _RecordWords& words) {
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
std::optional<double> _line_hit_time(const QString& text, const std::vector<WordToken>& tokens, std::size_t index,
                                     const _RecordWords& words) {
  const std::optional<_LineTime> line = _line_time(text, tokens[index].start);
  if (!line) return std::nullopt;
  // The first word after the time; a hit before it (a speaker's name in a heading) is the
  // line's own time.
  const auto first = std::partition_point(tokens.begin(), tokens.end(),
                                          [&](const WordToken& token) { return token.start < line->words_from; });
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
    phrase.words = folded_words(part);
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

const QStringList& searchindexed_fields() {
  static const QStringList fields = [] {
    QStringList names;
    for (const IndexedField& field : indexed_fields()) names << QLatin1String(field.name);
    return names;
  }();
  return fields;
}

std::vector<std::vector<HitSpan>> find_search_hits(const QString& text, const SearchQuery& query) {
  const std::vector<WordToken> tokens = word_tokens(text);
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
  for (const IndexedField& field : indexed_fields()) {
    const QString& text = field.text(job);
    const std::vector<WordToken> tokens = word_tokens(text);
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

std::vector<SearchResult> search_jobs(const LocalJobStore& store, const SearchQuery& query, int limit, QString* stale) {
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
      *stale = QStringLiteral(
                   "Поисковый индекс не удалось обновить (%1): последние изменения заданий могут "
                   "не найтись.")
                   .arg(e.reason());
    }
  }
  // The best rows of the index first, then their jobs: joining inside one statement makes SQLite
  // materialise the ranked rows and sort them again.
  static const std::string rank = rank_setting(kRankFunctionName);
  Statement ranked = connection.prepare(
      "SELECT rowid, rank, glasopis_hits(local_jobs_search) FROM local_jobs_search "
      "WHERE local_jobs_search MATCH ?1 AND rank MATCH '" +
      rank + "' ORDER BY " + kNameHitsFunctionName + "(local_jobs_search) DESC, rank LIMIT " + std::to_string(limit));
  ranked.bind(1, _match_expression(query));
  Statement job = connection.prepare("SELECT " + job_summary_columns("j.") +
                                     " FROM local_jobs_search_docs AS d JOIN local_jobs AS j ON j.id = d.job_id "
                                     "WHERE d.docid = ?1");
  Transaction snapshot(connection);  // one read of the database for both statements
  while (ranked.step()) {
    job.bind(1, ranked.integer(0));
    if (job.step()) {
      results.push_back(
          {.job = read_job_summary(job), .rank = ranked.real(1), .hit_count = static_cast<int>(ranked.integer(2))});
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

}  // namespace glasopis
