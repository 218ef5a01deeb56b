// The settings import's shape check and its merge by role, on documents.
#include "database_schema.h"
#include "database_serializer.h"
#include "settings_import.h"

#include <QStringList>

#include <type_traits>

#include <gtest/gtest.h>

using namespace settingsimport;

namespace {

QDomDocument parsed(const QString &xml)
{
    QDomDocument document;
    EXPECT_TRUE(document.setContent(xml)) << xml.toStdString();
    return document;
}

QString attribute(const QDomDocument &d, const char *path, const char *name)
{
    QDomElement e = d.documentElement();
    for (const QString &step : QString(path).split('/'))
        e = e.firstChildElement(step);
    return e.attribute(name);
}

TEST(SettingsImport, TheGroupsThatArePresentMustBeTheDatabasesInOrder)
{
    const std::pair<const char *, bool> cases[] = {
        {"<Data><Connections/><Users/><Unit_Settings/><RX_Devices/><TX_Devices/></Data>", true},
        {"<Data><Connections/><Users/><Unit_Settings/><RX_Devices/><TX_Devices/><MgmtUnit_Settings/></Data>", true},
        // Checked only as far as the root has children.
        {"<Data/>", true},
        {"<Data><Connections/><Users/><Unit_Settings/><RX_Devices/></Data>", true},
        {"<Data><Connections/><Users/><RX_Devices/></Data>", false},
        {"<Data><Connections/><Unit_Settings/><Users/><RX_Devices/><TX_Devices/></Data>", false},
        {"<Other><Connections/><Users/><Unit_Settings/><RX_Devices/><TX_Devices/></Other>", false},
    };
    for (const auto &[xml, taken] : cases)
        EXPECT_EQ(hasDatabaseShape(parsed(xml)), taken) << xml;
    EXPECT_FALSE(hasDatabaseShape(QDomDocument()));
}

TEST(SettingsImport, UsersWithoutAdminAreRefused)
{
    const std::pair<const char *, bool> cases[] = {
        {"<Data><Connections/><Users><User User_Name=\"admin\"/></Users></Data>", true},
        {"<Data><Users><User User_Name=\"guest\"/><User User_Name=\"admin\"/></Users></Data>", true},
        {"<Data><Users><User User_Name=\"guest\"/></Users></Data>", false},
        {"<Data><Users><User User_Name=\"Admin\"/><Admin User_Name=\"admin\"/></Users></Data>", false},
        {"<Data><Users/></Data>", false},
        // No Users group: the shape check decides.
        {"<Data/>", true},
    };
    for (const auto &[xml, kept] : cases)
        EXPECT_EQ(keepsAdministrator(parsed(xml)), kept) << xml;
}

TEST(SettingsImport, EachRoleKeepsWhatIsItsOwn)
{
    QDomDocument current = vostdb::buildDefaultDatabase(true);
    QDomDocument imported = vostdb::buildDefaultDatabase(true);
    auto set = [](QDomDocument &d, const char *path, const char *name, const char *value) {
        QDomElement e = d.documentElement();
        for (const QString &step : QString(path).split('/'))
            e = e.firstChildElement(step);
        e.setAttribute(name, value);
    };
    set(current, "Unit_Settings/Network/Static_IP", "IP_address", "10.0.0.5");
    set(current, "MgmtUnit_Settings/Mgmt", "IP_address", "10.0.0.5");
    set(current, "Unit_Settings/Power_Mode", "PowerMode", "Manual");
    set(imported, "Unit_Settings/Network/Static_IP", "IP_address", "10.9.9.9");
    set(imported, "Unit_Settings/Network/DHCP", "Set_checked", "true");
    set(imported, "MgmtUnit_Settings/Mgmt", "IP_address", "10.9.9.9");
    set(imported, "Unit_Settings/AutoLogin", "AutoLogUser", "");
    set(imported, "Unit_Settings/Power_Mode", "PowerMode", "Auto");
    QDomElement rx = imported.createElement("RX");
    imported.documentElement().firstChildElement("RX_Devices").appendChild(rx);

    // Each merge is handed a copy of its own: it edits what it is given.
    const auto handed = [&imported] { return imported.cloneNode(true).toDocument(); };
    ImportedValues values;
    const QDomDocument manager = mergedDatabase(current, handed(), Role::Manager, values);
    EXPECT_EQ(attribute(manager, "Unit_Settings/Network/Static_IP", "IP_address"), "10.0.0.5");
    EXPECT_EQ(attribute(manager, "Unit_Settings/Network/DHCP", "Set_checked"), "true");
    EXPECT_EQ(attribute(manager, "MgmtUnit_Settings/Mgmt", "IP_address"), "10.0.0.5");
    EXPECT_EQ(manager.documentElement().firstChildElement("RX_Devices").elementsByTagName("RX").size(), 1);
    EXPECT_EQ(values.dhcpChecked, "true");
    EXPECT_EQ(values.powerMode, "Auto");

    const QDomDocument receiver = mergedDatabase(current, handed(), Role::Receiver, values);
    EXPECT_EQ(attribute(receiver, "Unit_Settings/Network/Static_IP", "IP_address"), "10.0.0.5");
    EXPECT_EQ(attribute(receiver, "MgmtUnit_Settings/Mgmt", "IP_address"), "10.9.9.9");
    EXPECT_EQ(receiver.documentElement().firstChildElement("RX_Devices").elementsByTagName("RX").size(), 0);
    EXPECT_EQ(values.dhcpChecked, "true");

    // What the merge takes of the unit's own database, kept aside while the
    // import reads the file, gives the same database as the whole.
    for (const Role role : {Role::Manager, Role::Receiver}) {
        ImportedValues fromOwn;
        EXPECT_EQ(vostdb::serializeDatabase(mergedDatabase(ownSettings(current), handed(), role, fromOwn)),
                  vostdb::serializeDatabase(mergedDatabase(current, handed(), role, values)));
        EXPECT_EQ(fromOwn.powerMode, values.powerMode);
    }

    // A managed receiver keeps its own database and takes three values into
    // it, an empty auto-login user too; an import without a power mode
    // leaves the unit's.
    QDomDocument managed = current.cloneNode(true).toDocument();
    takeImportedValues(managed, importedValues(imported));
    EXPECT_EQ(attribute(managed, "Unit_Settings/Power_Mode", "PowerMode"), "Auto");
    EXPECT_EQ(attribute(managed, "Unit_Settings/AutoLogin", "AutoLogUser"), "");
    EXPECT_EQ(attribute(managed, "Unit_Settings/Network/DHCP", "Set_checked"),
              attribute(current, "Unit_Settings/Network/DHCP", "Set_checked"));
    EXPECT_EQ(attribute(managed, "MgmtUnit_Settings/Mgmt", "IP_address"), "10.0.0.5");
    set(imported, "Unit_Settings/Power_Mode", "PowerMode", "");
    QDomDocument withoutMode = current.cloneNode(true).toDocument();
    takeImportedValues(withoutMode, importedValues(imported));
    EXPECT_EQ(attribute(withoutMode, "Unit_Settings/Power_Mode", "PowerMode"), "Manual");

    // The imported document is still as it was made: no merge edited it.
    EXPECT_EQ(attribute(imported, "Unit_Settings/Network/Static_IP", "IP_address"), "10.9.9.9");
    EXPECT_EQ(imported.documentElement().firstChildElement("RX_Devices").elementsByTagName("RX").size(), 1);
}

// The merge edits the document it is given, and every copy of a QDomDocument
// shares its tree: a caller cannot hand it a document it goes on using.
static_assert(!std::is_invocable_v<decltype(mergedDatabase), const QDomDocument &, QDomDocument &, Role,
                                   ImportedValues &>);

} // namespace
