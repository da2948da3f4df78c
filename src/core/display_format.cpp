#include "core/display_format.h"

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.h"

namespace glasopis {

// UTF-16 literals keep the Russian names intact whatever execution character set the
// compiler is told to use.
const std::array<WhisperLanguage, 100> WHISPER_LANGUAGE_NAMES = {{
    {u"af", u"Afrikaans / африкаанс"},
    {u"am", u"Amharic / амхарский"},
    {u"ar", u"Arabic / арабский"},
    {u"as", u"Assamese / ассамский"},
    {u"az", u"Azerbaijani / азербайджанский"},
    {u"ba", u"Bashkir / башкирский"},
    {u"be", u"Belarusian / белорусский"},
    {u"bg", u"Bulgarian / болгарский"},
    {u"bn", u"Bengali / бенгальский"},
    {u"bo", u"Tibetan / тибетский"},
    {u"br", u"Breton / бретонский"},
    {u"bs", u"Bosnian / боснийский"},
    {u"ca", u"Catalan / каталанский"},
    {u"cs", u"Czech / чешский"},
    {u"cy", u"Welsh / валлийский"},
    {u"da", u"Danish / датский"},
    {u"de", u"German / немецкий"},
    {u"el", u"Greek / греческий"},
    {u"en", u"English / английский"},
    {u"es", u"Spanish / испанский"},
    {u"et", u"Estonian / эстонский"},
    {u"eu", u"Basque / баскский"},
    {u"fa", u"Persian / персидский"},
    {u"fi", u"Finnish / финский"},
    {u"fo", u"Faroese / фарерский"},
    {u"fr", u"French / французский"},
    {u"gl", u"Galician / галисийский"},
    {u"gu", u"Gujarati / гуджарати"},
    {u"ha", u"Hausa / хауса"},
    {u"haw", u"Hawaiian / гавайский"},
    {u"he", u"Hebrew / иврит"},
    {u"hi", u"Hindi / хинди"},
    {u"hr", u"Croatian / хорватский"},
    {u"ht", u"Haitian Creole / гаитянский креольский"},
    {u"hu", u"Hungarian / венгерский"},
    {u"hy", u"Armenian / армянский"},
    {u"id", u"Indonesian / индонезийский"},
    {u"is", u"Icelandic / исландский"},
    {u"it", u"Italian / итальянский"},
    {u"ja", u"Japanese / японский"},
    {u"jw", u"Javanese / яванский"},
    {u"ka", u"Georgian / грузинский"},
    {u"kk", u"Kazakh / казахский"},
    {u"km", u"Khmer / кхмерский"},
    {u"kn", u"Kannada / каннада"},
    {u"ko", u"Korean / корейский"},
    {u"la", u"Latin / латынь"},
    {u"lb", u"Luxembourgish / люксембургский"},
    {u"ln", u"Lingala / лингала"},
    {u"lo", u"Lao / лаосский"},
    {u"lt", u"Lithuanian / литовский"},
    {u"lv", u"Latvian / латышский"},
    {u"mg", u"Malagasy / малагасийский"},
    {u"mi", u"Maori / маори"},
    {u"mk", u"Macedonian / македонский"},
    {u"ml", u"Malayalam / малаялам"},
    {u"mn", u"Mongolian / монгольский"},
    {u"mr", u"Marathi / маратхи"},
    {u"ms", u"Malay / малайский"},
    {u"mt", u"Maltese / мальтийский"},
    {u"my", u"Burmese / бирманский"},
    {u"ne", u"Nepali / непальский"},
    {u"nl", u"Dutch / нидерландский"},
    {u"nn", u"Nynorsk / нюнорск"},
    {u"no", u"Norwegian / норвежский"},
    {u"oc", u"Occitan / окситанский"},
    {u"pa", u"Punjabi / панджаби"},
    {u"pl", u"Polish / польский"},
    {u"ps", u"Pashto / пушту"},
    {u"pt", u"Portuguese / португальский"},
    {u"ro", u"Romanian / румынский"},
    {u"ru", u"Russian / русский"},
    {u"sa", u"Sanskrit / санскрит"},
    {u"sd", u"Sindhi / синдхи"},
    {u"si", u"Sinhala / сингальский"},
    {u"sk", u"Slovak / словацкий"},
    {u"sl", u"Slovenian / словенский"},
    {u"sn", u"Shona / шона"},
    {u"so", u"Somali / сомалийский"},
    {u"sq", u"Albanian / албанский"},
    {u"sr", u"Serbian / сербский"},
    {u"su", u"Sundanese / сунданский"},
    {u"sv", u"Swedish / шведский"},
    {u"sw", u"Swahili / суахили"},
    {u"ta", u"Tamil / тамильский"},
    {u"te", u"Telugu / телугу"},
    {u"tg", u"Tajik / таджикский"},
    {u"th", u"Thai / тайский"},
    {u"tk", u"Turkmen / туркменский"},
    {u"tl", u"Tagalog / тагальский"},
    {u"tr", u"Turkish / турецкий"},
    {u"tt", u"Tatar / татарский"},
    {u"uk", u"Ukrainian / украинский"},
    {u"ur", u"Urdu / урду"},
    {u"uz", u"Uzbek / узбекский"},
    {u"vi", u"Vietnamese / вьетнамский"},
    {u"yi", u"Yiddish / идиш"},
    {u"yo", u"Yoruba / йоруба"},
    {u"zh", u"Chinese / китайский"},
    {u"yue", u"Cantonese / кантонский"},
}};

namespace {

// Banker's rounding, spelled out so it does not depend on the floating-point rounding mode.
double _round_half_even(double value) {
  const double lower = std::floor(value);
  const double diff = value - lower;
  if (diff < 0.5) return lower;
  if (diff > 0.5) return lower + 1.0;
  return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

// A whole number (already integral) as digits, without the "-0" a negative zero would print.
QString _whole(double value) { return QString::number(value + 0.0, 'f', 0); }

// One decimal rounded from the exact binary value with ties to even, as printf does.
// QString::number rounds ties away from zero, which would show 5.25 GB as "5.3 GB".
QString _one_decimal(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return QString::fromLatin1(buffer, result.ptr - buffer);
}

QString _format_duration(std::optional<double> seconds, const QString& label) {
  if (!seconds || !std::isfinite(*seconds)) return QString();
  const double total = std::max(0.0, _round_half_even(*seconds));
  if (total < 60.0) return QStringLiteral("%1: %2 сек").arg(label, _whole(total));
  const double minutes = std::floor(total / 60.0);
  const double rest_seconds = total - minutes * 60.0;
  if (minutes < 60.0) {
    if (rest_seconds == 0.0) return QStringLiteral("%1: %2 мин").arg(label, _whole(minutes));
    return QStringLiteral("%1: %2 мин %3 сек").arg(label, _whole(minutes), _whole(rest_seconds));
  }
  const double hours = std::floor(minutes / 60.0);
  const double rest_minutes = minutes - hours * 60.0;
  if (rest_minutes == 0.0) return QStringLiteral("%1: %2 ч").arg(label, _whole(hours));
  return QStringLiteral("%1: %2 ч %3 мин").arg(label, _whole(hours), _whole(rest_minutes));
}

bool _is_path_separator(QChar c) { return c == u'/' || c == u'\\'; }

// Characters that Windows refuses in file names, plus the C0 controls.
bool _is_unsafe_file_char(QChar c) {
  switch (c.unicode()) {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'/':
    case u'\\':
    case u'|':
    case u'?':
    case u'*':
      return true;
    default:
      return c.unicode() < 0x20;
  }
}

}  // namespace

std::optional<QString> whisper_language_name(QStringView code) {
  for (const WhisperLanguage& language : WHISPER_LANGUAGE_NAMES) {
    if (language.code == code) return language.name.toString();
  }
  return std::nullopt;
}

QString whisper_language_code(const QString& language) {
  const QString wanted = language.trimmed().toLower();
  // Other names Whisper gives or takes for a language of the table.
  static const std::array<std::pair<QStringView, QStringView>, 12> aliases{{
      {u"myanmar", u"my"},
      {u"valencian", u"ca"},
      {u"flemish", u"nl"},
      {u"haitian", u"ht"},
      {u"letzeburgesch", u"lb"},
      {u"pushto", u"ps"},
      {u"panjabi", u"pa"},
      {u"moldavian", u"ro"},
      {u"moldovan", u"ro"},
      {u"sinhalese", u"si"},
      {u"castilian", u"es"},
      {u"mandarin", u"zh"},
  }};
  for (const WhisperLanguage& entry : WHISPER_LANGUAGE_NAMES) {
    // The table's names read "English / русский".
    const QStringView english = entry.name.left(entry.name.indexOf(u" / "));
    if (entry.code == wanted || english.compare(wanted, Qt::CaseInsensitive) == 0) return entry.code.toString();
  }
  for (const auto& [alias, code] : aliases) {
    if (alias == wanted) return code.toString();
  }
  return language.trimmed();
}

QString safe_file_stem(const QString& filename, qsizetype max_bytes) {
  // Only "/" ends a folder: no system allows it in a name. A backslash is a letter of the name on
  // Linux and macOS ("a\\b.mp3"), so it is one of the unsafe characters below, not a separator.
  // Trailing separators name no file and are skipped, as path libraries do.
  qsizetype end = filename.size();
  while (end > 0 && filename.at(end - 1) == u'/') --end;
  qsizetype start = end;
  while (start > 0 && filename.at(start - 1) != u'/') --start;
  QString stem = filename.mid(start, end - start);

  // A leading dot marks a hidden file, not an extension; a trailing one has nothing after it.
  const qsizetype dot = stem.lastIndexOf(u'.');
  if (dot > 0 && dot < stem.size() - 1) stem.truncate(dot);

  QString cleaned;
  cleaned.reserve(stem.size());
  bool in_unsafe_run = false;
  for (const QChar c : stem) {
    if (_is_unsafe_file_char(c)) {
      if (!in_unsafe_run) cleaned.append(u'_');
      in_unsafe_run = true;
    } else {
      cleaned.append(c);
      in_unsafe_run = false;
    }
  }

  // Windows drops trailing dots and spaces from names, and leading ones make hidden or odd files.
  const auto trim_dots_and_spaces = [](const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    const auto trimmed = [](QChar c) { return c == u' ' || c == u'.'; };
    while (first < last && trimmed(text.at(first))) ++first;
    while (last > first && trimmed(text.at(last - 1))) --last;
    return text.mid(first, last - first);
  };
  cleaned = trim_dots_and_spaces(cleaned);

  // Windows keeps device names for itself whatever follows their first dot ("CON", "nul.final").
  static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9]) *(?=\\.|$)"),
                                           QRegularExpression::CaseInsensitiveOption);
  if (const QRegularExpressionMatch m = reserved.match(cleaned); m.hasMatch()) {
    cleaned.insert(m.capturedLength(1), u'_');
  }

  // Long names are cut by whole code points: file systems count bytes, and half a letter would
  // make the name invalid UTF-8.
  qsizetype bytes = 0;
  qsizetype cut = 0;
  while (cut < cleaned.size()) {
    const char16_t c = cleaned.at(cut).unicode();
    const bool pair = QChar::isHighSurrogate(c) && cut + 1 < cleaned.size() && cleaned.at(cut + 1).isLowSurrogate();
    const qsizetype width = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (bytes + width > max_bytes) break;
    bytes += width;
    cut += pair ? 2 : 1;
  }
  cleaned = trim_dots_and_spaces(cleaned.left(cut));
  return cleaned.isEmpty() ? QStringLiteral("transcript") : cleaned;
}

QString full_transcript_file_name(const QString& original_filename, const QString& job_id) {
  const QString tail = QStringLiteral("-%1-full-transcript.md").arg(job_id.left(8));
  return safe_file_stem(original_filename, kFileNameMaxBytes - tail.toUtf8().size()) + tail;
}

bool is_readable_status(const QString& text) {
  const QString trimmed = trim_unicode(text);
  if (trimmed.isEmpty()) return false;
  const qsizetype allowed = std::max<qsizetype>(3, cp_length(trimmed) / 8);
  return trimmed.count(u'?') <= allowed;
}

QString wrappable_path(const QString& path) {
  QString out;
  out.reserve(path.size() + path.size() / 8);
  for (const QChar c : path) {
    out += c;
    if (_is_path_separator(c)) out += QChar(0x200B);
  }
  return out;
}

QString plural_form(std::int64_t count, QStringView one, QStringView few, QStringView many) {
  const std::int64_t tens = (count < 0 ? -count : count) % 100;
  const std::int64_t ones = tens % 10;
  if (tens >= 11 && tens <= 14) return many.toString();
  if (ones == 1) return one.toString();
  if (ones >= 2 && ones <= 4) return few.toString();
  return many.toString();
}

QString count_text(std::int64_t count, QStringView one, QStringView few, QStringView many) {
  return QString::number(count) + QLatin1Char(' ') + plural_form(count, one, few, many);
}

QString format_size(std::int64_t size) {
  static constexpr const char16_t* units[] = {u"Б", u"КБ", u"МБ", u"ГБ"};
  double value = static_cast<double>(size);
  for (int i = 0; i < 4; ++i) {
    if (value < 1024.0 || i == 3) {
      if (i == 0) return QStringLiteral("%1 Б").arg(size);
      return QStringLiteral("%1 %2").arg(_one_decimal(value), QString::fromUtf16(units[i]));
    }
    value /= 1024.0;
  }
  return QString();  // not reached: the last unit always answers
}

QString format_timestamp(std::optional<double> timestamp) {
  if (!timestamp || *timestamp == 0.0) return QString();
  // Keeps the milliseconds within range; no time the store writes comes anywhere near it.
  constexpr double limit = 1e14;
  if (!std::isfinite(*timestamp) || std::fabs(*timestamp) > limit) return QString();
  // Whole milliseconds, floored, so a moment just before a minute never shows the next one.
  const auto msecs = static_cast<qint64>(std::floor(*timestamp * 1000.0));
  return QDateTime::fromMSecsSinceEpoch(msecs).toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

QString format_age(double seconds) {
  // Not finite means a broken clock reading; show it as fresh rather than as garbage.
  const double whole = std::isfinite(seconds) ? std::max(0.0, std::trunc(seconds)) : 0.0;
  if (whole < 60.0) return QStringLiteral("меньше минуты");
  const double minutes = std::floor(whole / 60.0);
  if (minutes < 60.0) return QStringLiteral("%1 мин").arg(_whole(minutes));
  const double hours = std::floor(minutes / 60.0);
  if (hours < 24.0) return QStringLiteral("%1 ч").arg(_whole(hours));
  return QStringLiteral("%1 дн").arg(_whole(std::floor(hours / 24.0)));
}

QString format_transcription_duration(std::optional<double> seconds) {
  return _format_duration(seconds, QStringLiteral("транскрибация"));
}

QString format_processing_duration(std::optional<double> seconds) {
  return _format_duration(seconds, QStringLiteral("вся обработка"));
}

QString format_expected_time(double seconds) {
  const qint64 minutes =
      std::isfinite(seconds) ? std::max<qint64>(1, static_cast<qint64>(std::ceil(seconds / 60.0))) : 1;
  if (minutes < 60) return QStringLiteral("≈ %1 мин").arg(minutes);
  if (minutes % 60 == 0) return QStringLiteral("≈ %1 ч").arg(minutes / 60);
  return QStringLiteral("≈ %1 ч %2 мин").arg(minutes / 60).arg(minutes % 60);
}

QString format_language(const QString& language, std::optional<double> probability) {
  // The window speaks Russian: the table's English name stays for readers of the code list.
  const std::optional<QString> name = whisper_language_name(language);
  const QString label = name ? name->section(QStringLiteral(" / "), -1) : language;
  const QString text = QStringLiteral("язык: ") + label;
  if (!probability || !std::isfinite(*probability)) return text;
  const double percent = _round_half_even(*probability * 100.0);
  return text + QStringLiteral(", уверенность ") + _whole(percent) + u'%';
}

}  // namespace glasopis
