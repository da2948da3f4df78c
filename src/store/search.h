#pragma once
// Full-text search over every job: an FTS5 index over the file name, the transcript and the nine
// text outputs, kept up to date by triggers on `local_jobs`, so any write to the table reaches it.
// Words match in all their forms: the index's own tokenizer lower-cases, reads "ё" as "е", drops
// stress marks and other accents, and reduces Russian and English words to their Snowball stems.
// A prefix query matches the words as written, not their stems.
//
// The same word splitting and stemming run outside SQLite to find the hits of one job: the
// snippet with its matched words, and where in the recording the hit is.
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "store/search_index.h"
#include "store/storage.h"

namespace glasopis {

// One part of a query: a word, or a "quoted phrase" whose words must follow each other. A
// trailing "*" makes the last word a prefix. The words are kept lower-cased, "ё" read as "е".
struct SearchPhrase {
  QStringList words;
  bool prefix = false;

  bool operator==(const SearchPhrase&) const = default;
};

// What the user typed: every phrase must occur somewhere in the job (they are ANDed).
struct SearchQuery {
  std::vector<SearchPhrase> phrases;

  bool empty() const { return phrases.empty(); }
  bool operator==(const SearchQuery&) const = default;
};

// Splits `text` into phrases: white space separates words, double quotes enclose a phrase (an
// unclosed quote runs to the end), "*" right after a word or a closing quote asks for a prefix.
// Punctuation inside a word splits it into a phrase ("covid-19" is "covid 19"). A text without
// any letter or digit gives an empty query.
SearchQuery parse_search_query(const QString& text);

// The indexed columns of `local_jobs`, in the index's order: the file name, then the transcript
// and the outputs in the order of the job view's tabs.
const QStringList& search_fields();

// A stretch of a QString in UTF-16 units.
struct HitSpan {
  qsizetype start = 0;
  qsizetype length = 0;

  bool operator==(const HitSpan&) const = default;
};

// The matched words of `text`, one span per occurrence of a phrase, grouped into hits: a hit
// begins at an occurrence and takes in the occurrences that start within the next few words.
// The index counts hits by the same rule.
std::vector<std::vector<HitSpan>> find_search_hits(const QString& text, const SearchQuery& query);

// One hit in one field of a job.
struct SearchHit {
  QString field;                    // the column, one of search_fields()
  int occurrence = 0;               // its number among the hits of that field, from 0
  QString snippet;                  // the words around it, white space collapsed to single spaces
  std::vector<HitSpan> highlights;  // the matched words, inside `snippet`
  // Seconds into the recording: the start of the word record of the first matched word, found
  // in the transcript by walking the records alongside it, and in timestamps, speakers and
  // subtitles from the time written on the hit's line (or the nearest line above it) on; that
  // written time when no record says the word; nothing where no time is known.
  std::optional<double> start;
};

// Every hit of `query` in `job`, field by field in index order.
std::vector<SearchHit> search_hits(const LocalJob& job, const SearchQuery& query);

// A job that matches a query, with its bm25 rank (lower is better; the file name and the
// transcript weigh more than the outputs) and its number of hits.
struct SearchResult {
  LocalJobSummary job;
  double rank = 0;
  int hit_count = 0;
};

// At most `limit` matching jobs, best first: the jobs that name more of the query's phrases in
// their file name first, then by rank. An empty query matches nothing. When the index cannot
// catch up first (a full disk, a read-only data folder, a database another program keeps
// locked), the old index answers and `stale` (when given) gets a Russian line saying so and why;
// otherwise it is left empty.
std::vector<SearchResult> search_jobs(const LocalJobStore& store, const SearchQuery& query, int limit,
                                      QString* stale = nullptr);

// `snippet` with the `highlights` wrapped in `open` and `close`.
QString mark_highlights(const QString& snippet, const std::vector<HitSpan>& highlights, const QString& open,
                        const QString& close);

}  // namespace glasopis
