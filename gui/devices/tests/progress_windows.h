// The progress windows that exist: a dialog gives its progress window to the
// main window, so tests look among all widgets, not the dialog's children.
#pragma once

#include <QApplication>
#include <QList>
#include <QProgressDialog>

inline QList<QProgressDialog *> progressWindows()
{
    QList<QProgressDialog *> found;
    for (QWidget *widget : QApplication::allWidgets()) {
        if (auto *progress = qobject_cast<QProgressDialog *>(widget))
            found << progress;
    }
    return found;
}
