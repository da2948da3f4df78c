#pragma once
// How the index weighs and counts: the indexed fields with their bm25 weights, the rule that
// groups a field's occurrences into hits (the index counts by it, and a job's hits are found by
// it), and the FTS5 functions a search asks for: the rank, the hits, the phrases in the file name.
#include <cstddef>
#include <string>
#include <vector>

#include "core/output_kinds.h"
#include "store/job.h"

struct fts5_api;

namespace glasopis::search_ranking {

inline constexpr const char* kNameHitsFunctionName = "glasopis_name_hits";
inline constexpr const char* kHitsFunctionName = "glasopis_hits";
inline constexpr const char* kRankFunctionName = "glasopis_rank";

// The indexed fields: the file name, then every output kind in table order, each with its bm25
// weight: a word in the file name or in what was said tells more about the job than the same
// word in a text written from it.
struct IndexedField {
  const char* name;
  double weight;
  const OutputKind* kind;  // null for the file name
  bool has_line_times() const { return kind && kind->has_line_times(); }
  const QString& text(const LocalJob& job) const { return kind ? job.text(kind->key_text()) : job.original_filename; }
};
const std::vector<IndexedField>& indexed_fields();

// Positions (sorted) → the indexes at which a hit begins.
std::vector<std::size_t> hit_starts(const std::vector<int>& positions);

// "bm25(10.0, 5.0, …)", the rank the index is created with; `function` names another with the
// same arguments.
std::string rank_setting(const char* function = "bm25");

// Registers the functions with an FTS5 API of a connection; gives an SQLite result code.
int install_functions(fts5_api* api);

}  // namespace glasopis::search_ranking
