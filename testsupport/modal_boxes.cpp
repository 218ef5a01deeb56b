#include "modal_boxes.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>

ModalBoxes::ModalBoxes()
{
    connect(&timer_, &QTimer::timeout, this, &ModalBoxes::poll);
    timer_.start(10);
}

void ModalBoxes::answer(const QString &title, const QString &text, QMessageBox::StandardButton button)
{
    rules_.append({title, text, button});
}

void ModalBoxes::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->property("modalBoxesAnswered").toBool())
        return;
    box->setProperty("modalBoxesAnswered", true);
    seen.append({box->windowTitle(), box->text(), box->windowFlags(), box->isModal()});
    for (const Rule &rule : rules_) {
        if (rule.title == box->windowTitle() && (rule.text.isEmpty() || rule.text == box->text())) {
            if (QAbstractButton *button = box->button(rule.button)) {
                button->click();
                return;
            }
        }
    }
    if (QAbstractButton *button = box->defaultButton())
        button->click();
    else if (!box->buttons().isEmpty())
        box->buttons().first()->click();
    else
        box->accept();
}
