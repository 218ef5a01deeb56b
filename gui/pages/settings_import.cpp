// MainWindow: the System page's Import: a configuration exported to the USB
// stick (".vcfg") becomes this unit's settings, by the unit's role, and the
// unit reboots. Every refusal ends with one box; the stick is unmounted after
// every ending that mounted it; nothing reboots after a failed write.
#include "mainwindow.h"

#include "address_text.h"
#include "atomic_file.h"
#include "configuration_export.h"
#include "database_copy_reader.h"
#include "database_edit.h"
#include "database_files.h"
#include "database_serializer.h"
#include "filedialog.h"
#include "gui_settings_file.h"
#include "kestal_syslog.h"
#include "network_texts.h"
#include "settings_import.h"
#include "shell_helpers.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>

#include <unistd.h>

#include <utility>

namespace settingsimport {

namespace {

const char *const GROUPS[] = {"Connections", "Users", "Unit_Settings", "RX_Devices", "TX_Devices"};
const char *const ADDRESS_FIELDS[] = {"IP_address", "Network_Mask", "Default_Gateway", "DNS_Address",
                                      "DNS_2_Address"};

QDomElement unitSettings(const QDomDocument &document)
{
    return document.documentElement().firstChildElement("Unit_Settings");
}

QDomElement staticIp(const QDomDocument &document)
{
    return unitSettings(document).firstChildElement("Network").firstChildElement("Static_IP");
}

QDomElement management(const QDomDocument &document)
{
    return document.documentElement().firstChildElement("MgmtUnit_Settings").firstChildElement("Mgmt");
}

void emptyGroup(QDomDocument &document, const char *group, const char *record)
{
    QDomElement parent = document.documentElement().firstChildElement(group);
    for (QDomElement child = parent.firstChildElement(record); !child.isNull();) {
        QDomElement next = child.nextSiblingElement(record);
        parent.removeChild(child);
        child = next;
    }
}

} // namespace

bool hasDatabaseShape(const QDomDocument &imported)
{
    const QDomElement root = imported.documentElement();
    if (root.isNull() || root.tagName() != QLatin1String("Data"))
        return false;
    // The groups are checked as far as the root has children: a root
    // without them passes, and the load then puts the default database in
    // its place.
    QDomElement child = root.firstChildElement();
    for (const char *group : GROUPS) {
        if (child.isNull())
            return true;
        if (child.tagName() != QLatin1String(group))
            return false;
        child = child.nextSiblingElement();
    }
    return true;
}

bool keepsAdministrator(const QDomDocument &imported)
{
    const QDomElement users = imported.documentElement().firstChildElement("Users");
    if (users.isNull())
        return true;
    for (QDomElement user = users.firstChildElement("User"); !user.isNull(); user = user.nextSiblingElement("User")) {
        if (user.attribute("User_Name") == QLatin1String("admin"))
            return true;
    }
    return false;
}

ImportedValues importedValues(const QDomDocument &imported)
{
    ImportedValues values;
    const QDomElement importedUnit = unitSettings(imported);
    const QDomElement network = importedUnit.firstChildElement("Network");
    values.dhcpChecked = network.firstChildElement("DHCP").attribute("Set_checked");
    values.staticChecked = network.firstChildElement("Static_IP").attribute("Set_checked");
    values.powerMode = importedUnit.firstChildElement("Power_Mode").attribute("PowerMode");
    values.autoLoginUser = importedUnit.firstChildElement("AutoLogin").attribute("AutoLogUser");
    values.lastUser = importedUnit.firstChildElement("RememberLastUser").attribute("User_name");
    return values;
}

void takeImportedValues(QDomDocument &current, const ImportedValues &values)
{
    QDomElement unit = unitSettings(current);
    // An import that names no power mode leaves the unit's as it is.
    if (!values.powerMode.isEmpty())
        unit.firstChildElement("Power_Mode").setAttribute("PowerMode", values.powerMode);
    unit.firstChildElement("AutoLogin").setAttribute("AutoLogUser", values.autoLoginUser);
    unit.firstChildElement("RememberLastUser").setAttribute("User_name", values.lastUser);
}

QDomDocument ownSettings(const QDomDocument &current)
{
    QDomDocument own;
    QDomElement root = own.appendChild(own.createElement("Data")).toElement();
    const QDomElement network = unitSettings(current).firstChildElement("Network");
    if (!network.isNull())
        root.appendChild(own.createElement("Unit_Settings")).appendChild(own.importNode(network, true));
    const QDomElement mgmt = management(current);
    if (!mgmt.isNull())
        root.appendChild(own.createElement("MgmtUnit_Settings")).appendChild(own.importNode(mgmt, true));
    return own;
}

QDomDocument mergedDatabase(const QDomDocument &current, QDomDocument &&imported, Role role,
                            ImportedValues &values)
{
    values = importedValues(imported);
    QDomDocument merged = std::exchange(imported, QDomDocument());
    QDomElement ownStatic = staticIp(current);
    QDomElement mergedStatic = staticIp(merged);
    if (!mergedStatic.isNull()) {
        for (const char *field : ADDRESS_FIELDS)
            mergedStatic.setAttribute(field, ownStatic.attribute(field));
    }
    if (role == Role::Receiver) {
        emptyGroup(merged, "RX_Devices", "RX");
        emptyGroup(merged, "TX_Devices", "TX");
    } else {
        // A management unit keeps the address it is managed by its units at.
        const QDomElement ownMgmt = management(current);
        QDomElement mergedMgmt = management(merged);
        if (!ownMgmt.isNull() && !mergedMgmt.isNull()) {
            for (const char *field : {"IP_Type", "IP_address", "Network_Mask", "Default_Gateway", "DNS_Address",
                                      "DNS_2_Address", "MAC"})
                mergedMgmt.setAttribute(field, ownMgmt.attribute(field));
        } else if (!ownMgmt.isNull()) {
            QDomElement group = merged.documentElement().firstChildElement("MgmtUnit_Settings");
            if (group.isNull())
                group = merged.documentElement().appendChild(merged.createElement("MgmtUnit_Settings")).toElement();
            group.appendChild(merged.importNode(ownMgmt, true));
        }
    }
    return merged;
}

} // namespace settingsimport

namespace {

const char STICK[] = "/mnt/usb";
const char COPY_A[] = "/mnt/perm/VostDataA.xml";

// The front-end settings file's log lines, with the import's own line for a
// file it cannot write.
constexpr SettingsPathLine IMPORT_UNWRITABLE = "MainWindow: Can not open file %s to write Exported values";
const GuiSettingsLog importSettingsLog = [] {
    GuiSettingsLog log = mainWindowSettingsLog;
    log.unwritableLine = IMPORT_UNWRITABLE;
    return log;
}();
const char DECIPHERED[] = "/mnt/perm/VostDataCopy.xml";

bool stickMounted()
{
    QFile mounts("/proc/mounts");
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 1 && fields[1] == STICK)
            return true;
    }
    return false;
}

// Writes `text` whole, its folder flushed so that the file outlives a power
// cut; false when it could not.
bool replaceText(const char *path, const QByteArray &text)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Text) && file.write(text) == text.size() && file.commit() &&
           vostdb::syncDirectoryOf(QString::fromLatin1(path));
}

} // namespace

void MainWindow::on_importButton_clicked()
{
    using namespace settingsimport;
    kestal_syslog(5, "%s", "MainWindow: Action Import.\n");
    // A deciphered copy left by an earlier run holds another unit's settings.
    QFile::remove(DECIPHERED);
    if (!QFile("/proc/mounts").open(QIODevice::ReadOnly)) {
        userMessage("Error", "Import failed. Cannot open /proc/mounts..., so the Import can't proceed.");
        return;
    }
    runShellCommand("umount -l /mnt/usb");
    ::sleep(1);
    runShellCommand("mount /dev/sda1 /mnt/usb");
    ::sleep(3);
    if (!stickMounted()) {
        userMessage("Error", "Import failed. USB not found.");
        return;
    }
    auto stop = [this](const QString &text) {
        userMessage("Error", text);
        UmountUsbFromGUI();
    };
    if (!QFileInfo(STICK).isDir())
        return stop("Cannot find directory.");

    QString chosen;
    {
        FileDialog chooser(this, "File Import", "*", ".vcfg");
        if (chooser.exec() == QDialog::Rejected) {
            UmountUsbFromGUI();
            return;
        }
        chosen = selectedFileName;
    }
    if (!chosen.endsWith(".vcfg"))
        return stop("Specified File type is not compatible.");
    if (!QFileInfo("/mnt/perm").isDir())
        return stop("Cannot open directory.");

    if (!QFile(COPY_A).open(QIODevice::ReadWrite)) {
        // Nothing to compare with and nowhere to write: nothing is imported.
        kestal_syslog(3, "MainWindow: Import can not open file for writing: %s\n", COPY_A);
        return stop("Error during file Import occurred. Return to factory default.");
    }
    QMessageBox question(QMessageBox::NoIcon, "Import",
                         tr("Settings file already exist. Are you sure you want to overwrite the existing settings?"),
                         QMessageBox::Yes | QMessageBox::No);
    question.setWindowFlags(Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    question.setModal(true);
    if (question.exec() == QMessageBox::No) {
        UmountUsbFromGUI();
        return;
    }

    const Role role = isManagerUnit ? Role::Manager : isManagedReceiver ? Role::ManagedReceiver : Role::Receiver;
    // The database the front end holds is kept as bytes, with the few
    // settings the merge carries over, and let go while the file is read:
    // the two documents are never held together. It is let go only once its
    // bytes are known to read back whole; every ending before the save puts
    // it back.
    const vostdb::DatabaseSnapshot before(dbDocument, vostdb::DatabaseSnapshot::Check::Now);
    if (!before.readsBackWhole()) {
        kestal_syslog(3, "MainWindow: Import refused, the database in memory would not read back: %s",
                      qPrintable(before.fault()));
        return stop("Error during file Import occurred. Return to factory default.");
    }
    const QDomDocument own = ownSettings(dbDocument);
    dbDocument = QDomDocument();
    auto refuse = [this, &before, &stop](const QString &text) {
        before.restore(dbDocument);
        stop(text);
    };

    // Parsed in memory, bounded as any database copy: the deciphered
    // settings never rest on the flash. A file longer than any export is
    // refused unread.
    vostdb::ConfigurationFile file = vostdb::readConfigurationFile(QString(STICK) + "/" + chosen);
    if (file.empty)
        return refuse("Bad File Error.");
    if (!file.read.parsed())
        kestal_syslog(3, "MainWindow: Import refused: %s", qPrintable(file.read.refusal));
    // The import holds the imported document alone: the merge edits it in
    // place, and nothing else keeps it.
    QDomDocument imported = file.read.document;
    const bool parsed = file.read.parsed();
    file = vostdb::ConfigurationFile();
    if (!parsed || !hasDatabaseShape(imported))
        return refuse("File Structure is Corrupted. Import Aborted.");
    // A managed receiver keeps its own users; any other unit takes them.
    if (role != Role::ManagedReceiver && !keepsAdministrator(imported))
        return refuse("File Structure is Corrupted. Import Aborted.");

    const QDomElement ownNetwork = own.documentElement().firstChildElement("Unit_Settings").firstChildElement("Network");
    const QString currentDhcp = ownNetwork.firstChildElement("DHCP").attribute("Set_checked");
    const QDomElement ownStatic = ownNetwork.firstChildElement("Static_IP");
    const QString currentStatic = ownStatic.attribute("Set_checked");
    ImportedValues values;
    if (role == Role::ManagedReceiver) {
        // It keeps its own database: what it takes of the file is read
        // before the file's document goes and its own is read back.
        values = importedValues(imported);
        imported = QDomDocument();
        before.restore(dbDocument);
        takeImportedValues(dbDocument, values);
    } else {
        dbDocument = mergedDatabase(own, std::exchange(imported, QDomDocument()), role, values);
    }
    // Read within bounds is not always written within them (the copies
    // indent each level and write a '"' in a value as six bytes): a database
    // the next start would refuse is not taken.
    const QString fault = vostdb::savedCopyFault(dbDocument);
    if (!fault.isEmpty()) {
        kestal_syslog(3, "MainWindow: Import refused, the saved database would be: %s", qPrintable(fault));
        return refuse("File Structure is Corrupted. Import Aborted.");
    }

    // Copy A alone, as a managed receiver keeps it; both copies elsewhere.
    // A refused save is undone as far as the files allow, and the front end
    // holds what the next start loads.
    const vostdb::SaveProtocol protocol =
        role == Role::ManagedReceiver ? vostdb::SaveProtocol::CopyA : vostdb::SaveProtocol::BothCopies;
    const vostdb::EditSave saved = vostdb::saveOrUndoEdit(dbFiles, before, protocol);
    UmountUsbFromGUI();
    if (saved != vostdb::EditSave::Saved) {
        kestal_syslog(3, "MainWindow: Import can not open file for writing: %s\n", COPY_A);
        userMessage("Error", saved == vostdb::EditSave::Undone
                                 ? QString("Error during file Import occurred. Return to factory default.")
                                 : "Error during file Import occurred. " + vostdb::settingsPartlySavedText);
        return;
    }

    // A management unit keeps its own addressing (its Mgmt record): the
    // imported Unit_Settings choice is a receiver's, so its files stay.
    if (role == Role::Receiver) {
        char broadcast[16] = {};
        computeBroadcastAddress(ownStatic.attribute("IP_address").toLatin1().constData(),
                                ownStatic.attribute("Network_Mask").toLatin1().constData(), broadcast);
        if (currentDhcp != values.dhcpChecked && values.staticChecked == "false") {
            writeDhcpInterfacesFile();
        } else if (currentStatic != values.staticChecked && values.dhcpChecked == "false") {
            if (!replaceText("/usr/local/interfaces",
                             staticInterfacesText(ownStatic.attribute("IP_address"),
                                                  ownStatic.attribute("Network_Mask"), broadcast,
                                                  ownStatic.attribute("Default_Gateway"))))
                kestal_syslog(3, "MainWindow: can not open file for writing: %s.", "/usr/local/interfaces");
            if (!replaceText("/usr/local/resolv.conf",
                             "search lan\n" + resolverText(ownStatic.attribute("DNS_Address"),
                                                            ownStatic.attribute("DNS_2_Address"))))
                kestal_syslog(3, "MainWindow: can not open file for writing: %s!", "/usr/local/resolv.conf");
        }
    }

    // Each key rewritten on its own; the other lines of the file stay.
    if (readGuiSetting("autoLoginUsr") != values.autoLoginUser)
        rewriteGuiSetting("autoLoginUsr", values.autoLoginUser, importSettingsLog);
    if (!values.powerMode.isEmpty() && readGuiSetting("power_mode") != values.powerMode)
        rewriteGuiSetting("power_mode", values.powerMode, importSettingsLog);
    if (readGuiSetting("rememberLastUsrName") != values.lastUser)
        rewriteGuiSetting("rememberLastUsrName", values.lastUser, importSettingsLog);
    if (!values.powerMode.isEmpty() && getPowerButtonMode() != values.powerMode)
        applyPowerButtonMode(values.powerMode == "Manual" ? "DESKTOP" : "SIGNAGE");

    userMessage("Information", "Import successfully completed. The system will reboot now.");
    systemReboot();
}
