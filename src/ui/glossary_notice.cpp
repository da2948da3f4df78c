#include "ui/glossary_notice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "store/glossary.h"
#include "store/storage.h"

namespace glasopis {

GlossaryNotice::GlossaryNotice(AppContext& context, QWidget* parent) : QFrame(parent), context_(context) {
  setObjectName(QStringLiteral("glossaryNotice"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 8, 4);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("statusText"));
  text_->setWordWrap(true);
  yes_ = new QPushButton(QStringLiteral("Да"), this);
  no_ = new QPushButton(QStringLiteral("Нет"), this);
  always_ = new QPushButton(QStringLiteral("Всегда"), this);
  always_->setToolTip(QStringLiteral("Добавить и впредь добавлять исправленные имена и термины без вопроса"));
  row->addWidget(text_, 1);
  for (QPushButton* button : {yes_, no_, always_}) {
    // A click answers; the focus stays in the text being corrected.
    button->setFocusPolicy(Qt::NoFocus);
    row->addWidget(button);
  }
  connect(yes_, &QPushButton::clicked, this, [this] { context_.run_user_handler([this] { accept(); }); });
  connect(no_, &QPushButton::clicked, this, [this] { context_.run_user_handler([this] { decline(); }); });
  connect(always_, &QPushButton::clicked, this, [this] { context_.run_user_handler([this] { always(); }); });
  hide();
}

void GlossaryNotice::offer(const QString& job_id, const std::vector<CorrectedForm>& forms) {
  for (const CorrectedForm& form : forms) {
    bool waiting = false;
    for (const Offer& offer : offers_) waiting = waiting || offer.form.written == form.written;
    if (!waiting) offers_.push_back({job_id, form});
  }
  if (isHidden()) _next();
}

std::optional<CorrectedForm> GlossaryNotice::shown() const {
  if (isHidden() || offers_.empty()) return std::nullopt;
  return offers_.front().form;
}

void GlossaryNotice::_next() {
  if (offers_.empty()) {
    hide();
    return;
  }
  const CorrectedForm& form = offers_.front().form;
  text_->setText(QStringLiteral("Добавить «%1» в словарь?").arg(form.written));
  text_->setToolTip(QStringLiteral("Движок написал «%1»: это слово будет исправляться само.").arg(form.heard));
  show();
}

void GlossaryNotice::_add_shown() {
  const Offer offer = offers_.front();
  offers_.pop_front();
  if (context_.store) GlossaryStore(context_.store->database_path()).add(offer.form.written, {offer.form.heard});
  emit term_added(offer.job_id, offer.form);
}

void GlossaryNotice::accept() {
  if (offers_.empty()) return hide();
  _add_shown();
  _next();
}

void GlossaryNotice::decline() {
  if (offers_.empty()) return hide();
  if (context_.store) GlossaryStore(context_.store->database_path()).decline(offers_.front().form.written);
  offers_.pop_front();
  _next();
}

void GlossaryNotice::always() {
  if (context_.store) GlossaryStore(context_.store->database_path()).set_adds_without_asking(true);
  // Whatever waits goes in too: "always" is the answer to each of them.
  while (!offers_.empty()) _add_shown();
  hide();
}

}  // namespace glasopis
