#include "store/glossary.h"

#include "core/text.h"
#include "store/job.h"
#include "store/sqlite.h"

namespace glasopis {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

// One line, single spaces: a term is written as it is shown.
QString _clean(const QString& text) { return parse_heard_forms(QString(text).remove(QLatin1Char(','))).value(0); }

QString _key(const QString& term) { return _clean(term).toLower(); }

QString _checked_term(const QString& term) {
  const QString clean = trim_unicode(QString(term).simplified());
  if (clean.isEmpty()) throw GlossaryError(QStringLiteral("Слово для словаря пустое."));
  if (clean.contains(QLatin1Char(',')))
    throw GlossaryError(
        QStringLiteral("В слове для словаря не может быть запятой: запятые разделяют услышанные формы."));
  if (cp_length(clean) > kMaxGlossaryTermChars)
    throw GlossaryError(QStringLiteral("Слово для словаря длиннее %1 знаков.").arg(kMaxGlossaryTermChars));
  return clean;
}

QStringList _merged(QStringList forms, const QStringList& more, const QString& term) {
  for (const QString& form : more) {
    for (const QString& one : parse_heard_forms(form)) {
      // A heard form the same as the term would replace it by itself.
      if (one.compare(term, Qt::CaseSensitive) == 0) continue;
      if (!forms.contains(one, Qt::CaseInsensitive)) forms << one;
    }
  }
  return forms;
}

GlossaryTerm _read(const Statement& row) {
  return {row.text(0), parse_heard_forms(row.text(1)), static_cast<int>(row.integer(2))};
}

std::optional<GlossaryTerm> _find(Connection& connection, const QString& key) {
  Statement select = connection.prepare("SELECT term, heard_as, corrections FROM glossary_terms WHERE term_key = ?");
  select.bind(1, key);
  if (!select.step()) return std::nullopt;
  return _read(select);
}

void _write(Connection& connection, const QString& key, const GlossaryTerm& term) {
  Statement upsert = connection.prepare(
      "INSERT INTO glossary_terms (term_key, term, heard_as, corrections, added_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (term_key) DO UPDATE SET term = excluded.term, heard_as = excluded.heard_as, "
      "corrections = excluded.corrections");
  upsert.bind(1, key)
      .bind(2, term.term)
      .bind(3, heard_forms_text(term.heard_as))
      .bind(4, term.corrections)
      .bind(5, job_rows::now());
  upsert.run();
}

}  // namespace

GlossaryStore::GlossaryStore(QString database_path) : database_path_(std::move(database_path)) {}

std::vector<GlossaryTerm> GlossaryStore::terms() const {
  Connection connection(database_path_);
  Statement select = connection.prepare("SELECT term, heard_as, corrections FROM glossary_terms");
  std::vector<GlossaryTerm> terms;
  while (select.step()) terms.push_back(_read(select));
  return terms_by_use(std::move(terms));
}

std::optional<GlossaryTerm> GlossaryStore::find(const QString& term) const {
  Connection connection(database_path_);
  return _find(connection, _key(term));
}

GlossaryTerm GlossaryStore::add(const QString& term, const QStringList& heard_as) const {
  const QString clean = _checked_term(term);
  Connection connection(database_path_);
  Transaction transaction(connection, job_rows::kWrite);
  // A term already there keeps its writing (update() changes it): only its forms grow.
  GlossaryTerm stored = _find(connection, clean.toLower()).value_or(GlossaryTerm{clean, {}, 0});
  stored.heard_as = _merged(stored.heard_as, heard_as, stored.term);
  _write(connection, clean.toLower(), stored);
  transaction.commit();
  return stored;
}

GlossaryTerm GlossaryStore::update(const QString& old_term, const QString& term, const QStringList& heard_as) const {
  const QString clean = _checked_term(term);
  Connection connection(database_path_);
  Transaction transaction(connection, job_rows::kWrite);
  const QString old_key = _key(old_term);
  const std::optional<GlossaryTerm> old = _find(connection, old_key);
  if (!old) throw GlossaryError(QStringLiteral("Слова «%1» в словаре уже нет.").arg(old_term));
  if (clean.toLower() != old_key && _find(connection, clean.toLower()))
    throw GlossaryError(QStringLiteral("«%1» уже есть в словаре.").arg(clean));
  Statement remove = connection.prepare("DELETE FROM glossary_terms WHERE term_key = ?");
  remove.bind(1, old_key);
  remove.run();
  GlossaryTerm stored{clean, _merged({}, heard_as, clean), old->corrections};
  _write(connection, clean.toLower(), stored);
  transaction.commit();
  return stored;
}

bool GlossaryStore::remove(const QString& term) const {
  Connection connection(database_path_);
  Statement remove = connection.prepare("DELETE FROM glossary_terms WHERE term_key = ?");
  remove.bind(1, _key(term));
  remove.run();
  return connection.changes() > 0;
}

void GlossaryStore::count_uses(const std::vector<std::pair<QString, int>>& counts) const {
  if (counts.empty()) return;
  Connection connection(database_path_);
  Transaction transaction(connection, job_rows::kWrite);
  Statement add = connection.prepare("UPDATE glossary_terms SET corrections = corrections + ? WHERE term_key = ?");
  for (const auto& [term, n] : counts) {
    add.reset();
    add.bind(1, n).bind(2, _key(term));
    add.run();
  }
  transaction.commit();
}

int GlossaryStore::note_correction(const CorrectedForm& form) const {
  const QString written = _clean(form.written);
  const QString heard = _clean(form.heard);
  if (written.isEmpty() || heard.isEmpty()) return 0;
  Connection connection(database_path_);
  Transaction transaction(connection, job_rows::kWrite);
  if (std::optional<GlossaryTerm> term = _find(connection, written.toLower())) {
    // A term the engine misheard once more: it learns the new form.
    term->heard_as = _merged(term->heard_as, {heard}, term->term);
    ++term->corrections;
    _write(connection, written.toLower(), *term);
    transaction.commit();
    return 0;
  }
  Statement upsert = connection.prepare(
      "INSERT INTO glossary_corrections (heard_key, written, heard, times) VALUES (?, ?, ?, 1) "
      "ON CONFLICT (heard_key, written) DO UPDATE SET times = times + 1, heard = excluded.heard");
  upsert.bind(1, heard.toLower()).bind(2, written).bind(3, heard);
  upsert.run();
  Statement select = connection.prepare("SELECT times FROM glossary_corrections WHERE heard_key = ? AND written = ?");
  select.bind(1, heard.toLower()).bind(2, written);
  const int times = select.step() ? static_cast<int>(select.integer(0)) : 1;
  transaction.commit();
  return times;
}

void GlossaryStore::decline(const QString& term) const {
  Connection connection(database_path_);
  Statement insert = connection.prepare("INSERT OR IGNORE INTO glossary_declined (term_key) VALUES (?)");
  insert.bind(1, _key(term));
  insert.run();
}

bool GlossaryStore::is_declined(const QString& term) const {
  Connection connection(database_path_);
  Statement select = connection.prepare("SELECT 1 FROM glossary_declined WHERE term_key = ?");
  select.bind(1, _key(term));
  return select.step();
}

bool GlossaryStore::adds_without_asking() const {
  Connection connection(database_path_);
  Statement select = connection.prepare("SELECT value FROM glossary_options WHERE name = 'adds_without_asking'");
  return select.step() && select.text(0) == QLatin1String("1");
}

void GlossaryStore::set_adds_without_asking(bool always) const {
  Connection connection(database_path_);
  Statement upsert = connection.prepare(
      "INSERT INTO glossary_options (name, value) VALUES ('adds_without_asking', ?) "
      "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
  upsert.bind(1, always ? QStringLiteral("1") : QStringLiteral("0"));
  upsert.run();
}

void GlossaryStore::set_job_uses_glossary(const QString& job_id, bool uses) const {
  Connection connection(database_path_);
  Statement statement = connection.prepare(uses ? "DELETE FROM glossary_off_jobs WHERE job_id = ?"
                                                : "INSERT OR IGNORE INTO glossary_off_jobs (job_id) VALUES (?)");
  statement.bind(1, job_id);
  statement.run();
}

bool GlossaryStore::job_uses_glossary(const QString& job_id) const {
  Connection connection(database_path_);
  Statement select = connection.prepare("SELECT 1 FROM glossary_off_jobs WHERE job_id = ?");
  select.bind(1, job_id);
  return !select.step();
}

std::vector<CorrectedForm> learn_from_corrections(const GlossaryStore& store, const std::vector<CorrectedForm>& forms) {
  std::vector<CorrectedForm> offers;
  for (const CorrectedForm& form : forms) {
    // A rewritten sentence is no term: only what the list could keep is noted.
    if (form.written.contains(QLatin1Char(',')) || cp_length(form.written) > kMaxGlossaryTermChars) continue;
    const int times = store.note_correction(form);
    if (times == 0) continue;
    if (!is_ordinary_word(form.written) || times >= 2) {
      if (store.is_declined(form.written)) continue;
      if (std::find(offers.begin(), offers.end(), form) == offers.end()) offers.push_back(form);
    }
  }
  return offers;
}

}  // namespace glasopis
