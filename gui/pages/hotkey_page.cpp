// MainWindow: the Hot-Keys page and the keyboard language.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "atomic_file.h"
#include "database_edit.h"
#include "hotkey_script.h"
#include "kestal_syslog.h"

#include <QDomElement>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

#include <cstdio>

namespace {

const char PREVIOUS_CONNECTION[] = "/tmp/prevConnection.sh";
// Must stay equal to the mouse entry's name in HOT_KEYS: the slots recognise that entry by
// comparing the combo's text with this one.
const char MOUSE_ENTRY[] = "Mouse Left+Right";
const char MOUSE_TEXT[] = "To bring up On-Screen-Display hold down Left and Right \nmouse buttons for 1 sec.";
const char PLAIN_TEXT[] = "To bring up On-Screen-Display press Hot-Key.";
const char GROUP_BOX_STYLE[] = "QGroupBox {font-size: 14px; font-weight: bold;}";

QString functionalKeysText()
{
    return QStringLiteral("To bring up On-Screen-Display press Hot-Key followed by ") + "\"o\"" +
           ".\nTo go to previous connection press Hot-Key followed by " + "\"p\"" + ".";
}

// Sets `attribute` on every `name` child of each Unit_Settings, appending one
// to a Unit_Settings gone through while none had been found yet.
void setUnitSetting(QDomDocument &document, const char *name, const char *attribute, const QString &value)
{
    // Shared by all Unit_Settings and not reset for each, so at most one element is created in a
    // call. A document with no Unit_Settings is left unchanged.
    bool found = false;
    for (QDomElement settings = document.documentElement().firstChildElement("Unit_Settings"); !settings.isNull();
         settings = settings.nextSiblingElement("Unit_Settings")) {
        for (QDomElement element = settings.firstChildElement(name); !element.isNull();
             element = element.nextSiblingElement(name)) {
            element.setAttribute(attribute, value);
            found = true;
        }
        if (!found) {
            QDomElement element = document.createElement(name);
            element.setAttribute(attribute, value);
            settings.appendChild(element);
            found = true;
        }
    }
}

} // namespace

// Sets, replaces or removes the "--hotkey" option in a command line; an empty value removes it.
// With "run --hotkey 2 host", the value "4" gives "run --hotkey 4 host" and an empty one gives
// "run host"; "run host" with "4" also becomes "run --hotkey 4 host". Splitting and joining at
// single spaces keeps repeated spaces and line feeds as they were.
QString rewriteHotKeyOption(const QString &script, const QString &value)
{
    QStringList words = script.split(QLatin1Char(' '));
    bool found = false;
    for (int i = 0; i < words.size(); ++i) {
        if (words[i] == "--hotkey") {
            found = true;
            if (value.isEmpty()) {
                // The option's argument goes first, while i + 1 still points at it.
                if (i + 1 < words.size())
                    words.removeAt(i + 1);
                words.removeAt(i);
                // The next word has moved into this slot, so the index steps back to let the loop
                // examine it.
                --i;
            } else if (i + 1 < words.size()) {
                words[i + 1] = value;
            }
            continue;
        }
        // Only at the last word is it certain that the option is absent. It is put in front of
        // that word, which therefore stays last.
        if (i == words.size() - 1 && !found && !value.isEmpty()) {
            words[i] = "--hotkey " + value + " " + words[i];
            break;
        }
    }
    return words.join(QLatin1Char(' '));
}

// Brings the script in step with the chosen hot key; an empty value takes the option out. No
// script means there is nothing to update, which is not logged as an error.
void MainWindow::rewritePreviousConnectionHotKey(const QString &value)
{
    if (!QFile::exists(PREVIOUS_CONNECTION))
        return;
    QFile in(PREVIOUS_CONNECTION);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) {
        kestal_syslog(3, "MainWindow: Can not open file for reading: %s", PREVIOUS_CONNECTION);
        std::printf("Vostgui: Can not open file for reading: %s", PREVIOUS_CONNECTION);
        std::fflush(stdout);
        return;
    }
    const QString script = QString::fromUtf8(in.readAll());
    in.close();
    // Replaced whole, keeping the script's mode: the start script may run it
    // at any moment.
    QSaveFile out(PREVIOUS_CONNECTION);
    // The steps run in order and the first failure ends the chain. The script is replaced only by
    // commit(), so a failed open or write leaves the old one in place.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text) ||
        out.write(rewriteHotKeyOption(script, value).toUtf8()) < 0 || !out.commit() ||
        !vostdb::syncDirectoryOf(PREVIOUS_CONNECTION))
        kestal_syslog(3, "MainWindow: Can not open file:%s for writing", PREVIOUS_CONNECTION);
}

namespace {

// The hot-key combo's entries, in order, with their numbers.
const struct {
    const char *name;
    // 0 is stored as an empty attribute and means no "--hotkey" option in the script; the other
    // numbers are written as they are.
    int number;
} HOT_KEYS[] = {{"Alt-Alt", 2}, {"Crtl-Crtl", 1}, {"PrintScrn", 0}, {"Shift-Shift", 3}, {"Mouse Left+Right", 4}};

} // namespace

// The mouse entry excludes the functional keys, so choosing it unticks and locks the box. Any
// other entry unlocks the box but does not tick it again; the label follows the box's present
// state.
void MainWindow::on_comboBoxHotKey_currentIndexChanged(QString text)
{
    if (text == MOUSE_ENTRY) {
        ui->labelHotKey->setText(MOUSE_TEXT);
        ui->checkBoxFunctionalHotKey->setChecked(false);
        ui->checkBoxFunctionalHotKey->setEnabled(false);
        return;
    }
    ui->checkBoxFunctionalHotKey->setEnabled(true);
    ui->labelHotKey->setText(ui->checkBoxFunctionalHotKey->isChecked() ? functionalKeysText() : PLAIN_TEXT);
}

void MainWindow::on_checkBoxFunctionalHotKey_stateChanged(int state)
{
    if (state == Qt::Checked)
        ui->labelHotKey->setText(functionalKeysText());
    else if (ui->comboBoxHotKey->currentText() == MOUSE_ENTRY)
        ui->labelHotKey->setText(MOUSE_TEXT);
    else
        ui->labelHotKey->setText(PLAIN_TEXT);
}

// Backs up the database, then writes one attribute under Unit_Settings through applyDatabaseEdit.
// True means the edit was applied; a failure is logged here, so callers need only decide whether
// to go on.
bool MainWindow::saveUnitSetting(const char *name, const char *attribute, const QString &value)
{
    dbFiles.backupDatabaseFile(dbFileName);
    if (vostdb::applyDatabaseEdit(
            dbFiles,
            [name, attribute, &value](QDomDocument &document) { setUnitSetting(document, name, attribute, value); },
            vostdb::SaveProtocol::LiveCopy,
            [this](const QString &title, const QString &text) { userMessage(title, text); }))
        return true;
    kestal_syslog(3, "MainWindow: Can not open file for writing: %s", dbFileName.toLocal8Bit().constData());
    return false;
}

void MainWindow::saveFunctionalHotKey(QString value)
{
    saveUnitSetting("Functional_HotKey", "key", value);
}

// Saves both settings from the page in two separate database edits, then updates the script.
void MainWindow::on_buttonApplyHotKey_clicked()
{
    kestal_syslog(5, "%s", "MainWindow: Action Save Hot-Key.\n");
    const QString entry = ui->comboBoxHotKey->currentText();
    QString value;
    for (const auto &key : HOT_KEYS) {
        // PrintScrn has number 0 and leaves the value empty, while "Shift-Shift" gives "3".
        if (entry == key.name && key.number != 0)
            value = QString::number(key.number);
    }
    saveFunctionalHotKey(ui->checkBoxFunctionalHotKey->isChecked() ? "Enable" : "Disable");
    // The script is changed only after the database has taken the key, so a failed save does not
    // leave the script with a key that was never stored.
    if (!saveUnitSetting("Hot_Key", "hotkey", value))
        return;
    rewritePreviousConnectionHotKey(value);
}

// Turns the code on the keymap file's first line into a display name, shows it in the label and
// returns it. A file that is unreadable or starts with an empty line counts as "US"; a code
// outside the table gives an empty name. The comparison is exact, so "sv" gives "SW" but "SV" does
// not match.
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

// Takes the number from loadHotKeyPage, so the page's widgets are refilled from the database as
// well. Number 0 becomes an empty value, which removes the option from the script.
void MainWindow::updateHotKeyInScripts()
{
    const int number = loadHotKeyPage();
    rewritePreviousConnectionHotKey(number != 0 ? QString::number(number) : QString());
}

// Returns the combo entry's name for the stored key, or an empty string when no Hot_Key gives one.
// With several elements the last recognised value wins; an unknown number leaves the earlier
// result standing.
QString MainWindow::getHotKeySetting()
{
    QString name;
    const QDomElement root = dbDocument.documentElement();
    for (QDomElement settings = root.firstChildElement("Unit_Settings"); !settings.isNull();
         settings = settings.nextSiblingElement("Unit_Settings")) {
        for (QDomElement key = settings.firstChildElement("Hot_Key"); !key.isNull();
             key = key.nextSiblingElement("Hot_Key")) {
            const QString value = key.attribute("hotkey");
            // An absent attribute reads as empty too, so it also means PrintScrn.
            if (value.isEmpty()) {
                name = "PrintScrn";
                continue;
            }
            for (const auto &entry : HOT_KEYS) {
                // toInt() gives 0 for text that is not a number; leaving out entry 0 keeps such
                // text from being taken for PrintScrn.
                if (entry.number != 0 && value.toInt() == entry.number)
                    name = entry.name;
            }
        }
    }
    return name;
}

// Enabled unless the database says otherwise: the last non-empty "key" decides, and any text but
// "Disable" counts as "Enable".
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

// Refills the page from the database and returns the stored key's number, which
// updateHotKeyInScripts passes on to the script. The combo is cleared first so that repeated loads
// do not double its entries.
int MainWindow::loadHotKeyPage()
{
    ui->comboBoxHotKey->clear();
    ui->groupBoxHotKey->setStyleSheet(GROUP_BOX_STYLE);
    for (const auto &entry : HOT_KEYS)
        ui->comboBoxHotKey->addItem(entry.name);
    const QString name = getHotKeySetting();
    // Stays 0 for PrintScrn and also when no key was recognised, so the caller cannot tell the two
    // apart.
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
            // Loaded after the entry is selected, because a change of entry can run the combo's
            // slot, which also acts on this box.
            loadFunctionalHotKeyCheckBox();
        }
    }
    return number;
}
