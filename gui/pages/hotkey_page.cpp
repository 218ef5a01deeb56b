// MainWindow: the Hot-Keys page and the keyboard language.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "kestal_syslog.h"

#include <QFile>
#include <QTextStream>

void MainWindow::on_comboBoxHotKey_currentIndexChanged(QString)
{
}

void MainWindow::on_checkBoxFunctionalHotKey_stateChanged(int)
{
}

void MainWindow::on_buttonApplyHotKey_clicked()
{
}

QString MainWindow::getKeymapLanguage()
{
    static const struct {
        const char *code;
        const char *name;
    } languages[] = {{"us", "US"}, {"uk", "UK"}, {"fr", "FR"}, {"de", "DE"}, {"sv", "SW"}, {"no", "NO"}};
    QString line;
    QFile file("/mnt/perm/keymap");
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        line = QTextStream(&file).readLine();
    else
        kestal_syslog(3, "%s", "MainWindow: Can not open file: /mnt/perm/keymap for reading language.\n");
    QString language;
    if (line.isEmpty())
        language = "US";
    for (const auto &entry : languages) {
        if (line == entry.code)
            language = entry.name;
    }
    ui->label_3->setText(language);
    return language;
}

void MainWindow::updateHotKeyInScripts()
{
}
