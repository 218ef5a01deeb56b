// The main window's Export button inside a simulated receiver with a USB
// stick (a FAT image at the unit's /dev/sda1): the file chooser answered as a
// user would, the file read back from the stick and deciphered.
#include "config_cipher.h"
#include "configuration_export.h"
#include "database_schema.h"
#include "database_serializer.h"
#include "database_test_support.h"
#include "filedialog.h"
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vostdb;
using namespace dbtest;

namespace {

// Answers the export's dialogs: the file chooser gets `name` typed and Save
// (or, once a box has been seen, Cancel when `giveUp`), every message box
// (the overwrite question included) its Yes or OK.
class User : public QObject {
public:
    explicit User(const QString &name, bool giveUp = false) : name(name)
    {
        connect(&timer, &QTimer::timeout, this, [this, giveUp] {
            QWidget *modal = QApplication::activeModalWidget();
            if (auto *chooser = qobject_cast<FileDialog *>(modal)) {
                if (giveUp && !seen.isEmpty()) {
                    chooser->findChild<QPushButton *>("cancelButton")->click();
                    return;
                }
                chooser->findChild<QLineEdit *>("lineEditFileName")->setText(this->name);
                // Clicked from the event loop: a box the chooser opens must not
                // run inside this timer's slot, which would not fire again.
                QMetaObject::invokeMethod(chooser->findChild<QPushButton *>("okButton"), "click",
                                          Qt::QueuedConnection);
            } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                seen << box->windowTitle() + QLatin1Char('/') + box->text();
                if (QAbstractButton *yes = box->button(QMessageBox::Yes))
                    yes->click();
                else
                    box->accept();
            }
        });
        timer.start(50);
    }
    QStringList seen;

private:
    QString name;
    QTimer timer;
};

QByteArray readFromStick(const QString &name)
{
    // The stick's file system writes back what it holds as it ends, after the
    // export's lazy unmount: wait for it (at most ten seconds). Only this
    // unit's counts: units of tests run beside this one have sticks too.
    EXPECT_EQ(std::system("i=0; while pgrep --ns $$ --nslist mnt -x fusefat >/dev/null && [ $i -lt 200 ]; do i=$((i+1)); sleep 0.05; done; "
                          "! pgrep --ns $$ --nslist mnt -x fusefat >/dev/null"),
              0);
    EXPECT_EQ(std::system("mount /dev/sda1 /mnt/usb"), 0);
    const QByteArray bytes = fileBytes(usbMountPoint + QLatin1Char('/') + name);
    EXPECT_EQ(std::system("umount /mnt/usb"), 0);
    return bytes;
}

QByteArray decipheredByTheOracle(const QByteArray &file)
{
    QProcess oracle;
    oracle.start(QStringLiteral(VCFG_ORACLE), {"decode", QString::number(configFileKey(), 16)});
    EXPECT_TRUE(oracle.waitForStarted(10000));
    oracle.write(file);
    oracle.closeWriteChannel();
    EXPECT_TRUE(oracle.waitForFinished(30000));
    EXPECT_EQ(oracle.exitCode(), 0);
    return oracle.readAllStandardOutput();
}

TEST(ExportToStick, TheFileOnTheStickDeciphersToTheLiveCopyAndIsReplacedOnlyAfterYes)
{
    // The appliance's mount point for the stick.
    ASSERT_TRUE(QDir().mkpath(usbMountPoint));
    MainWindow window;
    window.dbDocument = buildDefaultDatabase(false);
    window.dbFileName = copyAPath;
    ASSERT_TRUE(window.dbFiles.saveBothCopies("test"));
    putFile(guiSettingsPath, "autoLoginUsr=admin\npower_mode=SIGNAGE\nrememberLastUsrName=ann\n");

    User user(QStringLiteral("Unit 7"));
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "on_exportButton_clicked"));
    EXPECT_EQ(user.seen, QStringList{"Information/Export successfully completed."});
    EXPECT_FALSE(fileBytes(QStringLiteral("/proc/mounts")).contains(" /mnt/usb "));
    EXPECT_FALSE(QFile::exists(exportTemporaryPath));

    const QDomDocument live = parseFile(copyAPath);
    EXPECT_EQ(live.documentElement().firstChildElement("Unit_Settings").firstChildElement("Power_Mode")
                  .attribute("PowerMode"),
              "Auto");
    const QByteArray first = readFromStick(QStringLiteral("Unit 7.vcfg"));
    ConfigCipher cipher(configFileKey());
    EXPECT_TRUE(sameTree(live, parse(cipher.decryptBase64ToBytes(QString::fromLatin1(first)))));
    EXPECT_TRUE(sameTree(live, parse(decipheredByTheOracle(first))));

    // Again under the same name: asked first, then a new file with the same content.
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "on_exportButton_clicked"));
    EXPECT_EQ(user.seen.mid(1),
              (QStringList{"Export File/Settings file with same name already exist. Are you sure you want to "
                           "overwrite the existing file?",
                           "Information/Export successfully completed."}));
    const QByteArray second = readFromStick(QStringLiteral("Unit 7.vcfg"));
    EXPECT_NE(first, second);
    EXPECT_TRUE(sameTree(live, parse(cipher.decryptBase64ToBytes(QString::fromLatin1(second)))));
}

// A name the chooser refuses is said once, by the chooser; the export then
// ends without a second box and writes nothing.
TEST(ExportToStick, ARefusedOrEmptyNameIsSaidOnceAndNothingIsWritten)
{
    ASSERT_TRUE(QDir().mkpath(usbMountPoint));
    MainWindow window;
    window.dbDocument = buildDefaultDatabase(false);
    window.dbFileName = copyAPath;
    ASSERT_TRUE(window.dbFiles.saveBothCopies("test"));
    const struct {
        const char *typed;
        const char *said;
    } cases[] = {
        {"../unit7", "Information/File name not valid. Use a name without \"/\" that does not begin with \".\" or "
                     "\"-\", and not the name of a folder."},
        {"", "/No File Name Specified"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        User user(QLatin1String(c.typed), true);
        ASSERT_TRUE(QMetaObject::invokeMethod(&window, "on_exportButton_clicked"));
        EXPECT_EQ(user.seen, QStringList{QLatin1String(c.said)});
        EXPECT_FALSE(fileBytes(QStringLiteral("/proc/mounts")).contains(" /mnt/usb "));
        EXPECT_EQ(std::system("i=0; while pgrep --ns $$ --nslist mnt -x fusefat >/dev/null && [ $i -lt 200 ]; do i=$((i+1)); sleep 0.05; "
                              "done; mount /dev/sda1 /mnt/usb"),
                  0);
        EXPECT_TRUE(QDir(usbMountPoint).entryList({"*unit7*", ".vcfg"}, QDir::Files | QDir::Hidden).isEmpty());
        EXPECT_EQ(std::system("umount /mnt/usb"), 0);
    }
}

} // namespace
