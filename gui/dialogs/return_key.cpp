/*
 * Pairs a condition with an action as two closures that handle() tries in list order; the helpers
 * capture plain widget pointers, so a widget must outlive its rule.
 */
#include "return_key.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QKeyEvent>
#include <QPushButton>

namespace returnkey {

Rule onFocus(QWidget *widget, std::function<void()> act)
{
    return {[widget] { return widget->hasFocus(); }, std::move(act)};
}

Rule when(std::function<bool()> condition, std::function<void()> act)
{
    return {std::move(condition), std::move(act)};
}

Rule openList(QComboBox *box)
{
    return onFocus(box, [box] { box->showPopup(); });
}

Rule toggle(QAbstractButton *box)
{
    return onFocus(box, [box] { box->toggle(); });
}

void handle(QKeyEvent *event, std::initializer_list<Rule> rules)
{
    // Comes before the key test, so dropped keys are accepted too. The keypad's Enter is
    // Qt::Key_Enter and therefore dropped.
    event->accept();
    if (event->key() != Qt::Key_Return)
        return;
    for (const Rule &rule : rules) {
        if (rule.applies()) {
            rule.act();
            return;
        }
    }
}

void noDefaultButtons(QWidget *dialog)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
}

} // namespace returnkey
