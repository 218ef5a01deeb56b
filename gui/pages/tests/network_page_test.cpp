// The Network page and the Information page inside a simulated receiver on
// a LAN that serves DHCP (dnsmasq): static and DHCP applies really change
// the unit's eth0, routes and resolver file; the checks refuse bad input
// before anything is touched; the power mode goes through the unit's own
// tools. Runs in the unit through in_unit_main.cpp.
#include "env.h"
#include "gui_settings_file.h"
#include "isolation.h"
#include "mainwindow.h"
#include "modal_boxes.h"
#include "network_texts.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QComboBox>
#include <QDomDocument>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using vosttest::readFile;
using vosttest::writeFile;

// Drives the network, information and power mode widgets of a real MainWindow and compares what
// they show with the state of the unit: eth0 and its routes as the ip tool prints them, the
// interfaces and resolver files, and database copy A. The tests that build a window call newUnit()
// first. An apply reports its outcome later, in a message box, so applyAndWaitForOutcome() keeps
// the event loop turning until that box is recorded. The unit's address, its files and its
// environment block outlive a single test, which is why several tests put back what they changed.
const char INTERFACES[] = "/usr/local/interfaces";
const char RESOLV[] = "/usr/local/resolv.conf";

// Returns what the command wrote to its standard output; the exit status is dropped, and a pipe
// that cannot be opened gives an empty string. Lines longer than the buffer arrive in pieces and
// are joined again.
std::string run(const std::string &command)
{
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// Call this before building a MainWindow. It leaves the interfaces and resolver files and the
// address of eth0 as they are, so a test that depends on their content has to set it.
void newUnit()
{
    for (const char *file : {"/tmp/logAfterConnect.xml", "/tmp/guiBootCount.txt", "/mnt/perm/VostDataA.xml",
                             "/mnt/perm/VostDataB.xml", "/mnt/perm/checksumA", "/mnt/perm/checksumB"})
        QFile::remove(file);
    // The resolver of DHCP leases is the unit's resolver file.
    ::unlink("/etc/resolv.conf");
    // symlink() fails when the name exists, so the old file or link has to go first. A failed
    // ASSERT returns from this function only, not from the test that called it.
    ASSERT_EQ(::symlink(RESOLV, "/etc/resolv.conf"), 0);
}

// Parses copy A from disk, so the result shows what was stored and not what the window holds in
// memory. A missing file gives an empty document, whose elements are null and whose attributes
// read as empty.
QDomDocument saved()
{
    QDomDocument document;
    QFile file("/mnt/perm/VostDataA.xml");
    if (file.open(QIODevice::ReadOnly))
        document.setContent(&file);
    return document;
}

// The result is a null element if any step of the path is missing; its attributes then read as
// empty strings, so a comparison with "true" or "false" fails instead of crashing.
QDomElement networkRecord(const QDomDocument &document, const char *name)
{
    return document.documentElement().firstChildElement("Unit_Settings").firstChildElement("Network").firstChildElement(
        name);
}

// Applies the page and waits for the outcome box; its text.
QString applyAndWaitForOutcome(MainWindow &w, ModalBoxes &boxes)
{
    // The caller creates the recorder before this click and uses a new one for each apply. With an
    // old one the search below would find the outcome box of the apply before.
    w.ui->applyNetworkButton->click();
    vosttest::waitFor(
        [&] {
            // The outcome depends on events that are handled after the click has returned. Without
            // this call in the condition nothing would deliver them, and the wait would run to its
            // end.
            QCoreApplication::processEvents();
            for (const auto &box : boxes.seen)
                if (box.title == "Network Status")
                    return true;
            return false;
        },
        20);
    // Boxes with other titles are passed over. After a wait that ran out, the text returned below
    // equals no expected outcome, so the caller's comparison fails and shows the reason.
    for (const auto &box : boxes.seen)
        if (box.title == "Network Status")
            return box.text;
    return "(no outcome box)";
}

// Chooses static mode first and fills in the texts after it, so whatever the choice does to the
// fields, the given values are the ones on the page when it is applied.
void setFields(MainWindow &w, const QString &ip, const QString &mask, const QString &gw, const QString &dns1,
               const QString &dns2)
{
    w.ui->radioButtonStatIP->setChecked(true);
    w.ui->ipAddrlineEdit->setText(ip);
    w.ui->netMasklineEdit->setText(mask);
    w.ui->gatelineEdit->setText(gw);
    w.ui->DNSlineEdit->setText(dns1);
    w.ui->DNS2lineEdit->setText(dns2);
}

// A Qt message handler is a plain function and cannot capture a variable, so the list it fills is
// handed over through this pointer. While it is null, lines are dropped.
QStringList *routeTrace = nullptr;
void collectRouteTrace(QtMsgType, const QMessageLogContext &, const QString &line)
{
    if (routeTrace)
        routeTrace->append(line);
}

TEST(RouteAndResolverTexts, GatewayAndNameServersAsThePagesReadThem)
{
    const char *header = "Kernel IP routing table\nDestination     Gateway         Genmask         Flags Metric Ref    "
                         "Use Iface\n";
    const struct {
        std::string output;
        const char *gateway;
    } routes[] = {
        {"", "Not found"},
        {header, "Not found"},
        {std::string(header) + "198.18.0.0      0.0.0.0         255.255.255.0   U     0      0        0 eth0\n",
         "0.0.0.0"},
        {std::string(header) + "0.0.0.0         198.18.0.254    0.0.0.0         UG    0      0        0 eth0\n",
         "198.18.0.254"},
        // Gateways of 13 to 15 characters leave fewer blanks before the next column.
        {std::string(header) + "0.0.0.0         192.168.10.254  0.0.0.0         UG    0      0        0 eth0\n",
         "192.168.10.254"},
        {std::string(header) + "0.0.0.0         192.168.100.254 0.0.0.0         UG    0      0        0 eth0\r\n",
         "192.168.100.254"},
        {std::string(header) + "0.0.0.0         10.0.0.1        0.0.0.0         UG    0      0        0 eth0\n"
                               "0.0.0.0         10.0.0.2        0.0.0.0         UG    100    0        0 eth0\n",
         "10.0.0.2"},
    };
    for (const auto &r : routes)
        EXPECT_EQ(defaultGatewayFromRoute(QString::fromStdString(r.output)).toStdString(), r.gateway) << r.output;

    // The lines read and their count are traced on the debug output.
    QStringList traced;
    // The pointer is set before the handler is installed and cleared after the old handler is
    // back. The list is local to this test, so the pointer must not outlive it.
    routeTrace = &traced;
    QtMessageHandler previous = qInstallMessageHandler(collectRouteTrace);
    // Row 3 is the one with the single default route through 198.18.0.254.
    defaultGatewayFromRoute(QString::fromStdString(routes[3].output));
    qInstallMessageHandler(previous);
    routeTrace = nullptr;
    // This has to be an ASSERT, as both entries are indexed below.
    ASSERT_EQ(traced.size(), 2);
    EXPECT_TRUE(traced[0].startsWith("getDefaultGateway() -> list1 = ")) << traced[0].toStdString();
    EXPECT_TRUE(traced[0].contains("198.18.0.254")) << traced[0].toStdString();
    EXPECT_TRUE(traced[1].startsWith("getDefaultGateway() -> list1.size() = ")) << traced[1].toStdString();
    // The count is the two header lines and one route line; the empty piece after the last line
    // break is not counted.
    EXPECT_TRUE(traced[1].endsWith(" 3")) << traced[1].toStdString();

    // Extra blanks around an address are trimmed, and lines with other keywords are skipped.
    EXPECT_EQ(nameServersFromResolver("search example\nnameserver 10.0.0.1\nnameserver  10.0.0.2 \n"),
              QStringList({"10.0.0.1", "10.0.0.2"}));
    // A nameserver line without an address still yields an entry, an empty one. The page writes
    // such a line itself when the second DNS field is empty, so the position of each server is
    // kept.
    EXPECT_EQ(nameServersFromResolver("nameserver 10.0.0.1\nnameserver \n"), QStringList({"10.0.0.1", ""}));
    EXPECT_TRUE(nameServersFromResolver("domain example\n").isEmpty());
}

TEST(RouteAndResolverTexts, AHangingRouteIsStoppedAndTheNextReadStillWorks)
{
    newUnit();
    MainWindow w;
    const std::string dir = "/tmp/route_stand_in";
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    writeFile(dir + "/route", "#!/bin/sh\n[ -e " + dir + "/hang ] && exec sleep 30\n"
                              "echo 'Kernel IP routing table'\n"
                              "echo 'Destination     Gateway         Genmask         Flags Metric Ref    Use Iface'\n"
                              "echo '0.0.0.0         10.9.8.7        0.0.0.0         UG    0      0        0 eth0'\n");
    // The search along PATH only runs a file that is executable.
    ASSERT_EQ(::chmod((dir + "/route").c_str(), 0755), 0);
    const QByteArray path = qgetenv("PATH");
    // The directory goes in front, so "route" is found here first, while sleep still comes from
    // the rest of the path.
    qputenv("PATH", QByteArray::fromStdString(dir) + ":" + path);
    // At 300 ms the bound is far below the 30 seconds of the sleep, so the first read can only end
    // by being cut off.
    w.routeBoundMs = 300;

    writeFile(dir + "/hang", "");
    EXPECT_EQ(w.getDefaultGateway(), "Not found");
    ::unlink((dir + "/hang").c_str());
    // Two reads in a row show that the stopped process leaves nothing behind that spoils the next
    // one, or the one after it.
    EXPECT_EQ(w.getDefaultGateway(), "10.9.8.7");
    EXPECT_EQ(w.getDefaultGateway(), "10.9.8.7");
    // The environment belongs to the whole process; the later tests need the unit's real route
    // command again.
    qputenv("PATH", path);
}

TEST(NetworkApply, ChecksRefuseBeforeAnythingIsTouched)
{
    newUnit();
    MainWindow w;
    const std::string addressBefore = run("ip -4 -o addr show dev eth0");
    // Marker texts that no apply would write, so any write to either file shows up in the
    // comparison at the end.
    writeFile(INTERFACES, "untouched\n");
    writeFile(RESOLV, "nameserver 1.1.1.1\n");
    // The snapshot below is taken after this call and after start-up, so whatever they write to
    // copy A is already part of it.
    w.dbFileName = w.dbFiles.currentFileCheck();
    const std::string databaseBefore = readFile("/mnt/perm/VostDataA.xml");

    const struct {
        const char *ip, *mask, *gw, *dns1;
        const char *title, *text;
        const char *maskAfter;
    } cases[] = {
        {"", "255.255.255.0", "198.18.0.254", "", "Information", "IP address field is mandatory.", "255.255.255.0"},
        {"198.18.0.61", "", "198.18.0.254", "", "Network Mask Validation",
         "Network Mask is out of valid range. Reset default subnet mask.", "255.255.255.0"},
        {"198.18.0.61", "0.0.0.0", "198.18.0.254", "", "Network Mask Validation",
         "Network Mask is out of valid range. Reset default subnet mask.", "255.255.255.0"},
        {"198.18.0.61", "255.255.255.0", "198.18.0.61", "", "Default Gateway Validation",
         "Device IP address and Gateway IP address cannot be the same", "255.255.255.0"},
        {"198.18.0.61", "255.255.255.0", "10.0.0.1", "", "Error", nullptr, "255.255.255.0"},
        // A mask whose ones are not contiguous, with both addresses in one subnet under it.
        {"198.18.0.61", "255.255.255.1", "198.18.0.100", "", "Network Mask Validation",
         "Network Mask is out of valid range.", "255.255.255.1"},
        {"198.18.0.61", "255.255.255.0", "198.18.0.254", "198.18.0;rm", "DNS Validation",
         "DNS address is out of valid range.", "255.255.255.0"},
        // Leading zeros: "061" is 61 here, 49 to ifconfig and ping.
        {"198.18.0.061", "255.255.255.0", "198.18.0.254", "", "IP Address Validation",
         "IP address is out of valid range.", "255.255.255.0"},
        {"198.18.0.61", "255.255.255.0", "198.18.0.025", "", "Gateway Validation",
         "Default Gateway is out of valid range.", "255.255.255.0"},
        {"198.18.0.61", "255.255.255.0", "198.18.0.254", "198.18.0.01", "DNS Validation",
         "DNS address is out of valid range.", "255.255.255.0"},
    };
    for (const auto &c : cases) {
        setFields(w, c.ip, c.mask, c.gw, c.dns1, "");
        // A new recorder for each row keeps the count below to the boxes of this row.
        ModalBoxes boxes;
        w.ui->applyNetworkButton->click();
        // One box means the checks stop at the first failure and no outcome box follows it. It is
        // an ASSERT because the first entry is read next.
        ASSERT_EQ(boxes.seen.size(), 1) << c.title;
        EXPECT_EQ(boxes.seen[0].title, c.title);
        if (c.text) {
            EXPECT_EQ(boxes.seen[0].text, c.text);
        }
        EXPECT_EQ(w.ui->netMasklineEdit->text(), c.maskAfter) << c.title;
    }
    // Compared once after all the rows: a write by any one of them would show here.
    EXPECT_EQ(readFile(INTERFACES), "untouched\n");
    EXPECT_EQ(readFile(RESOLV), "nameserver 1.1.1.1\n");
    EXPECT_EQ(readFile("/mnt/perm/VostDataA.xml"), databaseBefore);
    EXPECT_EQ(run("ip -4 -o addr show dev eth0"), addressBefore);

    // A database without this unit's network records: told, nothing restarted.
    QDomElement settings = w.dbDocument.documentElement().firstChildElement("Unit_Settings");
    // Only the document in memory loses its records. The fields set next are valid, so the checks
    // pass and the apply gets as far as looking for the place to store them.
    settings.removeChild(settings.firstChildElement("Network"));
    setFields(w, "198.18.0.61", "255.255.255.0", "198.18.0.254", "", "");
    ModalBoxes boxes;
    w.ui->applyNetworkButton->click();
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_EQ(boxes.seen[0].title, "Network Status");
    EXPECT_EQ(readFile(INTERFACES), "untouched\n");
    EXPECT_EQ(run("ip -4 -o addr show dev eth0"), addressBefore);
}

TEST(NetworkApply, StaticThenDhcpReaddressTheUnitAndAreStored)
{
    newUnit();
    MainWindow w;
    w.ui->networkButton->click();

    // The second name server is left empty on purpose; it appears below as a bare "nameserver "
    // line in the resolver file.
    setFields(w, "198.18.0.61", "255.255.255.0", "198.18.0.254", "198.18.0.253", "");
    {
        // The block limits the recorder to this apply, so the DHCP apply further down waits for
        // its own box.
        ModalBoxes boxes;
        EXPECT_EQ(applyAndWaitForOutcome(w, boxes), "Network settings changed successfully.");
    }
    EXPECT_NE(run("ip -4 -o addr show dev eth0").find("inet 198.18.0.61/24 brd 198.18.0.255"), std::string::npos)
        << run("ip -4 -o addr show dev eth0");
    EXPECT_NE(run("ip -4 route").find("default via 198.18.0.254 dev eth0"), std::string::npos) << run("ip -4 route");
    // The whole file is compared, as the apply rewrites it entirely. The broadcast line is
    // derived, since the page's fields hold no such value.
    EXPECT_EQ(readFile(INTERFACES), "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
                                    "\taddress 198.18.0.61\n\tnetmask 255.255.255.0\n\tbroadcast 198.18.0.255\n"
                                    "\tgateway 198.18.0.254\n");
    EXPECT_EQ(readFile(RESOLV), "nameserver 198.18.0.253\nnameserver \n");
    // Read again from disk after each apply; this copy does not follow later changes.
    QDomDocument db = saved();
    QDomElement fixed = networkRecord(db, "Static_IP");
    EXPECT_EQ(fixed.attribute("Set_checked"), "true");
    EXPECT_EQ(fixed.attribute("IP_address"), "198.18.0.61");
    EXPECT_EQ(fixed.attribute("Default_Gateway"), "198.18.0.254");
    EXPECT_EQ(fixed.attribute("DNS_Address"), "198.18.0.253");
    EXPECT_EQ(networkRecord(db, "DHCP").attribute("Set_checked"), "false");
    EXPECT_EQ(w.getDefaultGateway(), "198.18.0.254");

    // The page shown again reads the mode from the file and the values live.
    w.loadInterfacesFile();
    EXPECT_TRUE(w.ui->radioButtonStatIP->isChecked());
    EXPECT_EQ(w.ui->ipAddrlineEdit->text(), "198.18.0.61");
    EXPECT_EQ(w.ui->gatelineEdit->text(), "198.18.0.254");

    w.ui->radioButtonDHCP->setChecked(true);
    {
        ModalBoxes boxes;
        EXPECT_EQ(applyAndWaitForOutcome(w, boxes), "Network settings changed successfully.");
    }
    const std::string address = run("ip -4 -o addr show dev eth0");
    EXPECT_NE(address.find("inet 198.18.0.2"), std::string::npos) << address;
    EXPECT_EQ(address.find("198.18.0.61"), std::string::npos) << address;
    EXPECT_NE(run("ip -4 route").find("default via 198.18.0.254 dev eth0"), std::string::npos);
    // None of the static lines may remain after the change to DHCP.
    EXPECT_EQ(readFile(INTERFACES), "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n");
    EXPECT_NE(readFile(RESOLV).find("nameserver 198.18.0.253\nnameserver 198.18.0.252"), std::string::npos)
        << readFile(RESOLV);
    db = saved();
    EXPECT_EQ(networkRecord(db, "DHCP").attribute("Set_checked"), "true");
    // The two Set_checked flags change together, so exactly one of the two records is marked as
    // chosen.
    EXPECT_EQ(networkRecord(db, "Static_IP").attribute("Set_checked"), "false");
    // The page shows the lease's values, name servers trimmed.
    EXPECT_EQ(w.ui->DNSlineEdit->text(), "198.18.0.253");
    EXPECT_EQ(w.ui->DNS2lineEdit->text(), "198.18.0.252");
    EXPECT_EQ(w.ui->gatelineEdit->text(), "198.18.0.254");
    // "inet " is five characters long, so the address starts five places after it. Searching for
    // the page's text with "/24" behind it at that very place proves it is the whole address and
    // not just a part of it.
    EXPECT_EQ(address.find(w.ui->ipAddrlineEdit->text().toStdString() + "/24"), address.find("inet ") + 5);
}

TEST(NetworkApply, AStaticAddressThatDoesNotComeUpIsAFailure)
{
    newUnit();
    MainWindow w;
    // ifup finds another address than the one applied: the outcome says so.
    // (The unit's file is a link to /usr/local/interfaces, which the apply writes.)
    const std::filesystem::path ifupFile = "/etc/network/interfaces";
    // This removes the link, not the file it points to. Writing through the link would land in the
    // file that the apply itself rewrites, and the other address would be lost before ifup read
    // it.
    std::filesystem::remove(ifupFile);
    writeFile(ifupFile, "iface eth0 inet static\n\taddress 198.18.0.62\n\tnetmask 255.255.255.0\n");
    setFields(w, "198.18.0.63", "255.255.255.0", "198.18.0.254", "", "");
    QString outcome;
    {
        ModalBoxes boxes;
        // Kept in a variable outside the block, so that the link can be put back before the
        // outcome is judged.
        outcome = applyAndWaitForOutcome(w, boxes);
    }
    std::filesystem::remove(ifupFile);
    // Without the link ifup would not see what the next apply writes, here and in the tests that
    // follow.
    std::filesystem::create_symlink("/usr/local/interfaces", ifupFile);
    EXPECT_EQ(outcome, "Network settings changes failed.");
    // Put the unit back on the address the file names.
    w.ui->radioButtonStatIP->setChecked(true);
    setFields(w, "198.18.0.61", "255.255.255.0", "198.18.0.254", "", "");
    // The first recorder is gone by now, so this one sees only the second apply.
    ModalBoxes again;
    EXPECT_EQ(applyAndWaitForOutcome(w, again), "Network settings changed successfully.");
}

TEST(NetworkApply, OnTheManagementUnitTheMgmtRecordTakesTheAddressing)
{
    newUnit();
    MainWindow w;
    // Set after the window is built, so it changes how the page's handlers choose their record,
    // not how start-up ran.
    w.isManagerUnit = 1;
    QDomElement mgmt = w.dbDocument.documentElement().firstChildElement("MgmtUnit_Settings").firstChildElement("Mgmt");
    // The live values show for DHCP only when the record says DHCP and checked.
    mgmt.setAttribute("IP_Type", "Static");
    mgmt.setAttribute("Set_checked", "true");
    // click() is used instead of setChecked() because it also emits clicked(). The record says
    // Static here, so the DHCP choice shows no address although Set_checked is true.
    w.ui->radioButtonDHCP->click();
    EXPECT_EQ(w.ui->ipAddrlineEdit->text(), "");
    EXPECT_FALSE(w.ui->ipAddrlineEdit->isEnabled());
    mgmt.setAttribute("IP_Type", "DHCP");
    w.ui->radioButtonDHCP->click();
    // Cuts from the ip output, right after "inet ", as many characters as the field holds plus
    // one. That extra character must be the slash before the prefix length, so a shortened address
    // on the page would not match.
    EXPECT_EQ(w.ui->ipAddrlineEdit->text().toStdString() + "/",
              run("ip -4 -o addr show dev eth0").substr(run("ip -4 -o addr show dev eth0").find("inet ") + 5,
                                                        w.ui->ipAddrlineEdit->text().size() + 1));
    // Taken away here so that the check after the apply can show that storing the addressing does
    // not add it again.
    mgmt.removeAttribute("Set_checked");
    w.ui->radioButtonStatIP->click();
    EXPECT_EQ(w.ui->ipAddrlineEdit->text(), "192.168.1.23");
    EXPECT_TRUE(w.ui->ipAddrlineEdit->isEnabled());

    setFields(w, "198.18.0.61", "255.255.255.0", "198.18.0.254", "198.18.0.253", "198.18.0.252");
    ModalBoxes boxes;
    EXPECT_EQ(applyAndWaitForOutcome(w, boxes), "Network settings changed successfully.");
    // On the management unit the addressing goes to the Mgmt record, with the mode in IP_Type
    // instead of a flag on each of two records.
    const QDomElement stored = saved().documentElement().firstChildElement("MgmtUnit_Settings").firstChildElement("Mgmt");
    EXPECT_EQ(stored.attribute("IP_Type"), "Static");
    EXPECT_EQ(stored.attribute("IP_address"), "198.18.0.61");
    EXPECT_EQ(stored.attribute("DNS_2_Address"), "198.18.0.252");
    EXPECT_FALSE(stored.hasAttribute("Set_checked"));
    // With both fields filled, the servers appear in the order of the page.
    EXPECT_EQ(readFile(RESOLV), "nameserver 198.18.0.253\nnameserver 198.18.0.252\n");
}

TEST(InformationPage, ElevenValuesForEachRoleAndAnUnknownPartNumber)
{
    newUnit();
    MainWindow w;
    writeFile(RESOLV, "nameserver 198.18.0.253\n");
    // The first address of eth0 is taken as the expected one. value(0) gives an empty entry
    // instead of failing when there is none.
    const QNetworkAddressEntry entry = QNetworkInterface::interfaceFromName("eth0").addressEntries().value(0);
    const QString mac = QNetworkInterface::interfaceFromName("eth0").hardwareAddress();
    char serial[64] = {};
    // The environment has to be read before a value can be fetched. The serial number is copied
    // into a local buffer, so it can still be compared after env_free().
    ASSERT_EQ(env_read(), 0);
    ASSERT_EQ(env_get("serial", serial, sizeof serial), 0);
    env_free();

    const struct {
        const char *role;
        unsigned char manager, managed;
        const char *managerText;
    } roles[] = {
        {"receiver", 0, 0, "Receiver is currently not managed"},
        {"managed receiver", 0, 1, "198.18.0.50"},
        {"management unit", 1, 0, "This device is a manager"},
    };
    w.dbDocument.documentElement().firstChildElement("MgmtUnit_Settings").firstChildElement("Mgmt").setAttribute(
        "IP_address", "198.18.0.50");
    for (const auto &r : roles) {
        w.isManagerUnit = r.manager;
        w.isManagedReceiver = r.managed;
        // Called again for each role on the same window, so every label has to be filled anew and
        // not merely once.
        w.showUnitInformation();
        const QStringList values = {w.ui->hwLabel->text(),     w.ui->labelModelValue->text(),
                                    w.ui->snLabel->text(),     w.ui->nameLabel->text(),
                                    w.ui->swLabel->text(),     w.ui->ipLabel->text(),
                                    w.ui->labelNwtMaskValue->text(), w.ui->labelGWValue->text(),
                                    w.ui->labelDNS1Value->text(),    w.ui->labelDNS2Value->text(),
                                    w.ui->labelManagerValue->text()};
        // Same order as the values above. The second DNS entry is empty because the resolver file
        // written at the start names one server only.
        const QStringList expected = {"740-013",
                                      "QEX1000-R",
                                      serial,
                                      mac,
                                      "V2.3.0_r4120",
                                      entry.ip().toString(),
                                      entry.netmask().toString(),
                                      w.getDefaultGateway(),
                                      "198.18.0.253",
                                      "",
                                      r.managerText};
        EXPECT_EQ(values, expected) << r.role;
        EXPECT_EQ(w.ui->label_7->text(), "MPN: ");
        EXPECT_EQ(w.ui->labelManagerText->text(), "Manager IP: ");
    }

    // An unknown part number: "null" as the model. The unit's flash is put back after.
    // (A second-generation unit's environment block is the update tool's size.)
    ASSERT_EQ(env_set("model", "999-999", ENV_LAYOUT_UPDATE_TOOL), 0);
    w.showUnitInformation();
    // Put back as soon as the page is filled and before anything is compared. The labels keep the
    // text they were given, so the checks below still see 999-999.
    ASSERT_EQ(env_set("model", "740-013", ENV_LAYOUT_UPDATE_TOOL), 0);
    EXPECT_EQ(w.ui->hwLabel->text(), "999-999");
    // The environment already holds 740-013 again, so this text comes from what the page showed
    // and not from a new read.
    EXPECT_EQ(w.getInfoLabelText(), "999-999");
    EXPECT_EQ(w.ui->labelModelValue->text(), "null");
    // Without a resolver file nothing is named.
    QFile::remove(RESOLV);
    w.showUnitInformation();
    EXPECT_EQ(w.ui->labelDNS1Value->text(), "");
    // The second call reads the environment afresh and finds the restored part number.
    EXPECT_EQ(w.ui->hwLabel->text(), "740-013");
}

} // namespace

namespace {

// The unit's own power tools over its bus simulator: the page's mode goes
// to the controller and comes back from it.
TEST(PowerModeInUnit, TheUnitsToolsSetAndReportTheMode)
{
    newUnit();
    MainWindow w;
    // Stops the test at once if the tool that reads the mode is not there, as the checks below
    // depend on its answer.
    ASSERT_TRUE(QFile::exists(w.dutyprofileReadPath));
    ASSERT_TRUE(rewriteGuiSetting("power_mode", "Auto"));
    w.loadPowerModeSetting();
    EXPECT_EQ(w.ui->comboBoxPowerMode->currentText(), "Auto");
    // The mode is asked of the controller, not of the combo box: loading the setting has also sent
    // it there.
    EXPECT_EQ(w.getPowerButtonMode(), "Auto");
    // Entry 0 is Manual, the opposite of the mode set so far, so a click that did nothing would be
    // noticed.
    w.ui->comboBoxPowerMode->setCurrentIndex(0);
    w.ui->applyButtonPowerMode->click();
    EXPECT_EQ(w.getPowerButtonMode(), "Manual");
    // The apply stores the mode in the settings file too, besides sending it to the controller.
    EXPECT_EQ(readGuiSetting("power_mode"), "Manual");
}

} // namespace
