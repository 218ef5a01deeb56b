// Answers the modal message boxes that code under test opens, so a test can
// call a function that shows one and then check what it said:
//
//   ModalBoxes boxes;                      // presses each box's default button
//   w.validateIpAndGateway(...);
//   ASSERT_EQ(boxes.seen.size(), 1);
//   EXPECT_EQ(boxes.seen[0].text, "...");
//
// A rule answers a box with a given title (and text, when given) by another
// button. Widget tests only (QApplication).
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

class ModalBoxes : public QObject
{
public:
    struct Box {
        QString title;
        QString text;
        Qt::WindowFlags flags;
        bool modal;
    };

    ModalBoxes();

    // Boxes titled `title` (and showing `text`, unless it is empty) get `button`.
    void answer(const QString &title, const QString &text, QMessageBox::StandardButton button);

    QList<Box> seen;

private:
    struct Rule {
        QString title, text;
        QMessageBox::StandardButton button;
    };
    void poll();
    QList<Rule> rules_;
    QTimer timer_;
};
