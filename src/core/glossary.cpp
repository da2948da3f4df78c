#include "core/glossary.h"

#include <QRegularExpression>
#include <algorithm>
#include <map>

#include "core/text.h"
#include "core/transcript_outputs.h"

namespace glasopis {

using Json = nlohmann::ordered_json;

namespace {

const QRegularExpression& _spaces() {
  static const QRegularExpression spaces(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  return spaces;
}

QStringList _words_of(const QString& text) { return trim_unicode(text).split(_spaces(), Qt::SkipEmptyParts); }

// The word without the punctuation around it.
QString _core(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && !text[begin].isLetterOrNumber()) ++begin;
  while (end > begin && !text[end - 1].isLetterOrNumber()) --end;
  return text.mid(begin, end - begin);
}

QStringList _cores(const QString& phrase) {
  QStringList cores;
  for (const QString& part : _words_of(phrase)) {
    const QString core = _core(part);
    if (!core.isEmpty()) cores << core.toLower();
  }
  return cores;
}

// One heard form ready to be looked for: its words in lower case, and the term it becomes.
struct _Pattern {
  QStringList heard;
  QString term;
};

}  // namespace

std::vector<GlossaryTerm> terms_by_use(std::vector<GlossaryTerm> terms) {
  std::stable_sort(terms.begin(), terms.end(), [](const GlossaryTerm& a, const GlossaryTerm& b) {
    if (a.corrections != b.corrections) return a.corrections > b.corrections;
    return a.term.compare(b.term, Qt::CaseInsensitive) < 0;
  });
  return terms;
}

QStringList vocabulary_within(const std::vector<GlossaryTerm>& terms, const VocabularyLimits& limits) {
  QStringList chosen;
  qsizetype bytes = 0;
  for (const GlossaryTerm& entry : terms) {
    if (limits.max_terms > 0 && chosen.size() >= limits.max_terms) break;
    const QString term = trim_unicode(entry.term);
    if (term.isEmpty() || chosen.contains(term)) continue;
    if (!limits.forbidden.isNull() && term.contains(limits.forbidden)) continue;
    if (limits.max_term_chars > 0 && cp_length(term) > limits.max_term_chars) continue;
    if (limits.max_term_words > 0 && _words_of(term).size() > limits.max_term_words) continue;
    const qsizetype size = term.toUtf8().size();
    if (limits.max_total_bytes > 0 && bytes + size > limits.max_total_bytes) continue;
    bytes += size;
    chosen << term;
  }
  return chosen;
}

QString whisper_prompt(const std::vector<GlossaryTerm>& terms, int max_bytes) {
  // ", " between the terms and the closing "." are counted with each term.
  QStringList chosen;
  qsizetype bytes = 1;
  for (const GlossaryTerm& entry : terms) {
    const QString term = trim_unicode(entry.term);
    if (term.isEmpty() || chosen.contains(term)) continue;
    const qsizetype size = term.toUtf8().size() + (chosen.isEmpty() ? 0 : 2);
    if (bytes + size > max_bytes) continue;
    bytes += size;
    chosen << term;
  }
  return chosen.isEmpty() ? QString() : chosen.join(QStringLiteral(", ")) + QLatin1Char('.');
}

QString whisper_prompt_within_tokens(const QStringList& terms, const std::function<int(const QString&)>& count_tokens,
                                     int max_tokens) {
  QStringList chosen;
  for (const QString& entry : terms) {
    const QString term = trim_unicode(entry);
    if (term.isEmpty() || chosen.contains(term)) continue;
    QStringList tried = chosen;
    tried << term;
    const int tokens = count_tokens(tried.join(QStringLiteral(", ")) + QLatin1Char('.'));
    if (tokens < 0 || tokens > max_tokens) continue;
    chosen = std::move(tried);
  }
  return chosen.isEmpty() ? QString() : chosen.join(QStringLiteral(", ")) + QLatin1Char('.');
}

QStringList parse_heard_forms(const QString& text) {
  QStringList forms;
  for (const QString& part : text.split(QLatin1Char(','))) {
    const QString form = _words_of(part).join(QLatin1Char(' '));
    if (!form.isEmpty() && !forms.contains(form, Qt::CaseInsensitive)) forms << form;
  }
  return forms;
}

QString heard_forms_text(const QStringList& forms) { return forms.join(QStringLiteral(", ")); }

GlossaryApplied apply_glossary(const Json& words, const std::vector<GlossaryTerm>& terms) {
  GlossaryApplied applied;
  if (!words.is_array()) return applied;
  std::vector<_Pattern> patterns;
  for (const GlossaryTerm& entry : terms) {
    const QString term = _words_of(entry.term).join(QLatin1Char(' '));
    if (term.isEmpty()) continue;
    for (const QString& form : entry.heard_as) {
      QStringList heard = _cores(form);
      if (!heard.isEmpty()) patterns.push_back({std::move(heard), term});
    }
  }
  // The longest form first: "теорема каши" before "каши".
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const _Pattern& a, const _Pattern& b) { return a.heard.size() > b.heard.size(); });
  std::map<QString, int> counts;
  const int count = static_cast<int>(words.size());
  std::vector<QString> texts;
  texts.reserve(words.size());
  for (const Json& word : words) texts.push_back(word_record_text(word));
  for (int i = 0; i < count;) {
    bool matched_any = false;
    if (!texts[static_cast<std::size_t>(i)].isEmpty()) {
      for (const _Pattern& pattern : patterns) {
        // The words with text from i on, as many as the form has.
        int matched = 0;
        int at = i;
        for (; at < count && matched < pattern.heard.size(); ++at) {
          const QString& text = texts[static_cast<std::size_t>(at)];
          if (text.isEmpty()) continue;
          if (_core(text).toLower() != pattern.heard[matched]) break;
          ++matched;
        }
        if (matched < pattern.heard.size()) continue;
        const int last = at - 1;
        const QString& first_text = texts[static_cast<std::size_t>(i)];
        const QString& last_text = texts[static_cast<std::size_t>(last)];
        const QString first_core = _core(first_text);
        const QString last_core = _core(last_text);
        QString written = pattern.term;
        if (first_core.front().isUpper()) written[0] = written[0].toUpper();
        written = first_text.left(first_text.indexOf(first_core)) + written +
                  last_text.mid(last_text.lastIndexOf(last_core) + last_core.size());
        QStringList before;
        for (int k = i; k <= last; ++k) {
          if (!texts[static_cast<std::size_t>(k)].isEmpty()) before << texts[static_cast<std::size_t>(k)];
        }
        if (before.join(QLatin1Char(' ')) == written) break;  // already as the list writes it
        for (Json record : replacement_words(words, i, last, written)) {
          // The list wrote these words, not the engine: no longer words it was unsure of.
          if (record.is_object()) record.erase("confidence");
          applied.words.push_back(std::move(record));
        }
        ++applied.replaced;
        ++counts[pattern.term];
        i = last + 1;
        matched_any = true;
        break;
      }
    }
    if (!matched_any) {
      applied.words.push_back(words[static_cast<std::size_t>(i)]);
      ++i;
    }
  }
  for (const auto& [term, n] : counts) applied.counts.emplace_back(term, n);
  return applied;
}

QString glossary_message(int replaced) {
  return replaced > 0 ? QStringLiteral("Исправлено по словарю: %1.").arg(replaced) : QString();
}

bool is_ordinary_word(const QString& text) {
  const QString word = trim_unicode(text);
  if (word.isEmpty()) return false;
  bool letter_before = false;
  for (qsizetype i = 0; i < word.size(); ++i) {
    const QChar c = word[i];
    if (c == QLatin1Char('-') && letter_before && i + 1 < word.size()) {
      letter_before = false;
      continue;
    }
    const bool cyrillic_lower = (c >= QChar(0x0430) && c <= QChar(0x044F)) || c == QChar(0x0451);
    if (!cyrillic_lower) return false;
    letter_before = true;
  }
  return letter_before;
}

std::vector<CorrectedForm> apply_word_splices_noting_forms(Json& words, const std::vector<WordSplice>& splices) {
  std::vector<CorrectedForm> forms;
  for (const WordSplice& splice : splices) {
    QStringList before;
    if (words.is_array() && splice.first >= 0 && splice.remove >= 0 &&
        static_cast<std::size_t>(splice.first) + static_cast<std::size_t>(splice.remove) <= words.size()) {
      for (int k = splice.first; k < splice.first + splice.remove; ++k) {
        const QString core = _core(word_record_text(words[static_cast<std::size_t>(k)]));
        if (!core.isEmpty()) before << core;
      }
    }
    QStringList after;
    for (const Json& record : splice.insert) {
      const QString core = _core(word_record_text(record));
      if (!core.isEmpty()) after << core;
    }
    apply_word_splices(words, {splice});
    if (before.isEmpty() || after.isEmpty()) continue;
    CorrectedForm form{before.join(QLatin1Char(' ')), after.join(QLatin1Char(' '))};
    // Each run counts, the same form in two places too: "corrected twice" is what it says.
    if (form.heard != form.written) forms.push_back(std::move(form));
  }
  return forms;
}

std::vector<CorrectedForm> corrected_forms(const Json& words, const std::vector<WordSplice>& splices) {
  Json list = words;
  try {
    return apply_word_splices_noting_forms(list, splices);
  } catch (const std::out_of_range&) {
    return {};
  }
}

}  // namespace glasopis
