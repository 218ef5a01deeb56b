// MainWindow::userMessage: the modal box through which the front end shows
// its errors, warnings and confirmations.
#include "mainwindow.h"

#include "kestal_syslog.h"

#include <QMessageBox>

void MainWindow::userMessage(QString title, QString text)
{
    kestal_syslog(6, "MainWindow: User Message: %s.\n", text.toLatin1().constData());
    QMessageBox box;
    // A title bar without close, minimise or maximise buttons.
    box.setWindowFlags(Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    box.setWindowTitle(title);
    box.setText(text);
    box.setModal(true);
    connect(this, &MainWindow::closeActiveDialogs, &box, &QMessageBox::reject);
    box.exec();
}
