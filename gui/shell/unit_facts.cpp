/*
 * Reads the unit's facts from the flash environment, two text files in the root directory, a
 * network interface and the HAL. environmentValue and firstLine do the shared reading, and the
 * getters built on them turn a failed read into UNIT_FACT_UNKNOWN, while localMacAddress signals a
 * missing interface with an empty string. isManager reads the same "model" entry as
 * localModelNumber and, as a side effect, may also set the welcome label.
 */
#include "unit_facts.h"

#include "env.h"
#include "hal.h"
#include "kestal_syslog.h"
#include "mainwindow.h"
#include "part_numbers.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QFile>
#include <QNetworkInterface>

const char UNIT_FACT_UNKNOWN[] = "Null";

namespace {

// The unit facts read only the first 2048 bytes of the environment block.
const env_layout FACTS_LAYOUT = {"nand-environment", 2048, 0};
constexpr size_t VALUE_SIZE = 256;

bool environmentValue(const char *name, QString &value)
{
    char buffer[VALUE_SIZE] = {};
    // The && chain skips env_get when the read fails; env_free still runs on that path, and
    // `value` is then left untouched.
    bool found = env_read(FACTS_LAYOUT) == 0 && env_get(name, buffer, sizeof buffer) == 0;
    env_free();
    if (found)
        value = QString::fromLatin1(buffer);
    return found;
}

QString firstLine(const char *path, const char *entryLine, const char *missingLine)
{
    qDebug() << entryLine;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << missingLine;
        return UNIT_FACT_UNKNOWN;
    }
    // split returns at least one element even for an empty file, so first() never runs on an empty
    // list.
    return QString::fromLatin1(file.readAll()).split("\n").first();
}

} // namespace

QString localMacAddress()
{
    QNetworkInterface eth0 = QNetworkInterface::interfaceFromName("eth0");
    return eth0.isValid() ? eth0.hardwareAddress() : QString();
}

QString localModelNumber()
{
    QString model;
    if (environmentValue("model", model))
        return model;
    qDebug() << "Error: Cannot get model number.";
    return UNIT_FACT_UNKNOWN;
}

QString localSerialNumber()
{
    QString serial;
    return environmentValue("serial", serial) ? serial : QString(UNIT_FACT_UNKNOWN);
}

QString getBoardSwVersion()
{
    return firstLine("/VERSION", "getBoardSwVersion()..", "/VERSION file dose not exist...\n");
}

QString getBoardCompatibility()
{
    return firstLine("/COMPATIBILITY", "getBoardCompatibility()..", "/COMPATIBILITY file dose not exist...\n");
}

// The board layer's read of port 0, without its entry trace line.
int readMonitorEdid(unsigned char *buffer)
{
    return hal_dvi_read_edid(0, buffer, HAL_EDID_EEPROM_SIZE);
}

bool MainWindow::isManager()
{
    QString model;
    if (!environmentValue("model", model)) {
        kestal_syslog(3, "%s",
                      "MainWindow: Local Device Model number not found, Not possible to detect if device is manager.");
        return false;
    }
    QString key = lookupDeviceType(model);
    if (!key.contains("Manager"))
        return false;
    // A key with neither "VO" nor "TW" still counts as a manager but leaves the label's text
    // alone; "VO" wins when both occur.
    if (key.contains("VO"))
        ui->labelWelcome->setText("kerrowNet Manager:");
    else if (key.contains("TW"))
        ui->labelWelcome->setText("Quenvale Manager:");
    return true;
}
