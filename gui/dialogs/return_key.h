// The dialogs' keyboard rule: Return acts on the focused control (a button's
// slot, a combo box's list, a check box toggled), and every other key is
// dropped, so Escape or Enter never closes a dialog behind the user's back.
//
// A dialog's keyPressEvent lists what Return does, first match wins:
//
//   void SomeDialog::keyPressEvent(QKeyEvent *event)
//   {
//       returnkey::handle(event, {returnkey::onFocus(ui->saveButton, [this] { on_saveButton_clicked(); }),
//                                 returnkey::openList(ui->comboBox),
//                                 returnkey::toggle(ui->checkBox)});
//   }
//
// and its constructor calls returnkey::noDefaultButtons(this), so no push
// button answers Return on its own.
#pragma once

#include <functional>
#include <initializer_list>

class QAbstractButton;
class QComboBox;
class QKeyEvent;
class QWidget;

namespace returnkey {

struct Rule {
    std::function<bool()> applies;
    std::function<void()> act;
};

// `act` when `widget` has the keyboard focus.
Rule onFocus(QWidget *widget, std::function<void()> act);
// `act` when `condition` holds.
Rule when(std::function<bool()> condition, std::function<void()> act);
// The focused combo box opens its list.
Rule openList(QComboBox *box);
// The focused check box changes state.
Rule toggle(QAbstractButton *box);

// Runs the first rule that applies when `event` is the Return key; accepts
// every key event, so none reaches the base class.
void handle(QKeyEvent *event, std::initializer_list<Rule> rules);

// No push button of `dialog` is a default or auto-default button.
void noDefaultButtons(QWidget *dialog);

} // namespace returnkey
