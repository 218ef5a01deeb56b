// Drives the System page's Import (and Export) inside a simulated unit with
// its USB stick, and prints what the front end showed, one fact a line, for
// settings_import_sim_test:
//
//   import_probe export <name>                  Export, saved as <name>.vcfg
//   import_probe seed <address> [dhcp]          this unit's own static address
//                                               (and DHCP chosen), a receiver
//                                               and a transmitter stored
//   import_probe craft <kind> <file name>       a crafted file on the stick,
//                                               <kind> one of empty, blank,
//                                               wrongkey, data, order, deep,
//                                               swells, wide, widest, noadmin,
//                                               largest, longest, overlong
//   import_probe import <file name> [no|managed]
//                                               Import of that file; the
//                                               overwrite question gets Yes
//                                               (or No); "managed": as a
//                                               managed receiver
//
// Lines: "BOX <title>|<text>", "REBOOTED yes|no", "STATIC <address> <mask>
// <gateway> <dhcp>", "DEVICES <receivers> <transmitters>", "MGMT <address>",
// "HELD as copy A|otherwise" (the front end's database against copy A).
#include "mainwindow.h"

#include "config_cipher.h"
#include "configuration_export.h"
#include "database_copy_reader.h"
#include "database_schema.h"
#include "database_serializer.h"
#include "largest_database.h"
#include "modal_boxes.h"

#include <QApplication>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>

namespace {

void say(const QString &line)
{
    std::printf("\n%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void printDatabase(const QString &path)
{
    QFile file(path);
    QDomDocument document;
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(file.readAll())) {
        say("DATABASE unreadable");
        return;
    }
    const QDomElement root = document.documentElement();
    const QDomElement network = root.firstChildElement("Unit_Settings").firstChildElement("Network");
    const QDomElement own = network.firstChildElement("Static_IP");
    say(QStringList{"STATIC", own.attribute("IP_address"), own.attribute("Network_Mask"),
                    own.attribute("Default_Gateway"), network.firstChildElement("DHCP").attribute("Set_checked")}
            .join(' '));
    say(QString("DEVICES %1 %2")
            .arg(root.firstChildElement("RX_Devices").elementsByTagName("RX").size())
            .arg(root.firstChildElement("TX_Devices").elementsByTagName("TX").size()));
    say("MGMT " + root.firstChildElement("MgmtUnit_Settings").firstChildElement("Mgmt").attribute("IP_address"));
    say("POWER " + root.firstChildElement("Unit_Settings").firstChildElement("Power_Mode").attribute("PowerMode"));
    QStringList users;
    for (QDomElement user = root.firstChildElement("Users").firstChildElement("User"); !user.isNull();
         user = user.nextSiblingElement("User"))
        users << user.attribute("User_Name");
    say("USERS " + users.join(' '));
}

QString craftedText(const QString &kind)
{
    if (kind == "empty")
        return QString();
    if (kind == "blank")
        return "\n";
    if (kind == "wrongkey")
        return ConfigCipher(0x0123456789abcdefULL).encryptTextToBase64("<Data><Connections/></Data>");
    QString xml = kind == "data" ? "<Data/>"
                                 : "<Data><Connections/><Unit_Settings/><Users/><RX_Devices/><TX_Devices/></Data>";
    if (kind == "deep") // nested beyond any database, as a hostile file would be
        xml = "<Data>" + QString("<Connections>").repeated(5000) + QString("</Connections>").repeated(5000) + "</Data>";
    if (kind == "swells") {
        // Within a copy's bounds as read, beyond them once written as the
        // copies are: a '"' in a value quoted with apostrophes is one byte
        // as read and six ("&quot;") as written.
        xml = QString::fromUtf8(vostdb::serializeDatabase(vostdb::buildDefaultDatabase(false)));
        xml.replace("</Data>", "<a b='" + QString(int(vostdb::maxCopyBytes / 5), '"') + "'/></Data>");
    }
    if (kind == "wide" || kind == "widest") {
        // A whole database whose Connections element has 40,000 attributes,
        // or as many as the bound on nodes leaves: every save would list
        // them for minutes.
        xml = QString::fromUtf8(vostdb::serializeDatabase(vostdb::buildDefaultDatabase(false)));
        const qint64 count = kind == "wide" ? 40000 : vostdb::maxCopyNodes - vostdb::measureCopy(xml.toUtf8()).nodes;
        QString attributes;
        for (qint64 i = 0; i < count; ++i)
            attributes += QString(" a%1=\"\"").arg(i);
        xml.replace("<Connections>", "<Connections" + attributes + ">");
    }
    if (kind == "longest" || kind == "overlong") {
        // A small export and line feeds, which Base64 skips, up to the
        // longest file the import reads, and one byte past it.
        const QString text = ConfigCipher(configFileKey()).encryptTextToBase64(
            QString::fromUtf8(vostdb::serializeDatabase(vostdb::buildDefaultDatabase(false))));
        const qint64 size = vostdb::maxConfigurationFileSize + (kind == "overlong" ? 1 : 0);
        return text + QString(int(size - text.size()), '\n');
    }
    if (kind == "largest")
        xml = QString::fromUtf8(vostdb::serializeDatabase(dbtest::largestDatabase()));
    if (kind == "noadmin") {
        // A whole database whose only user is not "admin".
        QDomDocument document = vostdb::buildDefaultDatabase(false);
        document.documentElement().firstChildElement("Users").firstChildElement("User").setAttribute("User_Name",
                                                                                                     "guest");
        xml = document.toString(1);
    }
    return ConfigCipher(configFileKey()).encryptTextToBase64(xml);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QString scenario = argv[1];
    if (scenario == "craft" && argc == 4) {
        if (std::system("mount /dev/sda1 /mnt/usb") != 0)
            return 1;
        QFile file(QString("/mnt/usb/") + argv[3]);
        const bool written = file.open(QIODevice::WriteOnly) && file.write(craftedText(argv[2]).toLatin1()) >= 0;
        file.close();
        std::system("umount /mnt/usb");
        return written ? 0 : 1;
    }

    MainWindow w;
    // The reboot is recorded, not made.
    QFile::remove("/tmp/reboot.log");
    {
        QFile recorder("/tmp/reboot-record");
        recorder.open(QIODevice::WriteOnly);
        recorder.write("#!/bin/sh\necho \"$@\" >> /tmp/reboot.log\n");
        recorder.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    w.rebootProgram = "/tmp/reboot-record";
    ModalBoxes boxes;
    const QString name = argv[2];
    const QString option = argc > 3 ? argv[3] : "";
    boxes.answer("Import", "", option == "no" ? QMessageBox::No : QMessageBox::Yes);
    if (option == "managed")
        w.isManagedReceiver = 1;
    boxes.answer("Export File", "", QMessageBox::Yes);
    boxes.onDialog("FileDialog", [&](QDialog *chooser) {
        if (scenario == "export") {
            chooser->findChild<QLineEdit *>("lineEditFileName")->setText(name);
        } else {
            auto *table = chooser->findChild<QListWidget *>("filesTable");
            const QList<QListWidgetItem *> found = table->findItems(name, Qt::MatchExactly);
            if (found.isEmpty()) {
                say("NOT LISTED " + name);
                chooser->reject();
                return;
            }
            table->setCurrentItem(found.first());
        }
        chooser->findChild<QPushButton *>("okButton")->click();
    });
    if (scenario == "seed") {
        QDomElement root = w.dbDocument.documentElement();
        const QDomElement network = root.firstChildElement("Unit_Settings").firstChildElement("Network");
        network.firstChildElement("Static_IP").setAttribute("IP_address", name);
        const bool dhcp = argc > 3 && QString(argv[3]) == "dhcp";
        network.firstChildElement("Static_IP").setAttribute("Set_checked", dhcp ? "false" : "true");
        network.firstChildElement("DHCP").setAttribute("Set_checked", dhcp ? "true" : "false");
        for (const char *kind : {"RX", "TX"}) {
            QDomElement device = w.dbDocument.createElement(kind);
            device.setAttribute("Name", QString("seeded-") + kind);
            root.firstChildElement(QString(kind) + "_Devices").appendChild(device);
        }
        if (!w.dbFiles.saveBothCopies("import_probe"))
            return 1;
        printDatabase("/mnt/perm/VostDataA.xml");
        return 0;
    }
    if (scenario == "export")
        QMetaObject::invokeMethod(&w, "on_exportButton_clicked");
    else if (scenario == "import")
        QMetaObject::invokeMethod(&w, "on_importButton_clicked");
    else
        return 2;
    for (const ModalBoxes::Box &box : boxes.seen)
        say("BOX " + box.title + "|" + box.text);
    QElapsedTimer clock;
    clock.start();
    while (!QFile::exists("/tmp/reboot.log") && clock.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    say(QFile::exists("/tmp/reboot.log") ? "REBOOTED yes" : "REBOOTED no");
    printDatabase("/mnt/perm/VostDataA.xml");
    // The database the front end holds once the import ended: the one its
    // copy holds, whether the import was taken or refused.
    {
        QFile copy("/mnt/perm/VostDataA.xml");
        const bool same = copy.open(QIODevice::ReadOnly) && copy.readAll() == vostdb::serializeDatabase(w.dbDocument);
        say(same ? "HELD as copy A" : "HELD otherwise");
    }
    say(QFile::exists("/mnt/perm/VostDataCopy.xml") ? "DECIPHERED left" : "DECIPHERED none");
    return 0;
}
