// The progress window of a long operation (discovery, a remote job, an
// address change): window-modal, a title bar without buttons, kept on top,
// 400 pixels wide, range 0 to 100, no cancel button, never reset or closed
// by reaching its maximum. Its owner moves it with a timer and deletes it
// when the operation ends.
//
// While a progress window holds the screen the owner blocks input
// (MainWindow::KandM_ignoreRqSlot). Whatever path ends the operation, the
// window's deletion gives input back (MainWindow::KandM_acceptRqSlot), so the
// front end is never left deaf to its user.
#pragma once

#include <QString>

#include <memory>

class MainWindow;
class QProgressDialog;
class QTimer;

extern const char progressBarStyle[];

QProgressDialog *createProgressWindow(MainWindow *mainWindow, const QString &title, const QString &label);

// A window-modal progress window of range 0 to `maximum` that its caller
// drives step by step and shows itself: a title bar without buttons, no
// cancel button, never reset or closed by reaching its maximum.
std::unique_ptr<QProgressDialog> createStepProgressWindow(const QString &title, const QString &label, int maximum);

// Shows `window` (created first when there is none) and starts the timer
// that moves it every `tickMs` milliseconds.
void openProgressWindow(QProgressDialog *&window, QTimer *timer, MainWindow *mainWindow, const QString &title,
                        const QString &label, int tickMs);
// Stops the timer and deletes the window, if there is one.
void closeProgressWindow(QProgressDialog *&window, QTimer *timer);

// Moves the bar of a window made by createProgressWindow to `value` (a value
// outside its range is ignored), and does nothing else. The owner's timer
// calls it from the event loop. QProgressDialog::setValue is not used for
// that: for a modal window it runs the event loop itself, so the answer of
// the operation, which closes and deletes the window, would be handled in the
// middle of the tick and setValue would go on in the deleted window.
void setProgressWindowValue(QProgressDialog *window, int value);
