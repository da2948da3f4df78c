#pragma once
// The words of a text as search sees them: runs of letters, digits and combining marks,
// lower-cased, "ё" read as "е", stress marks and other accents dropped, and Russian and English
// words reduced to their Snowball stems. The index's FTS5 tokenizer and the search outside SQLite
// (a job's hits, the query's words) split and stem by this one code, so both find the same words.
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

struct fts5_api;

namespace glasopis::search_words {

// The tokenizer's setting in the index's definition. Its version changes whenever the tokenizer
// gives other tokens for the same text; an index made with another one is built again.
inline constexpr const char* kTokenizerSetting = "glasopis_stem 2";

// A word of a QString: where it stands, its stem, and its folded form, which a prefix matches.
struct WordToken {
  qsizetype start = 0;
  qsizetype end = 0;
  std::string stem;
  std::string folded;
};

// The words of `text` in order.
std::vector<WordToken> word_tokens(QStringView text);
// The folded forms of the words of `text`, unstemmed.
QStringList folded_words(QStringView text);

// Registers the tokenizer with an FTS5 API of a connection; gives an SQLite result code.
int install_tokenizer(fts5_api* api);

}  // namespace glasopis::search_words
