// The address, host name, mask and gateway checks, and the message box that
// explains a refusal.
#include "mainwindow.h"

#include "modal_boxes.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

const char GATEWAY_NOT_IN_SUBNET[] =
    "The New Default Gateway Address is not in the same subnet as the New Device IP Address";
const char IP_INVALID[] = "The New Device IP address is invalid for this subnet";
const char GATEWAY_INVALID[] = "The New Device Default Gateway address is invalid for this subnet";

TEST(AddressChecks, DottedQuadsAreFourDecimalPartsUpTo255)
{
    const struct {
        const char *text;
        const char *answer;
    } cases[] = {
        {"192.168.1.23", "true"}, {"0.0.0.0", "true"},   {"255.255.255.255", "true"}, {"010.1.1.1", "false"},
        {"10.0.0", "false"},      {"1.2.3.4.5", "false"}, {"256.1.1.1", "false"},      {"1..1.1", "false"},
        {"", "false"},            {"1.2.3.", "false"},    {"0001.2.3.4", "false"},     {" 1.2.3.4", "false"},
        // Letters, signs and negative numbers would reach interfaces files
        // and remote command lines.
        {"a.b.c.d", "false"},     {"-1.0.0.0", "false"},  {"1.2.3.+4", "false"},       {"1.2.3.4;reboot", "false"},
        // Leading zeros: ping and the RDP client read "012" as octal 10.
        {"198.18.0.012", "false"}, {"198.18.0.08", "false"}, {"00.0.0.0", "false"},    {"10.0.0.0", "true"},
        {"1.2.3.4\n", "false"},   {"1.2.3.4 ", "false"},
    };
    MainWindow w;
    for (const auto &c : cases)
        EXPECT_EQ(w.isValidIpAddress(c.text), c.answer) << '"' << c.text << '"';
}

// Addresses already stored or reported by units are not refused: they are
// read as decimal, as the check reads them (inet_aton read "012" as 10).
TEST(AddressChecks, StoredAddressesAreReadAsDecimal)
{
    const struct {
        const char *text;
        quint32 word; // host order; 0: not an address
    } cases[] = {
        {"198.18.0.12", 0xc612000c}, {"198.18.0.012", 0xc612000c}, {"010.000.000.001", 0x0a000001},
        {"198.18.0.08", 0xc6120008}, {"0x7f.0.0.1", 0},            {"10.1", 0},
        {"", 0},                     {"1.2.3.4 ", 0},             {"1.2.3.0004", 0},
    };
    MainWindow w;
    for (const auto &c : cases)
        EXPECT_EQ(w.ipStringToWord(c.text), htonl(c.word)) << '"' << c.text << '"';
}

TEST(AddressChecks, NetmasksAreTheContiguousMasksFromSlash32ToSlash2)
{
    const struct {
        const char *text;
        const char *answer;
    } cases[] = {
        {"255.255.255.255", "true"}, {"255.255.255.254", "true"}, {"255.255.255.0", "true"},
        {"255.255.128.0", "true"},   {"255.0.0.0", "true"},       {"192.0.0.0", "true"},
        {"128.0.0.0", "false"},      {"0.0.0.0", "false"},        {"255.255.0.255", "false"},
        {"255.255.255.1", "false"},  {"255.255.255.000", "false"}, {" 255.255.255.0", "false"},
        {"255.255.255", "false"},    {"", "false"},
    };
    MainWindow w;
    for (const auto &c : cases)
        EXPECT_EQ(w.isValidNetmask(c.text), c.answer) << '"' << c.text << '"';
}

TEST(AddressChecks, HostNamesAreLettersDigitsDotsAndHyphens)
{
    const struct {
        const char *text;
        bool accepted;
    } cases[] = {
        {"broker-1.example.net", true}, {"0", true},    {"10", false},
        {"my host", false},             {"", false},    {"300", false},        {"a_b", false},
        {"host;reboot", false},         {"rack-10.lan", true}, {"10.example", true},
        // Numbers joined by dots are addresses, which the resolver would read
        // its own way ("012" octal, "0x7f" hexadecimal, "10.1" as 10.0.0.1):
        // isValidIpAddress decides them.
        {"192.168.1.1", false},         {"198.18.0.012", false}, {"0x7f.1", false}, {"10.1", false},
    };
    MainWindow w;
    for (const auto &c : cases)
        EXPECT_EQ(w.validateIpOctet(c.text), c.accepted) << '"' << c.text << '"';
}

TEST(AddressChecks, AddressMaskAndGatewayAreCheckedWithOneMessagePerRefusal)
{
    const struct {
        const char *ip, *mask, *gateway;
        const char *message;  // nullptr: consistent
    } cases[] = {
        {"192.168.1.23", "255.255.255.0", "192.168.1.1", nullptr},
        {" 192.168.1.23 ", "255.255. 255.0", "192.168.1.1 ", nullptr},
        {"10.0.0.70", "255.255.255.192", "10.0.0.65", nullptr},
        {"10.0.0.70", "255.255.255.192", "10.0.0.1", GATEWAY_NOT_IN_SUBNET},
        {"192.168.1.23", "255.255.255.0", "192.168.2.1", GATEWAY_NOT_IN_SUBNET},
        {"192.168.1.0", "255.255.255.0", "192.168.1.1", IP_INVALID},
        {"192.168.1.255", "255.255.255.0", "192.168.1.1", IP_INVALID},
        {"10.0.0.64", "255.255.255.192", "10.0.0.65", IP_INVALID},
        {"10.0.0.127", "255.255.255.192", "10.0.0.65", IP_INVALID},
        {"172.16.5.9", "255.255.0.0", "172.16.255.255", GATEWAY_INVALID},
        {"172.16.5.9", "255.255.0.0", "172.16.0.0", GATEWAY_INVALID},
        {"10.1.2.3", "255.0.0.0", "10.255.255.255", GATEWAY_INVALID},
        // Texts are compared as typed: leading zeros never equal the network address.
        {"192.168.001.0", "255.255.255.0", "192.168.001.1", nullptr},
        // No host bits, and texts that are no dotted quad (octets out of
        // range, signs, more than three digits), leave no subnet to check against.
        {"10.0.0.5", "255.255.255.255", "10.0.0.5", IP_INVALID},
        {"10.0.0.5", "255.255.-1.0", "10.0.0.1", IP_INVALID},
        {"10.0.-5.5", "255.255.255.0", "10.0.-5.1", IP_INVALID},
        {"10.0.0.5", "255.255.255.0", "10.0.0.300", IP_INVALID},
        {"10.0.0.5", "255.255.255.0", "10.0.0.+1", IP_INVALID},
        {"10.0.0.5", "255.255.255.0", "10.0.0.0001", IP_INVALID},
        {"10.0.0.5", "255.255.255.0", "10.0.0", IP_INVALID},
    };
    MainWindow w;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.mask + " " + c.gateway);
        ModalBoxes boxes;
        EXPECT_EQ(w.validateIpAndGateway(c.ip, c.mask, c.gateway), c.message == nullptr);
        if (c.message) {
            ASSERT_EQ(boxes.seen.size(), 1);
            EXPECT_EQ(boxes.seen[0].title, "Error");
            EXPECT_EQ(boxes.seen[0].text, c.message);
        } else {
            EXPECT_TRUE(boxes.seen.isEmpty());
        }
    }
}

QStringList *debugLines = nullptr;
void collectDebug(QtMsgType, const QMessageLogContext &, const QString &line)
{
    if (debugLines)
        debugLines->append(line);
}

TEST(AddressChecks, ReasoningIsWrittenToTheDebugOutput)
{
    MainWindow w;
    QStringList lines;
    debugLines = &lines;
    QtMessageHandler previous = qInstallMessageHandler(collectDebug);
    EXPECT_TRUE(w.validateIpAndGateway("172.16.5.9", "255.255.0.0", "172.16.0.1"));
    qInstallMessageHandler(previous);
    debugLines = nullptr;
    EXPECT_EQ(lines, QStringList({"importantOctate  3", "numHostsPerNW  256", "numNetworks  1",
                                  "NETWORK:  \"172.16.0.0\"", "BROADCAST:  \"172.16.255.255\""}));
}

TEST(UserMessage, ModalBoxWithTitleBarOnlyAndOneButton)
{
    MainWindow w;
    ModalBoxes boxes;
    w.userMessage("Information", "USB Not mounted.");
    ASSERT_EQ(boxes.seen.size(), 1);
    const ModalBoxes::Box &box = boxes.seen[0];
    EXPECT_EQ(box.title, "Information");
    EXPECT_EQ(box.text, "USB Not mounted.");
    EXPECT_TRUE(box.modal);
    EXPECT_TRUE(box.flags & Qt::WindowTitleHint);
    EXPECT_TRUE(box.flags & Qt::CustomizeWindowHint);
    EXPECT_FALSE(box.flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowMaximizeButtonHint));
}

TEST(UserMessage, InactivityTimeOutClosesAnOpenBox)
{
    MainWindow w;
    QTimer::singleShot(100, &w, &MainWindow::closeActiveDialogs);
    // Should the signal not close it, the box is answered after 10 s so the
    // test fails instead of hanging.
    bool answeredByHand = false;
    QTimer::singleShot(10000, [&] {
        if (QWidget *box = QApplication::activeModalWidget()) {
            answeredByHand = true;
            box->close();
        }
    });
    QElapsedTimer clock;
    clock.start();
    w.userMessage("WARNING", "Session will end");
    EXPECT_FALSE(answeredByHand);
    EXPECT_LT(clock.elapsed(), 5000);
}

} // namespace
