#include "store/search_ranking.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace glasopis::search_ranking {

namespace {

// Occurrences closer than this many words to the first one of a hit belong to that hit.
constexpr int kHitWords = 12;

// glasopis_hits(table): the number of hits in the current row, counted by hit_starts over the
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
      hits += static_cast<qint64>(hit_starts(column).size());
    }
    sqlite3_result_int64(result, hits);
  } catch (...) {
    sqlite3_result_error_nomem(result);
  }
}

// glasopis_name_hits(table): how many phrases of the query occur in the file name (the first
// column) of the current row. Naming the word in its file name says more about a job than any
// number of mentions in its texts, so the search orders by this before the rank.
void _name_hits_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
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

}  // namespace

const std::vector<IndexedField>& indexed_fields() {
  static const std::vector<IndexedField> fields = [] {
    std::vector<IndexedField> all{{"original_filename", 10.0, nullptr}};
    for (const OutputKind& kind : output_kinds()) all.push_back({kind.key, kind.search_weight, &kind});
    return all;
  }();
  return fields;
}

std::vector<std::size_t> hit_starts(const std::vector<int>& positions) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (starts.empty() || positions[i] >= positions[starts.back()] + kHitWords) starts.push_back(i);
  }
  return starts;
}

std::string rank_setting(const char* function) {
  std::string rank = std::string(function) + "(";
  for (std::size_t i = 0; i < indexed_fields().size(); ++i) {
    if (i > 0) rank += ", ";
    rank += std::to_string(indexed_fields()[i].weight);
  }
  return rank + ")";
}

int install_functions(fts5_api* api) {
  int rc = api->xCreateFunction(api, kHitsFunctionName, nullptr, _hits_function, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, kRankFunctionName, nullptr, _rank_function, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, kNameHitsFunctionName, nullptr, _name_hits_function, nullptr);
  return rc;
}

}  // namespace glasopis::search_ranking
