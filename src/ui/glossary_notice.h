#pragma once
// The small notice under the job's text that offers a corrected word as a new term of the word
// list: "Добавить «Коши» в словарь?" with Да, Нет and Всегда. It never takes the focus or blocks
// the window; offers from several corrections wait their turn.
#include <QFrame>
#include <deque>

#include "core/glossary.h"
#include "ui/app_context.h"

class QLabel;
class QPushButton;

namespace glasopis {

class GlossaryNotice : public QFrame {
  Q_OBJECT
 public:
  explicit GlossaryNotice(AppContext& context, QWidget* parent = nullptr);

  // Offers `forms` (learn_from_corrections) one after another; a form already waiting is not
  // offered twice.
  void offer(const QString& job_id, const std::vector<CorrectedForm>& forms);
  // The form on show, if any.
  std::optional<CorrectedForm> shown() const;

  // The buttons: the term goes into the list with its heard form; it is not offered again; it
  // goes in and so do later ones without asking.
  void accept();
  void decline();
  void always();

  QLabel* text_label() const { return text_; }
  QPushButton* yes_button() const { return yes_; }
  QPushButton* no_button() const { return no_; }
  QPushButton* always_button() const { return always_; }

 signals:
  // `form` went into the list from a correction of `job_id`.
  void term_added(const QString& job_id, const CorrectedForm& form);

 private:
  struct Offer {
    QString job_id;
    CorrectedForm form;
  };
  void _next();
  void _add_shown();

  AppContext& context_;
  std::deque<Offer> offers_;
  QLabel* text_ = nullptr;
  QPushButton* yes_ = nullptr;
  QPushButton* no_ = nullptr;
  QPushButton* always_ = nullptr;
};

}  // namespace glasopis
