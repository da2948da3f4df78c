#pragma once
// The word list of a data folder, kept in the job database beside the jobs (the tables are made
// with the others in schema.cpp): the terms with their heard forms and how often each was
// corrected, the corrections seen that are not terms yet, the terms the user refused, the jobs
// added without the list, and whether a learned term is added without asking. Every call opens
// its own connection, as the job store's do.
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/glossary.h"

namespace glasopis {

// A term that cannot be stored as given; the message says why in Russian.
class GlossaryError : public Error {
 public:
  using Error::Error;
};

// The longest term the list keeps, in code points.
inline constexpr int kMaxGlossaryTermChars = 100;

class GlossaryStore {
 public:
  // The database of a LocalJobStore (which made the tables).
  explicit GlossaryStore(QString database_path);

  // Every term, most corrected first (terms_by_use).
  std::vector<GlossaryTerm> terms() const;
  std::optional<GlossaryTerm> find(const QString& term) const;
  // Adds `term` with the heard forms, or adds the forms to the term already there in any case (its
  // writing stays); gives the stored term. GlossaryError for an empty or overlong term.
  GlossaryTerm add(const QString& term, const QStringList& heard_as = {}) const;
  // The term `old_term` becomes `changed` (its writing and its heard forms; its count stays).
  // GlossaryError when it is gone or another term is already written so.
  GlossaryTerm update(const QString& old_term, const QString& term, const QStringList& heard_as) const;
  // False when there was no such term.
  bool remove(const QString& term) const;
  // Adds to the terms' counts (the replacements made in a job).
  void count_uses(const std::vector<std::pair<QString, int>>& counts) const;

  // One more correction of `heard` into `written`: gives how many times it was made so far.
  // A term that exists already takes the heard form and one more to its count instead (and 0 is
  // given: nothing to offer).
  int note_correction(const CorrectedForm& form) const;
  // The user said no to `term`: it is not offered again.
  void decline(const QString& term) const;
  bool is_declined(const QString& term) const;
  // "Всегда": learned terms go into the list without asking.
  bool adds_without_asking() const;
  void set_adds_without_asking(bool always) const;

  // A job added with "Без словаря": its engine hears no list and nothing is replaced.
  void set_job_uses_glossary(const QString& job_id, bool uses) const;
  bool job_uses_glossary(const QString& job_id) const;

 private:
  QString database_path_;
};

// The terms worth offering from the corrections of one save: each form whose written words are not
// an ordinary word (is_ordinary_word) or that was made twice or more (`times`), and that is
// neither a term already nor refused. Notes every correction in `store`.
std::vector<CorrectedForm> learn_from_corrections(const GlossaryStore& store, const std::vector<CorrectedForm>& forms);

}  // namespace glasopis
