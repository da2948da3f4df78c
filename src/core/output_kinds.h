#pragma once
// The kinds of text a job ends with (the transcript, the AI texts, the word-timed views), one row
// each. The store's columns, the AI stage, the search index, the exports and the job view's tabs
// all loop over this table, so a new kind is one row here plus its default prompt.
#include <QString>
#include <QStringList>
#include <QStringView>
#include <span>
#include <vector>

namespace glasopis {

// How a text is laid out when shown and exported.
enum class OutputLayout {
  plain,         // the transcript: running text (exported as Markdown under its heading)
  markdown,      // AI texts and the per-speaker view
  marked_lines,  // "[00:01:02] text" lines, the times shown as marks
  lines,         // lines kept exactly as they are (SubRip)
};

// What writes a text.
enum class OutputMaker {
  transcription,  // the engine
  words,          // built from the word records (and speaker turns)
  ai_chain,       // the guide-and-post chain: one provider writes all of them, in table order
  ai_tab,         // one request each, from the transcript and the chain's texts
  translation,  // the subtitles translated on request ("Перевести субтитры…"), one kind per language
};

struct OutputKind {
  // The key everywhere: the `local_jobs` column, the JSON export's "outputs" key, the CLI's --tab.
  const char* key;
  // The tab's label ("Саммари") and the word messages and file names use ("саммари", "FAQ").
  const char16_t* label;
  const char16_t* name;
  OutputLayout layout;
  OutputMaker maker;
  // The settings key of the user's prompt and the prompt editor's title; null when not prompted.
  const char* prompt_setting = nullptr;
  const char16_t* prompt_title = nullptr;
  // The prompt used while the user's is empty.
  const QString* default_prompt = nullptr;
  int max_tokens = 0;
  // bm25 weight of the text in the library search.
  double search_weight = 1.0;
  // The export extensions, the first being the default.
  std::span<const char* const> formats;
  // A heading the text is exported under ("# Полная транскрибация").
  const char16_t* export_heading = nullptr;

  QString key_text() const { return QString::fromLatin1(key); }
  QString label_text() const { return QString::fromUtf16(label); }
  QString name_text() const { return QString::fromUtf16(name); }
  bool is_ai() const { return maker == OutputMaker::ai_chain || maker == OutputMaker::ai_tab; }
  // Shown and searched by the time of each line.
  bool has_line_times() const { return maker == OutputMaker::words; }
  bool is(QStringView other) const { return other == QLatin1String(key); }
};

// Every kind in the order the job view shows them.
std::span<const OutputKind> output_kinds();
// The kind with this key, or null.
const OutputKind* find_output_kind(QStringView key);
// Every key, in table order.
const QStringList& output_keys();

// The AI stage's steps in the order they run: the chain's kinds, then the tab kinds; step n (from
// 1) is ai_steps()[n - 1].
const std::vector<const OutputKind*>& ai_steps();
std::vector<const OutputKind*> kinds_made_by(OutputMaker maker);

// The texts of every kind but the transcript (which a job holds on its own), by key.
class OutputTexts {
 public:
  OutputTexts();
  // Throws std::out_of_range for a key that is no such kind.
  QString& operator[](QStringView key);
  const QString& operator[](QStringView key) const;
  bool operator==(const OutputTexts&) const = default;

 private:
  std::vector<QString> texts_;
};

}  // namespace glasopis
