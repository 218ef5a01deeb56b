// The main window's Export button inside a simulated receiver: the export's
// real shell commands, waits and message box, against the unit's own devices
// and mounts.
#include "configuration_export.h"
#include "database_schema.h"
#include "database_test_support.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

using namespace vostdb;
using namespace dbtest;

namespace {

// Answers every modal box the export opens, noting its title and text.
class BoxAnswerer : public QObject {
public:
    BoxAnswerer()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            seen << box->windowTitle() + QLatin1Char('/') + box->text();
            box->accept();
        });
        timer.start(50);
    }
    QStringList seen;

private:
    QTimer timer;
};

TEST(ExportInUnit, WithoutAStickTheExportSaysSoAfterItsWaitsAndLeavesNothingMounted)
{
    MainWindow window;
    window.dbDocument = buildDefaultDatabase(false);
    window.dbFileName = copyAPath;
    ASSERT_TRUE(window.dbFiles.saveBothCopies("test"));
    putFile(guiSettingsPath, "autoLoginUsr=admin\npower_mode=SIGNAGE\nrememberLastUsrName=\n");

    BoxAnswerer answerer;
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(QMetaObject::invokeMethod(&window, "on_exportButton_clicked"));

    EXPECT_EQ(answerer.seen, QStringList{"Error/Export failed. USB not found."});
    EXPECT_GE(elapsed.elapsed(), 4000);
    EXPECT_FALSE(fileBytes(QStringLiteral("/proc/mounts")).contains(" /mnt/usb "));
    // The power mode was carried into the live copy before the stick was looked for.
    EXPECT_EQ(parseFile(copyAPath).documentElement().firstChildElement("Unit_Settings")
                  .firstChildElement("Power_Mode").attribute("PowerMode"),
              "Auto");
    EXPECT_TRUE(copyIsSound(copyAPath, checksumAPath));
}

} // namespace
