// Answers the modal message boxes that code under test opens, so a test can
// call a function that shows one and then check what it said:
//
//   ModalBoxes boxes;                      // presses each box's default button
//   w.validateIpAndGateway(...);
//   ASSERT_EQ(boxes.seen.size(), 1);
//   EXPECT_EQ(boxes.seen[0].text, "...");
//
// A rule answers a box with a given title (and text, when given) by another
// button. Other modal dialogs (a log-on box, a settings dialog) are handed,
// once each time one opens, to what the test registered for their object name:
//
//   boxes.onDialog("LoginDialog", [](QDialog *d) { ...; d->reject(); });
//
// Widget tests only (QApplication).
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QDialog;

class ModalBoxes : public QObject
{
public:
    struct Box {
        QString title;
        QString text;
        Qt::WindowFlags flags;
        bool modal;
        QMessageBox::StandardButtons buttons;
    };

    ModalBoxes();

    // Boxes titled `title` (and showing `text`, unless it is empty) get
    // `button`; QMessageBox::NoButton leaves them open (for a time-out to close).
    void answer(const QString &title, const QString &text, QMessageBox::StandardButton button);

    // Dialogs named `objectName` are handed to `act`, from the event loop
    // (so `act` may itself open boxes that this helper answers).
    void onDialog(const QString &objectName, std::function<void(QDialog *)> act);

    QList<Box> seen;
    // Object names of the dialogs handed over, in order.
    QStringList dialogs;

private:
    struct Rule {
        QString title, text;
        QMessageBox::StandardButton button;
    };
    struct DialogRule {
        QString objectName;
        std::function<void(QDialog *)> act;
    };
    void poll();
    void handDialog(QDialog *dialog);
    QList<Rule> rules_;
    QList<DialogRule> dialogRules_;
    QTimer timer_;
};
