#pragma once
// The "Словарь" section of the settings page: the data folder's word list, to add, edit and
// remove terms and their heard forms, and whether learned terms go in without asking. Each change
// is written at once (the list lives in the job database, not in the settings file).
#include <QWidget>

#include "ui/app_context.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace glasopis {

class GlossaryEditor : public QWidget {
  Q_OBJECT
 public:
  explicit GlossaryEditor(AppContext& context, QWidget* parent = nullptr);

  // Reads the list again (terms learned in the job view since).
  void reload();

  QTableWidget* table() const { return table_; }
  QLineEdit* term_input() const { return term_input_; }
  QLineEdit* heard_input() const { return heard_input_; }
  QPushButton* add_button() const { return add_button_; }
  QPushButton* remove_button() const { return remove_button_; }
  QCheckBox* always_box() const { return always_box_; }

  // Adds the term of the two inputs and empties them.
  void add_from_inputs();
  // Removes the selected terms.
  void remove_selected();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _edited(QTableWidgetItem* item);

  AppContext& context_;
  QTableWidget* table_ = nullptr;
  QLineEdit* term_input_ = nullptr;
  QLineEdit* heard_input_ = nullptr;
  QPushButton* add_button_ = nullptr;
  QPushButton* remove_button_ = nullptr;
  QCheckBox* always_box_ = nullptr;
  bool loading_ = false;
};

}  // namespace glasopis
