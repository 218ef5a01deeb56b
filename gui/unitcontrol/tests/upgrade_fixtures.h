// What the upgrade tests share: packages made by the test-package generator
// (MAKE_TEST_PACKAGE, defined by CMakeLists.txt), and the metadata of a dual
// transmitter package for both generations as that generator writes it.
#pragma once

#include "upgrade_package.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

namespace uctest {

// Writes a package at `path` with the generator's `options`; returns `path`.
inline std::string makeTestPackage(const std::string &path, const QStringList &options = {})
{
    QStringList arguments{QString::fromStdString(path)};
    arguments += options;
    QProcess generator;
    generator.start(QStringLiteral(MAKE_TEST_PACKAGE), arguments);
    EXPECT_TRUE(generator.waitForFinished(20000));
    EXPECT_EQ(generator.exitCode(), 0) << generator.readAllStandardError().constData();
    return path;
}

inline LsmData dualTransmitterPackage(const QString &version = QStringLiteral("V2.4.0_r5000"))
{
    LsmData lsm;
    lsm.softwareVersion = version;
    lsm.softwareVersionFennic = QStringLiteral("V1.9.5_r2300");
    lsm.boardClass = QStringLiteral("Transmitter");
    lsm.compatibilityTech1 = QStringLiteral("0x11");
    lsm.compatibilityTech2 = QStringLiteral("0x23");
    lsm.upgradeFormat = QStringLiteral("Dual");
    lsm.packageNumber = QStringLiteral("2");
    lsm.package1 = QStringLiteral("Tech1_fennic.tar");
    lsm.package2 = QStringLiteral("Tech2_kestal.tar");
    return lsm;
}

} // namespace uctest
