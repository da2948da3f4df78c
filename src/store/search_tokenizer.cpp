#include "store/search_tokenizer.h"

#include <libstemmer.h>
#include <sqlite3.h>

#include <QChar>
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

namespace glasopis::search_words {

namespace {

// ---- words ----

enum class _Script { Other, Cyrillic, Latin };

// Longer "words" (encoded data, long links) are indexed as they are, not stemmed.
constexpr std::size_t kMaxStemmedBytes = 120;
// Distinct words a stemmer remembers before it starts over.
constexpr std::size_t kStemCacheSize = 200000;

constexpr const char* kTokenizerName = "glasopis_stem";
// Put before the folded form of a word, which is indexed beside its stem for prefix queries. No
// word holds it, so a word's form and a stem never meet.
constexpr std::string_view kFoldedMark = "#";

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
    case U'й':
    case U'Й':
    case U'ў':
    case U'Ў':
      return c;
    default:
      break;
  }
  for (int depth = 0; depth < 4 && QChar::decompositionTag(c) == QChar::Canonical; ++depth) {
    const QList<uint> parts = QString(QChar::decomposition(c)).toUcs4();
    if (parts.size() < 2 || !std::all_of(parts.begin() + 1, parts.end(), [](uint p) { return _is_accent_mark(p); }))
      break;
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
      if ((byte & 0xC0) != 0x80)
        valid = false;
      else
        value = (value << 6) | (byte & 0x3F);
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

}  // namespace

std::vector<WordToken> word_tokens(QStringView text) {
  _Stemmer& stemmer = _thread_stemmer();
  std::vector<WordToken> tokens;
  _Utf16Reader reader(text);
  _for_each_word(reader, [&](const std::string& folded, _Script script, qsizetype start, qsizetype end) {
    tokens.push_back({start, end, std::string(stemmer.stem(folded, script)), folded});
    return true;
  });
  return tokens;
}

QStringList folded_words(QStringView text) {
  QStringList words;
  _Utf16Reader reader(text);
  _for_each_word(reader, [&words](const std::string& folded, _Script, qsizetype, qsizetype) {
    words << QString::fromStdString(folded);
    return true;
  });
  return words;
}

int install_tokenizer(fts5_api* api) {
  fts5_tokenizer tokenizer{_tokenizer_create, _tokenizer_delete, _tokenizer_tokenize};
  return api->xCreateTokenizer(api, kTokenizerName, nullptr, &tokenizer, nullptr);
}

}  // namespace glasopis::search_words
