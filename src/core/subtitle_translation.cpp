#include "core/subtitle_translation.h"

#include <QRegularExpression>
#include <QSet>
#include <array>

#include "core/errors.h"
#include "core/text.h"

namespace glasopis {

namespace {

const std::array kLanguages{
    SubtitleLanguage{"en", u"Английский", u"английский"},
    SubtitleLanguage{"de", u"Немецкий", u"немецкий"},
    SubtitleLanguage{"fr", u"Французский", u"французский"},
    SubtitleLanguage{"es", u"Испанский", u"испанский"},
    SubtitleLanguage{"zh", u"Китайский", u"китайский (упрощённое письмо)"},
    SubtitleLanguage{"uk", u"Украинский", u"украинский"},
    SubtitleLanguage{"kk", u"Казахский", u"казахский"},
};

enum class Script { latin, cyrillic, han };

Script _script_of(const SubtitleLanguage& language) {
  const QString code = QString::fromLatin1(language.code);
  if (code == QLatin1String("zh")) return Script::han;
  if (code == QLatin1String("uk") || code == QLatin1String("kk")) return Script::cyrillic;
  return Script::latin;
}

// Letters of each script in `text`.
struct ScriptCount {
  int latin = 0;
  int cyrillic = 0;
  int han = 0;
};
ScriptCount _count_scripts(const QString& text) {
  ScriptCount count;
  for (const char32_t c : text.toUcs4()) {
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0x24F))
      ++count.latin;
    else if (c >= 0x400 && c <= 0x4FF)
      ++count.cyrillic;
    else if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF))
      ++count.han;
  }
  return count;
}

QString _one_line(const QString& text) {
  QStringList lines;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const QString trimmed = trim_unicode(line);
    if (!trimmed.isEmpty()) lines << trimmed;
  }
  return lines.join(QStringLiteral(" / "));
}

QString _numbers(const QList<int>& numbers) {
  QStringList shown;
  for (qsizetype i = 0; i < numbers.size() && i < 10; ++i) shown << QString::number(numbers[i]);
  if (numbers.size() > 10) shown << QStringLiteral("…");
  return shown.join(QStringLiteral(", "));
}

}  // namespace

std::span<const SubtitleLanguage> subtitle_languages() { return kLanguages; }

const SubtitleLanguage* find_subtitle_language(const QString& code) {
  for (const SubtitleLanguage& language : kLanguages) {
    if (code.compare(QLatin1String(language.code), Qt::CaseInsensitive) == 0) return &language;
  }
  return nullptr;
}

std::vector<SubtitleCue> parse_subrip(const QString& srt) {
  std::vector<SubtitleCue> cues;
  QString text = srt;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  static const QRegularExpression blocks(QStringLiteral("\n[ \t]*\n"));
  for (const QString& block : text.split(blocks, Qt::SkipEmptyParts)) {
    QStringList lines = trim_unicode(block).split(QLatin1Char('\n'));
    if (lines.size() < 2) continue;
    bool ok = false;
    const int number = trim_unicode(lines[0]).toInt(&ok);
    if (!ok || !lines[1].contains(QStringLiteral("-->"))) continue;
    cues.push_back({number, trim_unicode(lines[1]), lines.mid(2).join(QLatin1Char('\n'))});
  }
  return cues;
}

QString write_subrip(const std::vector<SubtitleCue>& cues) {
  QStringList blocks;
  for (const SubtitleCue& cue : cues) blocks << QStringLiteral("%1\n%2\n%3").arg(cue.number).arg(cue.times, cue.text);
  return blocks.join(QStringLiteral("\n\n")) + (blocks.isEmpty() ? QString() : QStringLiteral("\n"));
}

QString _translation_request(const std::vector<SubtitleCue>& batch, const SubtitleLanguage& language) {
  QString request = QStringLiteral(
                        u"Переведи реплики субтитров на %1 язык.\n"
                        u"\n"
                        u"Требования:\n"
                        u"- Каждая реплика — одна строка «номер: текст».\n"
                        u"- Верни ровно те же номера в том же порядке, по одной строке на реплику: не объединяй, "
                        u"не разделяй, не пропускай и не добавляй реплики.\n"
                        u"- Знак « / » внутри реплики — перенос строки, сохрани его.\n"
                        u"- Верни только строки перевода, без пояснений.\n"
                        u"\n"
                        u"## Реплики\n")
                        .arg(QString::fromUtf16(language.in_words));
  for (const SubtitleCue& cue : batch) request += QStringLiteral("%1: %2\n").arg(cue.number).arg(_one_line(cue.text));
  return request;
}

std::optional<QStringList> _read_translation(const QString& reply, const std::vector<SubtitleCue>& batch,
                                             const SubtitleLanguage& language, QString* problem) {
  static const QRegularExpression line(QStringLiteral("^\\s*(?:\\*\\*)?([0-9]{1,6})(?:\\*\\*)?\\s*[:.)]\\s*(.*)$"));
  QHash<int, QString> texts;
  QList<int> repeated;
  QList<int> extra;
  QSet<int> wanted;
  for (const SubtitleCue& cue : batch) wanted.insert(cue.number);
  for (const QString& raw : reply.split(QLatin1Char('\n'))) {
    const QRegularExpressionMatch m = line.match(raw);
    if (!m.hasMatch()) continue;
    const int number = m.captured(1).toInt();
    if (!wanted.contains(number)) {
      extra << number;
      continue;
    }
    if (texts.contains(number)) repeated << number;
    texts.insert(number, trim_unicode(m.captured(2)));
  }
  QList<int> missing;
  QList<int> empty;
  for (const SubtitleCue& cue : batch) {
    if (!texts.contains(cue.number))
      missing << cue.number;
    else if (texts.value(cue.number).isEmpty())
      empty << cue.number;
  }
  QStringList why;
  if (!missing.isEmpty()) why << QStringLiteral("нет реплик %1").arg(_numbers(missing));
  if (!extra.isEmpty()) why << QStringLiteral("лишние реплики %1").arg(_numbers(extra));
  if (!repeated.isEmpty()) why << QStringLiteral("повторены реплики %1").arg(_numbers(repeated));
  if (!empty.isEmpty()) why << QStringLiteral("пустые реплики %1").arg(_numbers(empty));
  if (why.isEmpty()) {
    // The language by its script: a reply still in Russian (or in another script) is no translation.
    QString all;
    QString source;
    int unchanged = 0;
    for (const SubtitleCue& cue : batch) {
      all += texts.value(cue.number) + QLatin1Char(' ');
      source += cue.text + QLatin1Char(' ');
      unchanged += texts.value(cue.number) == _one_line(cue.text) ? 1 : 0;
    }
    const ScriptCount count = _count_scripts(all);
    const int letters = count.latin + count.cyrillic + count.han;
    const Script script = _script_of(language);
    const int in_script = script == Script::latin ? count.latin : script == Script::han ? count.han : count.cyrillic;
    const bool source_has_letters = _count_scripts(source).cyrillic + _count_scripts(source).latin > 0;
    if (letters > 0 && in_script * 2 < letters)
      why << QStringLiteral("перевод не на языке «%1»").arg(QString::fromUtf16(language.label));
    else if (source_has_letters && unchanged * 5 >= static_cast<int>(batch.size()) * 4 && batch.size() >= 2)
      why << QStringLiteral("реплики вернулись без перевода");
  }
  if (!why.isEmpty()) {
    if (problem) *problem = why.join(QStringLiteral("; "));
    return std::nullopt;
  }
  QStringList result;
  for (const SubtitleCue& cue : batch)
    result << texts.value(cue.number).replace(QStringLiteral(" / "), QStringLiteral("\n"));
  return result;
}

QString translate_subtitles(const QString& srt, const SubtitleLanguage& language, const AiTextConfig& config,
                            const ChatComplete& chat, const CodexComplete& codex,
                            const std::function<void(int done, int total)>& progress) {
  std::vector<SubtitleCue> cues = parse_subrip(srt);
  if (cues.empty()) throw AiTextError(QStringLiteral("У записи нет субтитров для перевода."));
  const std::vector<ProviderCandidate> chain = _provider_candidates(config);
  if (chain.empty()) throw AiTextError(QStringLiteral("Не настроен ни один AI-провайдер."));
  const int total = static_cast<int>((cues.size() + kTranslationBatchCues - 1) / kTranslationBatchCues);
  for (int b = 0; b < total; ++b) {
    if (progress) progress(b, total);
    const std::size_t first = static_cast<std::size_t>(b) * kTranslationBatchCues;
    const std::size_t end = std::min(cues.size(), first + kTranslationBatchCues);
    const std::vector<SubtitleCue> batch(cues.begin() + static_cast<std::ptrdiff_t>(first),
                                         cues.begin() + static_cast<std::ptrdiff_t>(end));
    const QString request = _translation_request(batch, language);
    const QString span = QStringLiteral("реплики %1–%2").arg(batch.front().number).arg(batch.back().number);
    std::optional<QStringList> texts;
    QString problem;
    QString failure;
    // The first candidate that answers is asked; a reply that fails the check once more, then the
    // translation is refused: a second wrong reply means the model cannot keep the cues.
    for (const ProviderCandidate& candidate : chain) {
      try {
        for (int attempt = 0; attempt < 2 && !texts; ++attempt) {
          texts = _read_translation(_call_candidate(candidate, request, chat, codex, TRANSLATION_MAX_TOKENS), batch,
                                    language, &problem);
        }
        break;
      } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
        problem.clear();
      }
    }
    if (!texts) {
      throw AiTextError(
          QStringLiteral("Перевод субтитров не принят: %1: %2").arg(span, problem.isEmpty() ? failure : problem));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) cues[first + i].text = texts->at(static_cast<qsizetype>(i));
  }
  if (progress) progress(total, total);
  return write_subrip(cues);
}

}  // namespace glasopis
