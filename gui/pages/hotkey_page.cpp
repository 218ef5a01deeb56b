// MainWindow: the Hot-Keys page and the keyboard language.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "kestal_syslog.h"

#include <QDomElement>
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

namespace {

// The hot-key combo's entries, in order, with their numbers.
const struct {
    const char *name;
    int number;
} HOT_KEYS[] = {{"Alt-Alt", 2}, {"Crtl-Crtl", 1}, {"PrintScrn", 0}, {"Shift-Shift", 3}, {"Mouse Left+Right", 4}};

} // namespace

QString MainWindow::getHotKeySetting()
{
    QString name;
    const QDomElement root = dbDocument.documentElement();
    for (QDomElement settings = root.firstChildElement("Unit_Settings"); !settings.isNull();
         settings = settings.nextSiblingElement("Unit_Settings")) {
        for (QDomElement key = settings.firstChildElement("Hot_Key"); !key.isNull();
             key = key.nextSiblingElement("Hot_Key")) {
            const QString value = key.attribute("hotkey");
            if (value.isEmpty()) {
                name = "PrintScrn";
                continue;
            }
            for (const auto &entry : HOT_KEYS) {
                if (entry.number != 0 && value.toInt() == entry.number)
                    name = entry.name;
            }
        }
    }
    return name;
}

QString MainWindow::getFunctionalHotKeySetting()
{
    QString setting = "Enable";
    const QDomElement root = dbDocument.documentElement();
    for (QDomElement settings = root.firstChildElement("Unit_Settings"); !settings.isNull();
         settings = settings.nextSiblingElement("Unit_Settings")) {
        for (QDomElement key = settings.firstChildElement("Functional_HotKey"); !key.isNull();
             key = key.nextSiblingElement("Functional_HotKey")) {
            const QString value = key.attribute("key");
            if (!value.isEmpty())
                setting = value == "Disable" ? "Disable" : "Enable";
        }
    }
    return setting;
}

void MainWindow::loadFunctionalHotKeyCheckBox()
{
    ui->checkBoxFunctionalHotKey->setChecked(getFunctionalHotKeySetting() != "Disable");
}

int MainWindow::loadHotKeyPage()
{
    ui->comboBoxHotKey->clear();
    for (const auto &entry : HOT_KEYS)
        ui->comboBoxHotKey->addItem(entry.name);
    const QString name = getHotKeySetting();
    int number = 0;
    for (const auto &entry : HOT_KEYS) {
        if (name == entry.name)
            number = entry.number;
    }
    const int index = ui->comboBoxHotKey->findText(name);
    if (index >= 0) {
        ui->comboBoxHotKey->setCurrentIndex(index);
        if (name == "Mouse Left+Right") {
            ui->checkBoxFunctionalHotKey->setChecked(false);
            ui->checkBoxFunctionalHotKey->setEnabled(false);
        } else {
            loadFunctionalHotKeyCheckBox();
        }
    }
    return number;
}
