/*
 * Collects the fields of one connection and turns them into a record in the database held in
 * memory. The rules for the fields sit in connform, to which the slots pass the set built by
 * widgets(). Saving has a fixed order: check and back up, refuse a taken name, build the record,
 * take a snapshot, append and link, then write. The dialog closes as accepted only when the write
 * succeeds; each earlier stop leaves it open.
 */
#include "newconnection.h"
#include "ui_newconnection.h"

#include "kestal_syslog.h"
#include "mainwindow.h"
#include "unit_facts.h"

#include <QKeyEvent>

NewConnection::NewConnection(MainWindow *mainWindow, const QString &title, const QString &groupTitle,
                             const QString &databasePath)
    : QDialog(nullptr), ui(new Ui::NewConnection), mainWindow(mainWindow), databasePath(databasePath)
{
    ui->setupUi(this);
    kestal_syslog(6, "%s", "### NewConnection Constructor Start ###\n");
    connform::setUpDialog(this, ui->ConnectionGroupBox, mainWindow, title, groupTitle);
    connform::limitLengths(widgets(), 200);
    // The first item inserted becomes current and runs the mode rules.
    ui->comboBoxConnVia->addItems(connform::modeNames());
    ui->comboBoxConnVia->setCurrentIndex(0);
    // Hidden below but still filled: the box goes to buildRecord with the other widgets, with "32"
    // as its first entry.
    ui->comboBoxColourD->addItems({"32", "15"});
    ui->labelColourD->hide();
    ui->labelBit->hide();
    ui->comboBoxColourD->hide();
    ui->comboBoxConnType->addItems({"Private", "Shared"});
    ui->comboBoxConnType->setCurrentIndex(0);
    connform::offerBoxes(widgets(), localModelNumber());
    kestal_syslog(6, "%s", "### NewConnection Constructor End ###\n");
}

NewConnection::~NewConnection()
{
    delete ui;
}

// The list is filled by position, so its order must follow the fields of connform::Widgets. Two
// neighbours of the same type could be swapped without a compile error. Valid only after setupUi.
connform::Widgets NewConnection::widgets() const
{
    return {ui->comboBoxConnVia,   ui->lineEditNewVMName,  ui->lineEditNewVMIPAddr, ui->lineEditNewVMPort,
            ui->userNameLineEdit,  ui->lineEditNewVMPassword, ui->lineEditNewVMDomain, ui->lineEditLoadBalNew,
            ui->ipAddresslabel,    ui->portlabel,          ui->uNameLbl,           ui->passwordlabel,
            ui->domainlabel,       ui->labelLoadBalNew,    ui->comboBoxConnType,   ui->checkBoxPreEmption,
            ui->checkBoxExtDesk,   ui->checkBoxUSBRedir,   ui->checkBoxAudio,      ui->checkBoxNLANew,
            ui->checkBoxPersistentConn, ui->comboBoxColourD};
}

void NewConnection::on_comboBoxConnVia_currentIndexChanged(int)
{
    connform::applyMode(widgets(), connform::modeOf(ui->comboBoxConnVia->currentText()));
}

void NewConnection::on_comboBoxConnType_currentIndexChanged(int)
{
    connform::typeChanged(widgets());
}

void NewConnection::on_checkBoxNLANew_stateChanged(int)
{
}

void NewConnection::on_checkBoxPreEmption_stateChanged(int state)
{
    connform::preEmptionChanged(widgets(), state);
}

void NewConnection::on_cancelNewConnectionButton_clicked()
{
    kestal_syslog(6, "%s", "NewConnection: Action Cancel Dialog ");
    reject();
}

void NewConnection::on_saveNewConnectionButton_clicked()
{
    kestal_syslog(5, "%s", "NewConnection: Action Save Connection.\n");
    if (!connform::checkAndBackUp(mainWindow, widgets(), "IP address/Host name field is mandatory.", databasePath))
        return;

    QDomDocument &document = mainWindow->dbDocument;
    const QString name = ui->lineEditNewVMName->text();
    // Links from users refer to a connection by its name alone, so a second record of that name
    // could not be told apart.
    if (connform::nameTaken(document, name)) {
        mainWindow->userMessage("Information", "Same connection name already exist.");
        return;
    }
    const QDomElement record =
        connform::buildRecord(document, widgets(), connform::RecordKind::New, connform::messageOf(mainWindow));
    if (record.isNull())
        return;
    // Must be taken before the append, as saveAndSelect receives it as the state to go back to.
    const vostdb::DatabaseSnapshot before(document);
    connform::connectionsGroup(document).appendChild(record);
    // Every administrator may use the new connection.
    const QDomElement root = document.documentElement();
    for (QDomElement users = root.firstChildElement(); !users.isNull(); users = users.nextSiblingElement()) {
        if (users.tagName() != QLatin1String("Users"))
            continue;
        for (QDomElement user = users.firstChildElement(); !user.isNull(); user = user.nextSiblingElement()) {
            // The privilege is matched exactly, case included.
            if (user.tagName() != QLatin1String("User") || user.attribute("Privilege") != QLatin1String("Administrator"))
                continue;
            // Made anew for each user, because a DOM node has one parent and appending it again
            // would move it.
            QDomElement link = document.createElement("Associated_connections");
            link.setAttribute("Connection_Name", name);
            user.appendChild(link);
        }
    }
    if (connform::saveAndSelect(mainWindow, before, name, "Vostgui: Can not open file: %s", databasePath))
        accept();
}

void NewConnection::keyPressEvent(QKeyEvent *event)
{
    connform::handleReturn(event, widgets(), ui->saveNewConnectionButton,
                           [this] { on_saveNewConnectionButton_clicked(); }, ui->cancelNewConnectionButton,
                           [this] { on_cancelNewConnectionButton_clicked(); });
}
