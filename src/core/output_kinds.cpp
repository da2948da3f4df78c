#include "core/output_kinds.h"

#include <array>
#include <stdexcept>

#include "core/ai_processing.h"
#include "core/processing.h"

namespace glasopis {

namespace {

constexpr const char* kTextFormats[] = {".md", ".docx", ".txt", ".json"};
constexpr const char* kSubtitleFormats[] = {".srt", ".vtt", ".txt", ".docx", ".json"};
// The plain list video sites accept, WebVTT chapters, and a copy of the recording with them.
constexpr const char* kChapterFormats[] = {".txt", ".vtt", ".mkv", ".mp4", ".json"};

using L = OutputLayout;
using M = OutputMaker;

// The AI texts' token budgets and prompts live beside their requests (ai_processing.h).
const std::array kKinds{
    OutputKind{.key = "transcript",
               .label = u"Транскрипт",
               .name = u"транскрипт",
               .layout = L::plain,
               .maker = M::transcription,
               .search_weight = 5.0,
               .formats = kTextFormats,
               .export_heading = u"# Полная транскрибация"},
    OutputKind{.key = "summary",
               .label = u"Саммари",
               .name = u"саммари",
               .layout = L::markdown,
               .maker = M::ai_tab,
               .prompt_setting = "summaryPrompt",
               .prompt_title = u"Промпт для саммари",
               .default_prompt = &DEFAULT_SUMMARY_PROMPT,
               .max_tokens = SUMMARY_MAX_TOKENS,
               .formats = kTextFormats},
    OutputKind{.key = "notes",
               .label = u"Конспект",
               .name = u"конспект",
               .layout = L::markdown,
               .maker = M::ai_tab,
               .prompt_setting = "notesPrompt",
               .prompt_title = u"Промпт для конспекта",
               .default_prompt = &DEFAULT_NOTES_PROMPT,
               .max_tokens = NOTES_MAX_TOKENS,
               .formats = kTextFormats},
    OutputKind{.key = "guide",
               .label = u"Руководство",
               .name = u"руководство",
               .layout = L::markdown,
               .maker = M::ai_chain,
               .prompt_setting = "guidePrompt",
               .prompt_title = u"Промпт для руководства",
               .default_prompt = &LEARNING_GUIDE_PROMPT,
               .max_tokens = GUIDE_MAX_TOKENS,
               .formats = kTextFormats},
    OutputKind{.key = "timestamps",
               .label = u"Таймкоды",
               .name = u"таймкоды",
               .layout = L::marked_lines,
               .maker = M::words,
               .formats = kTextFormats},
    OutputKind{.key = "speakers",
               .label = u"Спикеры",
               .name = u"спикеры",
               .layout = L::markdown,
               .maker = M::words,
               .formats = kTextFormats},
    OutputKind{.key = "checklist",
               .label = u"Чеклист",
               .name = u"чеклист",
               .layout = L::markdown,
               .maker = M::ai_tab,
               .prompt_setting = "checklistPrompt",
               .prompt_title = u"Промпт для чек-листа",
               .default_prompt = &DEFAULT_CHECKLIST_PROMPT,
               .max_tokens = CHECKLIST_MAX_TOKENS,
               .formats = kTextFormats},
    OutputKind{.key = "faq",
               .label = u"FAQ",
               .name = u"FAQ",
               .layout = L::markdown,
               .maker = M::ai_tab,
               .prompt_setting = "faqPrompt",
               .prompt_title = u"Промпт для FAQ",
               .default_prompt = &DEFAULT_FAQ_PROMPT,
               .max_tokens = FAQ_MAX_TOKENS,
               .formats = kTextFormats},
    OutputKind{.key = "subtitles",
               .label = u"Субтитры",
               .name = u"субтитры",
               .layout = L::lines,
               .maker = M::words,
               .formats = kSubtitleFormats},
    OutputKind{.key = "post",
               .label = u"Пост",
               .name = u"пост",
               .layout = L::markdown,
               .maker = M::ai_chain,
               .prompt_setting = "postPrompt",
               .prompt_title = u"Промпт для поста",
               .default_prompt = &DEFAULT_POST_PROMPT,
               .max_tokens = POST_MAX_TOKENS,
               .formats = kTextFormats},
    OutputKind{.key = "chapters",
               .label = u"Главы",
               .name = u"главы",
               .layout = L::lines,
               .maker = M::ai_tab,
               .prompt_setting = "chaptersPrompt",
               .prompt_title = u"Промпт для глав",
               .default_prompt = &DEFAULT_CHAPTERS_PROMPT,
               .max_tokens = CHAPTERS_MAX_TOKENS,
               .formats = kChapterFormats},
    // The translations of the subtitles, one per language of subtitle_languages()
    // (core/subtitle_translation.h), made only when asked for.
    OutputKind{.key = "subtitles_en",
               .label = u"Субтитры (en)",
               .name = u"субтитры-en",
               .layout = L::lines,
               .maker = M::translation,
               .formats = kSubtitleFormats},
    OutputKind{.key = "subtitles_de",
               .label = u"Субтитры (de)",
               .name = u"субтитры-de",
               .layout = L::lines,
               .maker = M::translation,
               .formats = kSubtitleFormats},
    OutputKind{.key = "subtitles_fr",
               .label = u"Субтитры (fr)",
               .name = u"субтитры-fr",
               .layout = L::lines,
               .maker = M::translation,
               .formats = kSubtitleFormats},
    OutputKind{.key = "subtitles_es",
               .label = u"Субтитры (es)",
               .name = u"субтитры-es",
               .layout = L::lines,
               .maker = M::translation,
               .formats = kSubtitleFormats},
    OutputKind{.key = "subtitles_zh",
               .label = u"Субтитры (zh)",
               .name = u"субтитры-zh",
               .layout = L::lines,
               .maker = M::translation,
               .formats = kSubtitleFormats},
    OutputKind{.key = "subtitles_uk",
               .label = u"Субтитры (uk)",
               .name = u"субтитры-uk",
               .layout = L::lines,
               .maker = M::translation,
               .formats = kSubtitleFormats},
    OutputKind{.key = "subtitles_kk",
               .label = u"Субтитры (kk)",
               .name = u"субтитры-kk",
               .layout = L::lines,
               .maker = M::translation,
               .formats = kSubtitleFormats},
};

// Slot of each kind in OutputTexts; -1 for the transcript.
int _slot(QStringView key) {
  int slot = 0;
  for (const OutputKind& kind : kKinds) {
    if (kind.maker == OutputMaker::transcription) continue;
    if (kind.is(key)) return slot;
    ++slot;
  }
  return -1;
}

int _slot_count() {
  int count = 0;
  for (const OutputKind& kind : kKinds) count += kind.maker == OutputMaker::transcription ? 0 : 1;
  return count;
}

}  // namespace

std::span<const OutputKind> output_kinds() { return kKinds; }

const OutputKind* find_output_kind(QStringView key) {
  for (const OutputKind& kind : kKinds) {
    if (kind.is(key)) return &kind;
  }
  return nullptr;
}

const QStringList& output_keys() {
  static const QStringList keys = [] {
    QStringList all;
    for (const OutputKind& kind : kKinds) all << kind.key_text();
    return all;
  }();
  return keys;
}

std::vector<const OutputKind*> kinds_made_by(OutputMaker maker) {
  std::vector<const OutputKind*> kinds;
  for (const OutputKind& kind : kKinds) {
    if (kind.maker == maker) kinds.push_back(&kind);
  }
  return kinds;
}

const std::vector<const OutputKind*>& ai_steps() {
  static const std::vector<const OutputKind*> steps = [] {
    std::vector<const OutputKind*> all = kinds_made_by(OutputMaker::ai_chain);
    for (const OutputKind* kind : kinds_made_by(OutputMaker::ai_tab)) all.push_back(kind);
    return all;
  }();
  return steps;
}

OutputTexts::OutputTexts() : texts_(static_cast<std::size_t>(_slot_count())) {}

QString& OutputTexts::operator[](QStringView key) {
  const int slot = _slot(key);
  if (slot < 0) throw std::out_of_range("no such output kind: " + key.toString().toStdString());
  return texts_[static_cast<std::size_t>(slot)];
}

const QString& OutputTexts::operator[](QStringView key) const { return const_cast<OutputTexts&>(*this)[key]; }

}  // namespace glasopis
