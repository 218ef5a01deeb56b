// What a unit is, from its part number (the "model=" value of its flash
// environment): its model name and its device-type key, made of kind, platform
// and brand ("TX_Kestal_TW", "RX_Fennic_VO", "RX_Manager_TW").
#pragma once

#include <QString>

// Model name for the part number, or "null" when no row has it.
QString lookupSPN(QString partNumber);

// Device-type key for the part number, or "null" when no row has it.
QString lookupDeviceType(QString partNumber);
