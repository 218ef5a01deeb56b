/*
 * Builds two kinds of progress dialog with one style sheet and runs the timed kind's life.
 * openProgressWindow and closeProgressWindow share the owner's pointer, passed by reference: null
 * means no window, so opening creates one and closing sets it back to null. Deleting a timed
 * window emits destroyed, which is what hands input back; the step window has no such connection.
 */
#include "progress_window.h"

#include "mainwindow.h"

#include <QProgressBar>
#include <QProgressDialog>
#include <QTimer>

const char progressBarStyle[] =
    "QProgressBar {border: 1px solid grey;padding: 0.5px;border-radius: 10px;text-align: center;}"
    "QProgressBar::chunk {border-bottom-right-radius: 10px;border-bottom-left-radius: 10px;"
    "border-top-right-radius: 10px;border-top-left-radius: 10px;border: 1px #3399ff;background-color: #3399ff;}";

QProgressDialog *createProgressWindow(MainWindow *mainWindow, const QString &title, const QString &label)
{
    // No parent is passed, so the window lives until its owner deletes it.
    auto *window = new QProgressDialog(label, QString(), 0, 100);
    window->setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    window->setWindowModality(Qt::WindowModal);
    window->setFixedWidth(400);
    window->setCancelButton(nullptr);
    window->setAutoReset(false);
    window->setAutoClose(false);
    window->setWindowTitle(title);
    window->setStyleSheet(progressBarStyle);
    // Bound to the main window: nothing runs once the window is gone.
    QObject::connect(window, &QObject::destroyed, mainWindow, [mainWindow] {
        if (!inputAccepted)
            mainWindow->KandM_acceptRqSlot();
    });
    return window;
}

std::unique_ptr<QProgressDialog> createStepProgressWindow(const QString &title, const QString &label, int maximum)
{
    auto dialog = std::make_unique<QProgressDialog>(label, QString(), 0, maximum);
    dialog->setCancelButton(nullptr);
    dialog->setWindowTitle(title);
    dialog->setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setWindowModality(Qt::WindowModal);
    // Qt otherwise waits four seconds by default before showing the dialog on its own.
    dialog->setMinimumDuration(0);
    dialog->setAutoReset(false);
    dialog->setAutoClose(false);
    dialog->setStyleSheet(QString::fromLatin1(progressBarStyle));
    return dialog;
}

void openProgressWindow(QProgressDialog *&window, QTimer *timer, MainWindow *mainWindow, const QString &title,
                        const QString &label, int tickMs)
{
    // An open window is kept with its old title and label; only the timer restarts, with the new
    // interval.
    if (!window)
        window = createProgressWindow(mainWindow, title, label);
    timer->start(tickMs);
    window->show();
}

void closeProgressWindow(QProgressDialog *&window, QTimer *timer)
{
    // Stopped first, so no tick arrives for a deleted window.
    timer->stop();
    if (window) {
        window->hide();
        delete window;
        window = nullptr;
    }
}

void setProgressWindowValue(QProgressDialog *window, int value)
{
    // The dialog's value is its bar's.
    if (auto *bar = window->findChild<QProgressBar *>(QString(), Qt::FindDirectChildrenOnly))
        bar->setValue(value);
}
