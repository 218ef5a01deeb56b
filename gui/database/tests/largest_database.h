// The largest database the front end lets a person make on a management
// unit, shared by the tests that save, load, push, pull and import it and by
// database_bench, which times it and measures its memory.
//
// Every list is full: 250 connections, 250 users ("admin" and 249 more, all
// administrators, each holding every connection and, but "admin", a
// connection to open at log-on), 250 managed receivers (a receiver's record is the longer one).
// The connections list has no maximum of its own: the limit of 250 applies
// to the logged-on user's list, so an administrator who empties that list
// can add more. 250 is taken because it is what every list is made for: the
// lists show only the first 250 entries of a user, and a connection beyond
// them is one that nobody sees.
//
// Every text is at the longest its field takes and every character is the
// widest that field accepts once written: '"' (written as "&quot;", 6 bytes)
// where a field takes it, '&' ("&amp;", 5 bytes) where it refuses '"',
// host-name characters (1 byte) in addresses, digits in ports. A CJK
// character is 3 bytes for one unit of a field's length, so it never beats
// these. Names are unique, so a few of their characters are '&' instead of
// '"'. Connections are in "Broker" mode (every field open) as the edit dialog
// writes them (load-balance information of 512 characters). Device names are
// 32 characters, the length of every other name; the texts a unit reports
// (model, serial number, version) are at the discovery record's lengths.
#pragma once

#include <QDomDocument>
#include <QString>

namespace dbtest {

constexpr int largestListEntries = 250;

// The i-th of the names, 32 characters each, in ascending order of text.
QString widestName(int i);

// What a person types into the connection dialogs for connection i.
struct WidestConnection {
    QString name, address, port, userName, password, domain, loadBalance;
};
WidestConnection widestConnection(int i);

// What a person types into the new user dialog for user i (0 is "admin").
struct WidestUser {
    QString name, password;
};
WidestUser widestUser(int i);

// Receiver i's record as the database object is handed it.
struct WidestReceiver {
    QString name, ipAddr, netMask, defGW, screenRes, autoLogUsr, hotKey, swVersion, modelNum, serialNum, mac;
};
WidestReceiver widestReceiver(int i);

// The whole database. `dualHead`: the extended-desktop option is offered
// (management units and dual-head receivers) and taken.
QDomDocument largestDatabase(bool dualHead = true);

} // namespace dbtest
