/*
 * Starts from the default database and fills its connection, user and receiver lists with
 * generated records. The records come from widestConnection, widestUser and widestReceiver, which
 * depend on nothing but the index they are given, so a test can ask for record i again and compare
 * it with the document. All three take their names from widestName, whose list is the only state
 * kept between calls. References rest on this too: a user's associated connections and a
 * receiver's log-in user match because the same index gives the same text.
 */
#include "largest_database.h"

#include "database_schema.h"

#include <QStringList>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace dbtest {

namespace {

const QChar quote = QLatin1Char('"');
const QChar ampersand = QLatin1Char('&');

QString repeated(QChar c, int length)
{
    return QString(length, c);
}

// 32 characters of '"' with at most two of them '&': enough names, sorted.
QStringList names()
{
    // The loops make 1 + 32 + 496 = 529 different names: none, one or two '&' among the quotes.
    // Starting b at a + 1 makes each pair of places once, so no name comes twice.
    QStringList all;
    all << repeated(quote, 32);
    for (int a = 0; a < 32; ++a) {
        QString one = repeated(quote, 32);
        one[a] = ampersand;
        all << one;
        for (int b = a + 1; b < 32; ++b) {
            QString two = one;
            two[b] = ampersand;
            all << two;
        }
    }
    // '"' sorts before '&', so a name comes earlier the further right its first '&' stands: entry
    // 0 is all quotes, entry 1 has '&' in the last place, entry 2 in the one before it. Cutting
    // after the sort keeps the lowest 250, which all begin with ten quotes.
    all.sort();
    return all.mid(0, largestListEntries);
}

QString threeDigits(int n)
{
    // Adding 100 keeps the width at three digits: 7 gives "107", 249 gives "149". Results repeat
    // every 100, so widestReceiver puts i / 100 in another part of the address.
    return QString::number(100 + n % 100);
}

// A QDomElement is a handle to a shared node, so passing it by value still changes the document.
void setAttributes(QDomElement e, std::initializer_list<std::pair<const char *, QString>> attributes)
{
    for (const auto &a : attributes)
        e.setAttribute(QLatin1String(a.first), a.second);
}

// The returned handle refers to the node now in the tree, so the caller can go on to hang children
// under it.
QDomElement append(QDomDocument &d, QDomElement parent, const char *tag,
                   std::initializer_list<std::pair<const char *, QString>> attributes)
{
    QDomElement e = d.createElement(QLatin1String(tag));
    setAttributes(e, attributes);
    parent.appendChild(e);
    return e;
}

void removeChildren(QDomElement parent)
{
    while (parent.hasChildNodes())
        parent.removeChild(parent.firstChild());
}

} // namespace

QString widestName(int i)
{
    // Built once, at the first call. The index must be from 0 to largestListEntries - 1, as at()
    // does not accept one outside the list.
    static const QStringList all = names();
    return all.at(i);
}

WidestConnection widestConnection(int i)
{
    WidestConnection c;
    // The index also goes into the address, which keeps addresses distinct: connection 7 gets
    // "h007" followed by 251 times 'a'.
    c.name = widestName(i);
    // Host-name characters; a name that reads as a number is refused.
    c.address = QStringLiteral("h%1").arg(i, 3, 10, QLatin1Char('0')).leftJustified(255, QLatin1Char('a'));
    c.port = QStringLiteral("65535");
    // The user name and the password refuse '"'.
    c.userName = repeated(ampersand, 32);
    c.password = repeated(ampersand, 32);
    c.domain = repeated(quote, 64);
    c.loadBalance = repeated(quote, 512);
    return c;
}

WidestUser widestUser(int i)
{
    // User 0 takes the fixed name, so widestName(0) names a connection and a receiver but no user.
    return WidestUser{i == 0 ? QStringLiteral("admin") : widestName(i), repeated(quote, 32)};
}

WidestReceiver widestReceiver(int i)
{
    WidestReceiver r;
    r.name = widestName(i);
    r.ipAddr = QStringLiteral("198.118.%1.%2").arg(threeDigits(i / 100), threeDigits(i));
    r.netMask = QStringLiteral("255.255.255.128");
    r.defGW = QStringLiteral("198.118.100.100");
    r.screenRes = QStringLiteral("1920x1080");
    // Runs over users 1 to 249 and so skips the short "admin": receiver 0 gets user 1, receiver
    // 248 user 249, and receiver 249 user 1 again.
    r.autoLogUsr = widestUser(1 + i % (largestListEntries - 1)).name;
    r.hotKey = QStringLiteral("1");
    // The discovery record's texts: 19 characters of version, 31 of model;
    // the serial number is shown and stored as its first 12 characters.
    r.swVersion = repeated(quote, 19);
    r.modelNum = repeated(quote, 31);
    r.serialNum = repeated(quote, 12);
    // The index fills the last two bytes, in capitals because arg() writes hexadecimal in small
    // letters: receiver 249 ends in "00:F9".
    r.mac = QStringLiteral("0A:1B:2C:3D:%1:%2")
                .arg(i / 256, 2, 16, QLatin1Char('0'))
                .arg(i % 256, 2, 16, QLatin1Char('0'))
                .toUpper();
    return r;
}

// dualHead changes only the ExtDesk attribute of the connections.
QDomDocument largestDatabase(bool dualHead)
{
    QDomDocument d = vostdb::buildDefaultDatabase(true);
    const QDomElement root = d.documentElement();

    QDomElement connections = root.firstChildElement(QStringLiteral("Connections"));
    // Entries the default database brings would otherwise add to the count and carry shorter
    // texts.
    removeChildren(connections);
    for (int i = 0; i < largestListEntries; ++i) {
        const WidestConnection c = widestConnection(i);
        // As the edit dialog writes a "Broker" connection.
        append(d, connections, "Connection",
               {{"Name", c.name},
                {"IP_address", c.address},
                {"Colour_depth", QStringLiteral("32")},
                {"Port", c.port},
                {"Domain", c.domain},
                {"Load_Bal", c.loadBalance},
                {"User_Name", c.userName},
                {"Password", c.password},
                {"viaTX", QStringLiteral("false")},
                {"Pool", QString()},
                {"Broker", QStringLiteral("Yes")},
                {"Connection_type", QStringLiteral("Private")},
                {"PreEmption_mode", QStringLiteral("false")},
                {"ExtDesk", dualHead ? QStringLiteral("Yes") : QString()},
                {"Audio", QStringLiteral("Yes")},
                {"USB_Redirection", QStringLiteral("Yes")},
                {"NLA", QStringLiteral("Yes")},
                {"Persistent", QStringLiteral("false")}});
    }

    // Every user but the last was there before the last connection, which
    // was granted to every administrator after their connection at log-on.
    QDomElement users = root.firstChildElement(QStringLiteral("Users"));
    removeChildren(users);
    const int last = largestListEntries - 1;
    for (int u = 0; u < largestListEntries; ++u) {
        const WidestUser w = widestUser(u);
        QDomElement user = append(d, users, "User",
                                  {{"User_Name", w.name},
                                   {"Password", w.password},
                                   {"Privilege", QStringLiteral("Administrator")}});
        // Users 0 to 248 get connections 0 to 248 here and number 249 after their Auto_connect
        // element; user 249 gets all 250 here. Each ends up with 250, and only the place of
        // Auto_connect among them differs.
        for (int c = 0; c < (u == last ? largestListEntries : last); ++c)
            append(d, user, "Associated_connections", {{"Connection_Name", widestName(c)}});
        // "admin", whom a new unit logs on by itself, opens nothing at log-on.
        if (u != 0)
            append(d, user, "Auto_connect", {{"Auto_Connect_name", widestName(0)}});
        if (u != last)
            append(d, user, "Associated_connections", {{"Connection_Name", widestName(last)}});
    }

    QDomElement unit = root.firstChildElement(QStringLiteral("Unit_Settings"));
    // User 1 is the first whose name has the full 32 characters.
    unit.firstChildElement(QStringLiteral("AutoLogin")).setAttribute(QStringLiteral("AutoLogUser"), widestUser(1).name);
    unit.firstChildElement(QStringLiteral("RememberLastUser"))
        .setAttribute(QStringLiteral("User_name"), widestUser(1).name);
    // The broker settings' four texts of 255 characters.
    setAttributes(unit.firstChildElement(QStringLiteral("Broker")), {{"Web_Access_Addr", repeated(quote, 255)},
                                                                      {"Con_Broker_Ip", repeated(quote, 255)},
                                                                      {"Domain", repeated(quote, 255)},
                                                                      {"Load_Bal_Info", repeated(quote, 255)}});

    QDomElement receivers = root.firstChildElement(QStringLiteral("RX_Devices"));
    for (int i = 0; i < largestListEntries; ++i) {
        const WidestReceiver r = widestReceiver(i);
        append(d, receivers, "RX",
               {{"Name", r.name},
                {"IP_Type", QStringLiteral("Static")},
                {"IP_address", r.ipAddr},
                {"Network_Mask", r.netMask},
                {"Default_Gateway", r.defGW},
                {"MAC", r.mac},
                {"Model_num", r.modelNum},
                {"Serial_num", r.serialNum},
                {"SW_ver", r.swVersion},
                {"RX_Screen_Resolution", r.screenRes},
                {"AutoLogin", r.autoLogUsr},
                {"RememberLastUser", QString()},
                {"Hot_Key", r.hotKey}});
    }
    return d;
}

} // namespace dbtest
