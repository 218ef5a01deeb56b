// The connection-broker settings, the `Broker` element under `Unit_Settings`.
#pragma once

#include <QString>

namespace vostdb {

// One field per `Broker` attribute, in the element's order.
struct BrokerSettings {
    QString conViaActiveDir; // Con_Via_Active_Dir
    QString conViaBroker;    // Con_Via_Broker
    QString vmResource;      // VM_Resourse
    QString webAccessAddr;   // Web_Access_Addr
    QString conBrokerIp;     // Con_Broker_Ip
    QString domain;          // Domain
    QString defaultBrokerIp; // Default_Broker_Ip
    QString loadBalInfo;     // Load_Bal_Info
};

} // namespace vostdb
