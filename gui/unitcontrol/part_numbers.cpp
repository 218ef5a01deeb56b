/*
 * Finds a unit's model name or device type in a fixed table; both lookups go through findRow,
 * which first reduces the text to the bare part number.
 */
#include "part_numbers.h"

#include "kestal_syslog.h"

namespace {

struct PartNumberRow {
    const char *partNumber;
    const char *modelName;
    const char *deviceType;
};

// Model names repeat with different device types (QEX1000-R is under 740-010 and 740-013), so a
// row can be picked by part number only.
const PartNumberRow partNumberTable[] = {
    {"740-010", "QEX1000-R", "RX_Fennic_TW"},   {"740-011", "QEX1000-T", "TX_Fennic_TW"},
    {"740-012", "QEX1002-R", "RX_Kestal_TW"},   {"740-013", "QEX1000-R", "RX_Kestal_TW"},
    {"740-014", "QEX1002-T", "TX_Kestal_TW"},   {"740-015", "QEX1000-T", "TX_Kestal_TW"},
    {"740-020", "PMA2100", "RX_Fennic_VO"},     {"740-021", "PMS2100", "TX_Fennic_VO"},
    {"740-022", "KNR2200", "RX_Kestal_VO"},     {"740-023", "KNR2100", "RX_Kestal_VO"},
    {"740-024", "KNT2200", "TX_Kestal_VO"},     {"740-025", "KNT2100", "TX_Kestal_VO"},
    {"740-030", "QEX1032-R", "RX_Manager_TW"},  {"740-031", "PMA-MANAGER", "RX_Manager_VO"},
};

// Part numbers come as the environment prints them: with a line feed, and
// sometimes with a four-character suffix after the seven-character number.
const PartNumberRow *findRow(QString partNumber)
{
    partNumber.remove(QLatin1Char('\n'));
    // "740-010-A01" becomes "740-010", and a bare number has nothing at index 7 and stays as it
    // is. A suffix longer than four characters leaves a remainder that matches no row.
    partNumber.remove(7, 4);
    for (const PartNumberRow &row : partNumberTable) {
        if (partNumber == QLatin1String(row.partNumber))
            return &row;
    }
    return nullptr;
}

} // namespace

QString lookupSPN(QString partNumber)
{
    kestal_syslog(7, "SSH2: Function lookupSPN.\n");
    const PartNumberRow *row = findRow(partNumber);
    // A miss gives the text "null", not a null QString, so isNull() and isEmpty() do not detect
    // it.
    return QLatin1String(row ? row->modelName : "null");
}

QString lookupDeviceType(QString partNumber)
{
    kestal_syslog(7, "SSH2: Function lookupDeviceType.\n");
    const PartNumberRow *row = findRow(partNumber);
    return QLatin1String(row ? row->deviceType : "null");
}
