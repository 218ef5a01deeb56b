/*
 * Builds the settings document a unit starts with, adds to an older document the parts it lacks,
 * and looks up a connection's type by name. The builder and the upgrade share the helpers for the
 * power mode and the broker settings, so both give the same values. The QDom handles passed around
 * share one tree, so what is appended through a handle appears in the caller's document. Saving is
 * left to the caller, whom the upgrade tells whether anything changed.
 */
#include "database_schema.h"

#include <QStringList>

namespace vostdb {

namespace {

struct Attribute {
    const char *name;
    const char *value;
};

// An attribute with an empty value is still set, so it is present and empty rather than missing.
// The parent may come by value because the copy still refers to the same node; the new element is
// returned for nesting.
QDomElement appendElement(QDomDocument &document, QDomNode parent, const char *tag,
                          std::initializer_list<Attribute> attributes)
{
    QDomElement element = document.createElement(QLatin1String(tag));
    for (const Attribute &a : attributes)
        element.setAttribute(QLatin1String(a.name), QLatin1String(a.value));
    parent.appendChild(element);
    return element;
}

void appendPowerMode(QDomDocument &document, QDomNode unitSettings)
{
    appendElement(document, unitSettings, "Power_Mode", {{"PowerMode", "Manual"}});
}

// A default changed here also reaches an older database that has no Broker yet; a Broker already
// stored keeps its values.
void appendBroker(QDomDocument &document, QDomNode unitSettings)
{
    appendElement(document, unitSettings, "Broker",
                  {{"Con_Via_Active_Dir", "false"},
                   {"Con_Via_Broker", "false"},
                   {"VM_Resourse", "2"},
                   {"Web_Access_Addr", ""},
                   {"Con_Broker_Ip", ""},
                   {"Domain", ""},
                   {"Default_Broker_Ip", ""},
                   {"Load_Bal_Info", ""}});
}

// Tag names of every child node; a node that is not an element counts as "".
QStringList childTagNames(const QDomNode &parent)
{
    QStringList names;
    for (QDomNode n = parent.firstChild(); !n.isNull(); n = n.nextSibling())
        names << (n.isElement() ? n.toElement().tagName() : QString());
    return names;
}

} // namespace

QDomDocument buildDefaultDatabase(bool managementUnit)
{
    QDomDocument document;
    QDomElement data = document.createElement(QStringLiteral("Data"));
    document.appendChild(data);
    QDomElement connections = appendElement(document, data, "Connections", {});
    QDomElement users = appendElement(document, data, "Users", {});
    QDomElement unit = appendElement(document, data, "Unit_Settings", {});
    appendElement(document, data, "RX_Devices", {});
    appendElement(document, data, "TX_Devices", {});
    QDomElement management = appendElement(document, data, "MgmtUnit_Settings", {});

    appendElement(document, connections, "Connection",
                  {{"Name", "Default_TX_192.168.1.22"},
                   {"IP_address", "192.168.1.22"},
                   {"Port", "3389"},
                   {"Domain", ""},
                   {"Load_Bal", ""},
                   {"Colour_depth", "32"},
                   {"User_Name", "demo"},
                   {"Password", "pylon"},
                   {"viaTX", "true"},
                   {"ExtDesk", ""},
                   {"Audio", ""},
                   {"USB_Redirection", ""},
                   {"Connection_type", "Private"}});

    QDomElement admin = appendElement(document, users, "User",
                                      {{"User_Name", "admin"}, {"Password", ""}, {"Privilege", "Administrator"}});
    // Refers to the connection by name, so this text must equal the Name of the Connection above,
    // or the entry would point at no record.
    appendElement(document, admin, "Associated_connections", {{"Connection_Name", "Default_TX_192.168.1.22"}});

    appendElement(document, unit, "Screen_Resolution", {{"Default", "1280x1024"}});
    QDomElement network = appendElement(document, unit, "Network", {});
    appendElement(document, network, "DHCP", {{"Set_checked", "false"}});
    appendElement(document, network, "Static_IP",
                  {{"Set_checked", "true"},
                   {"IP_address", managementUnit ? "192.168.1.23" : "192.168.1.21"},
                   {"Network_Mask", "255.255.255.0"},
                   {"Default_Gateway", "192.168.1.1"},
                   {"DNS_Address", "0.0.0.0"},
                   {"DNS_2_Address", "0.0.0.0"}});
    appendElement(document, unit, "AutoLogin", {{"AutoLogUser", "admin"}});
    appendElement(document, unit, "RememberLastUser", {{"User_name", ""}});
    appendElement(document, unit, "Hot_Key", {{"hotkey", ""}});
    appendPowerMode(document, unit);
    appendBroker(document, unit);

    appendElement(document, management, "Mgmt",
                  {{"Name", "Default_MGMT_192.168.1.23"},
                   {"IP_Type", "Static"},
                   {"IP_address", "192.168.1.23"},
                   {"Network_Mask", "255.255.255.0"},
                   {"Default_Gateway", "192.168.1.1"},
                   {"DNS_Address", "0.0.0.0"},
                   {"DNS_2_Address", "0.0.0.0"},
                   {"MAC", ""},
                   {"Model_num", ""},
                   {"Serial_num", ""},
                   {"SW_ver", ""},
                   {"RememberLastUser", ""}});
    return document;
}

// A group added here stays empty: a database without MgmtUnit_Settings gets the group but no Mgmt
// record. Without a Unit_Settings group neither setting is added. A second run on the result adds
// nothing and returns false.
bool addMissingSchemaParts(QDomDocument &document)
{
    QDomElement root = document.documentElement();
    if (root.isNull())
        return false;
    bool changed = false;

    // Read once before the additions, which is enough because the three names differ. New groups
    // go to the end of the root, so a database that has only TX_Devices gets RX_Devices after it.
    const QStringList groups = childTagNames(root);
    for (const char *group : {"RX_Devices", "TX_Devices", "MgmtUnit_Settings"}) {
        if (!groups.contains(QLatin1String(group))) {
            appendElement(document, root, group, {});
            changed = true;
        }
    }

    // The settings seen so far are deliberately not forgotten between two
    // Unit_Settings groups: a setting is added only where none exists yet
    // (in this group or one before it, as read).
    bool powerModeSeen = false;
    bool brokerSeen = false;
    for (QDomNode n = root.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (!n.isElement() || n.toElement().tagName() != QLatin1String("Unit_Settings"))
            continue;
        for (QDomElement setting = n.firstChildElement(); !setting.isNull(); setting = setting.nextSiblingElement()) {
            powerModeSeen = powerModeSeen || setting.tagName() == QLatin1String("Power_Mode");
            brokerSeen = brokerSeen || setting.tagName() == QLatin1String("Broker");
        }
        // The flags tell what was read, not what is added here: if two groups both lack
        // Power_Mode, each gets one, but if the first already had it, the second gets none.
        if (!powerModeSeen) {
            appendPowerMode(document, n);
            changed = true;
        }
        if (!brokerSeen) {
            appendBroker(document, n);
            changed = true;
        }
    }
    return changed;
}

namespace {

// The group the look-up searches: the root element's first Connections
// child. The front end writes it as the root's first child, but a copy the
// load takes may have a comment, text or another group before it, and the
// root may follow an XML declaration, a processing instruction or a comment.
QDomElement lookupGroupFirstRecord(const QDomDocument &document)
{
    // With no root or no group, each further step yields a null element, so the callers' loops run
    // zero times. Any child element of the group counts as a record, whatever its tag.
    return document.documentElement().firstChildElement(QStringLiteral("Connections")).firstChildElement();
}

} // namespace

// The walk goes on after a match, so the last namesake decides even when it has no type: "Private"
// followed by a record without Connection_type gives empty text. An empty name matches a record
// without a Name.
QString connectionTypeByName(const QDomDocument &document, const QString &name)
{
    QString type;
    for (QDomElement c = lookupGroupFirstRecord(document); !c.isNull(); c = c.nextSiblingElement()) {
        if (c.attribute(QStringLiteral("Name")) == name)
            type = c.attribute(QStringLiteral("Connection_type"));
    }
    return type;
}

ConnectionTypes connectionTypes(const QDomDocument &document)
{
    ConnectionTypes types;
    // Later records overwrite earlier ones: the last namesake wins, as in
    // the look-up.
    for (QDomElement c = lookupGroupFirstRecord(document); !c.isNull(); c = c.nextSiblingElement())
        types.insert(c.attribute(QStringLiteral("Name")), c.attribute(QStringLiteral("Connection_type")));
    return types;
}

} // namespace vostdb
