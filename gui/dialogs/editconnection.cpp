/*
 * Edits one stored connection through a form. The constructor fills the widgets from the record
 * with the given name, the slots pass changes on to the shared connform rules, and Save builds a
 * new record from the widgets and puts it where the old one stood. A hidden label keeps the name
 * the dialog was opened with; Save finds the old record by it, because the name field may have
 * changed by then. The main window's document is changed in memory first and written afterwards,
 * with a snapshot taken before the first change.
 */
#include "editconnection.h"
#include "ui_editconnection.h"

#include "kestal_syslog.h"
#include "mainwindow.h"
#include "unit_facts.h"

#include <QKeyEvent>

namespace {

// Every user's references to `oldName` name `newName` instead.
void renameInUsers(QDomDocument &document, const QString &oldName, const QString &newName)
{
    const QDomElement root = document.documentElement();
    // Goes through all Users groups directly under the root, not just the first. Renaming "Lab" to
    // "Lab2" changes both a user's list entry "Lab" and an auto-connect to "Lab"; the comparison
    // is exact, so "lab" stays.
    for (QDomElement users = root.firstChildElement(); !users.isNull(); users = users.nextSiblingElement()) {
        if (users.tagName() != QLatin1String("Users"))
            continue;
        for (QDomElement user = users.firstChildElement("User"); !user.isNull();
             user = user.nextSiblingElement("User")) {
            for (QDomElement child = user.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
                // The auto-connect follows the rename too: it would silently
                // stop otherwise.
                const char *attribute = child.tagName() == QLatin1String("Associated_connections") ? "Connection_Name"
                                        : child.tagName() == QLatin1String("Auto_connect") ? "Auto_Connect_name"
                                                                                            : nullptr;
                if (attribute && child.attribute(attribute) == oldName)
                    child.setAttribute(attribute, newName);
            }
        }
    }
}

} // namespace

EditConnection::EditConnection(MainWindow *mainWindow, const QString &title, const QString &groupTitle,
                               const QString &connectionName, const QString &databasePath)
    : QDialog(nullptr), ui(new Ui::EditConnection), mainWindow(mainWindow), databasePath(databasePath)
{
    ui->setupUi(this);
    kestal_syslog(6, "%s", "### EditConnection Constructor Start ###\n");
    connform::setUpDialog(this, ui->ConnectionGroupBox, mainWindow, title, groupTitle);
    ui->label->setText(connectionName);
    connform::limitLengths(widgets(), 512);
    // loadConnection looks the record up by the text of this field, so the name has to be in it
    // before that call.
    ui->lineEditVMName->setText(connectionName);
    // setupUi has already connected the on_ slots by name, and the first entry added to an empty
    // combo box changes its index. The mode rules can therefore run here, before the type combo is
    // filled.
    ui->comboBoxConnVia->addItems(connform::modeNames());
    ui->comboBoxConnType->addItems({"Private", "Shared"});
    fillColourDepthCombo();
    loadConnection();
    ui->label->hide();
    ui->labelColourDE->hide();
    ui->labelBitE->hide();
    ui->comboBoxColourDE->hide();
    connform::offerBoxes(widgets(), localModelNumber());
    kestal_syslog(6, "%s", "### EditConnection Constructor End ###\n");
}

EditConnection::~EditConnection()
{
    delete ui;
}

connform::Widgets EditConnection::widgets() const
{
    // The values go by position: their order has to match the fields of connform::Widgets. Many
    // share a type, so the compiler would accept two swapped ones.
    return {ui->comboBoxConnVia,  ui->lineEditVMName,   ui->lineEditVMIPAddr,   ui->lineEditVMPort,
            ui->userNameLineEdit, ui->lineEditVMPassword, ui->lineEditVMDomain, ui->lineEditLoadBalEdit,
            ui->ipAddresslabel,   ui->portlabel,        ui->uNameLbl,           ui->passwordlabel,
            ui->domainlabel,      ui->loadBal2Label,    ui->comboBoxConnType,   ui->checkBoxPreEmption,
            ui->checkBoxExtDesk,  ui->checkBoxUSBRedir, ui->checkBoxAudio,      ui->checkBoxNLAEdit,
            ui->checkBoxPersistentConn, ui->comboBoxColourDE};
}

void EditConnection::fillColourDepthCombo()
{
    ui->comboBoxColourDE->addItems({"32", "15"});
}

// If no record has the name, the widgets keep what the constructor put into them.
void EditConnection::loadConnection()
{
    const QString name = ui->lineEditVMName->text();
    for (QDomElement record = connform::connectionsGroup(mainWindow->dbDocument).firstChildElement();
         !record.isNull(); record = record.nextSiblingElement()) {
        if (record.attribute("Name") == name)
            connform::loadRecord(widgets(), record);
    }
}

void EditConnection::on_comboBoxConnVia_currentIndexChanged(int)
{
    connform::applyMode(widgets(), connform::modeOf(ui->comboBoxConnVia->currentText()));
}

void EditConnection::on_comboBoxConnType_currentIndexChanged(int)
{
    connform::typeChanged(widgets());
}

void EditConnection::on_checkBoxNLAEdit_stateChanged(int)
{
}

void EditConnection::on_checkBoxPreEmption_stateChanged(int state)
{
    connform::preEmptionChanged(widgets(), state);
}

void EditConnection::on_cancelConnectionButton_clicked()
{
    kestal_syslog(6, "%s", "EditConnection: Action Cancel Dialog ");
    reject();
}

void EditConnection::on_saveConnectionButton_clicked()
{
    kestal_syslog(5, "%s", "EditConnection: Action Save Connection.\n");
    if (!connform::checkAndBackUp(mainWindow, widgets(), "IP address field is mandatory.", databasePath))
        return;

    QDomDocument &document = mainWindow->dbDocument;
    const QString oldName = ui->label->text();
    const QString name = ui->lineEditVMName->text();
    // QDom elements are handles to shared nodes, so a change made through this one changes the
    // main window's document itself.
    QDomElement connections = connform::connectionsGroup(document);
    QDomElement old;
    for (QDomElement record = connections.firstChildElement(); !record.isNull();
         record = record.nextSiblingElement()) {
        if (record.attribute("Name") == oldName) {
            old = record;
            break;
        }
    }
    // Has to come before replaceChild and renameInUsers, so that it holds the document as it was
    // before this edit.
    const vostdb::DatabaseSnapshot before(document);
    if (!old.isNull()) {
        if (connform::nameTaken(document, name, old)) {
            mainWindow->userMessage("Information", "Same connection name already exist.");
            return;
        }
        const QDomElement record =
            connform::buildRecord(document, widgets(), connform::RecordKind::Edit, connform::messageOf(mainWindow));
        // Nothing has been replaced yet, so leaving here keeps the old record and the dialog stays
        // open.
        if (record.isNull())
            return;
        // Replacing keeps the record's place among its siblings; removing and appending would move
        // it to the end.
        connections.replaceChild(record, old);
    }
    if (name != oldName)
        renameInUsers(document, oldName, name);
    // When saving fails the dialog stays open with the user's input; accept is reached only after
    // a save that worked.
    if (!connform::saveAndSelect(mainWindow, before, name, "EditConnection: Can not open file for writing: %s",
                                 databasePath))
        return;
    kestal_syslog(6, "%s", "EditConnection: Dialog Close");
    accept();
}

void EditConnection::keyPressEvent(QKeyEvent *event)
{
    connform::handleReturn(event, widgets(), ui->saveConnectionButton, [this] { on_saveConnectionButton_clicked(); },
                           ui->cancelConnectionButton, [this] { on_cancelConnectionButton_clicked(); });
}
