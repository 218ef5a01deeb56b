// Log-on on a managed receiver: the database is pulled from the manager over
// the real SSH server of a simulated management unit, at start-up and at each
// log-on; when the manager cannot be reached the receiver's own database
// decides. Runs inside the simulated receiver "rx" of the database tests' LAN
// (in_unit_main.cpp), on Qt's offscreen platform.
#include "database_files.h"
#include "database_pull.h"
#include "database_schema.h"
#include "database_serializer.h"
#include "database_test_support.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "result_codes.h"
#include "ssh_scp.h"
#include "ssh_session.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace vostdb;
using namespace dbtest;

namespace {

// Addresses of the units of the CTest fixture (gui/database/tests/CMakeLists.txt).
constexpr const char *MANAGER = "198.18.0.50";
constexpr const char *NOBODY = "198.18.0.59";

QString ownMac()
{
    return QString::fromLatin1(fileBytes("/sys/class/net/eth0/address")).trimmed();
}

// A receiver's database that lists this unit among the receivers (so it is
// managed) and holds one user besides admin.
QByteArray managedDatabase(const QString &user)
{
    QDomDocument document = buildDefaultDatabase(false);
    QDomElement rx = document.createElement("RX");
    rx.setAttribute("Name", "this receiver");
    rx.setAttribute("MAC", ownMac());
    document.documentElement().firstChildElement("RX_Devices").appendChild(rx);
    QDomElement record = document.createElement("User");
    record.setAttribute("User_Name", user);
    record.setAttribute("Password", "pw");
    record.setAttribute("Privilege", "User");
    document.documentElement().firstChildElement("Users").appendChild(record);
    return serializeDatabase(document);
}

QByteArray md5Line(const QByteArray &bytes)
{
    putFile("/tmp/logon-pull-md5", bytes);
    const QByteArray line = DatabaseFiles::md5OfFile("/tmp/logon-pull-md5").toLatin1() + '\n';
    QFile::remove("/tmp/logon-pull-md5");
    return line;
}

// Lays copy A and its checksum on the manager through its SSH server.
void layOnManager(const QByteArray &copy)
{
    ASSERT_EQ(SSHInit(), 0);
    const int sock = SSHGetSocket(MANAGER);
    LIBSSH2_SESSION *session = SSHCreateSession();
    ASSERT_TRUE(sock >= 0 && session);
    ASSERT_EQ(SSHConnect(session, sock, MANAGER, "root", "password"), 0);
    for (const auto &[path, bytes] : {std::pair<QString, QByteArray>{copyAPath, copy}, {checksumAPath, md5Line(copy)}}) {
        putFile("/tmp/logon-pull-upload", bytes);
        EXPECT_EQ(SSHSCPSend(session, sock, "/tmp/logon-pull-upload", QFile::encodeName(path).constData()), REMOTE_OK);
    }
    QFile::remove("/tmp/logon-pull-upload");
    SSHDisconnect(session, sock);
}

void layLocally(const QByteArray &copy, const char *manager)
{
    for (const auto &[file, sum] : {std::pair<QString, QString>{copyAPath, checksumAPath}, {copyBPath, checksumBPath}}) {
        putFile(file, copy);
        putFile(sum, md5Line(copy));
    }
    putFile(managerAddressPath, QByteArray("MGR_IP=") + manager + "\n");
    for (const char *f : {"/tmp/guiBootCount.txt", "/tmp/logAfterConnect.xml", "/usr/local/gui_files/gui_settings.cfg"})
        QFile::remove(f);
}

std::function<void(QDialog *)> logOnAs(const QString &name)
{
    return [name](QDialog *logOn) {
        logOn->findChild<QLineEdit *>("userNamelineEdit")->setText(name);
        logOn->findChild<QLineEdit *>("passwordlineEdit")->setText("pw");
        logOn->findChild<QToolButton *>("logonButton")->click();
        if (logOn->isVisible())
            logOn->reject();
    };
}

bool hasUser(MainWindow &w, const QString &name)
{
    for (QDomElement u = w.dbDocument.documentElement().firstChildElement("Users").firstChildElement("User");
         !u.isNull(); u = u.nextSiblingElement("User")) {
        if (u.attribute("User_Name") == name)
            return true;
    }
    return false;
}

TEST(LogOnOnAManagedReceiver, TheManagersDatabaseIsPulledAtStartAndAgainAtEachLogOn)
{
    layLocally(managedDatabase("local"), MANAGER);
    layOnManager(managedDatabase("fromManager"));
    MainWindow w;
    ASSERT_EQ(w.isManagedReceiver, 1);
    // Start-up pulled the manager's copy: its user is known, the local one is gone.
    EXPECT_TRUE(hasUser(w, "fromManager"));
    EXPECT_FALSE(hasUser(w, "local"));
    EXPECT_EQ(fileBytes(copyAPath), managedDatabase("fromManager"));

    // The manager's users change; the next log-on pulls them first.
    layOnManager(managedDatabase("addedLater"));
    ModalBoxes boxes;
    boxes.onDialog("LoginDialog", logOnAs("addedLater"));
    EXPECT_EQ(w.startLog(), 1);
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(w.ui->curUNamelbl->text(), "addedLater");
}

TEST(LogOnOnAManagedReceiver, AnUnreachableManagerLeavesTheLocalDatabaseInCharge)
{
    layLocally(managedDatabase("local"), NOBODY);
    // The second start in this boot: the log-on dialog opens inside the constructor.
    putFile("/tmp/guiBootCount.txt", "");
    ModalBoxes boxes;
    boxes.onDialog("LoginDialog", logOnAs("local"));
    MainWindow w;
    ASSERT_EQ(w.isManagedReceiver, 1);
    EXPECT_EQ(boxes.dialogs, QStringList{"LoginDialog"});
    EXPECT_TRUE(boxes.seen.isEmpty());
    EXPECT_EQ(w.ui->curUNamelbl->text(), "local");
    EXPECT_EQ(fileBytes(copyAPath), managedDatabase("local"));
}

} // namespace
