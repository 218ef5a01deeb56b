#include "modal_boxes.h"

#include <QAbstractButton>
#include <QDialog>
#include <QPointer>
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

void ModalBoxes::onDialog(const QString &objectName, std::function<void(QDialog *)> act)
{
    dialogRules_.append({objectName, std::move(act)});
}

void ModalBoxes::handDialog(QDialog *dialog)
{
    for (const DialogRule &rule : dialogRules_) {
        if (rule.objectName != dialog->objectName())
            continue;
        dialog->setProperty("modalBoxesAnswered", true);
        dialogs.append(dialog->objectName());
        // Out of this timer's slot: the act may open a box, which the next
        // poll then answers.
        QPointer<QDialog> guarded(dialog);
        const auto act = rule.act;
        QTimer::singleShot(0, this, [guarded, act] {
            if (guarded)
                act(guarded);
        });
        return;
    }
}

void ModalBoxes::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (auto *dialog = qobject_cast<QDialog *>(modal); dialog && !qobject_cast<QMessageBox *>(modal)) {
        if (dialog->isVisible() && !dialog->property("modalBoxesAnswered").toBool())
            handDialog(dialog);
        return;
    }
    auto *box = qobject_cast<QMessageBox *>(modal);
    if (!box || !box->isVisible() || box->property("modalBoxesAnswered").toBool())
        return;
    box->setProperty("modalBoxesAnswered", true);
    seen.append({box->windowTitle(), box->text(), box->windowFlags(), box->isModal(), box->standardButtons()});
    for (const Rule &rule : rules_) {
        if (rule.title == box->windowTitle() && (rule.text.isEmpty() || rule.text == box->text())) {
            if (rule.button == QMessageBox::NoButton)
                return;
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
