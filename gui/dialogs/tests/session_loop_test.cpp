// The whole road of a connection on a simulated receiver with a screen: the
// unit's start-script loop runs vostgui, which logs admin on and connects to
// admin's auto-connect connection; the recording RDP client gets the launch
// line and ends with the exit code chosen for the round; vostgui starts again
// with that code, shows its message on the screen and restores admin without
// asking anyone to log on, and admin can connect again from there.
#include "isolation.h"
#include "sim/testing/simlan.h"

#include "database_schema.h"
#include "database_serializer.h"

#include <QCryptographicHash>
#include <QDomDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace {

using vosttest::waitFor;


// The default database with admin connecting at once to its connection.
void seedDatabase(const std::string &root)
{
    QDomDocument document = vostdb::buildDefaultDatabase(false);
    QDomElement admin = document.documentElement().firstChildElement("Users").firstChildElement("User");
    QDomElement autoConnect = document.createElement("Auto_connect");
    autoConnect.setAttribute("Auto_Connect_name", "Default_TX_192.168.1.22");
    admin.appendChild(autoConnect);
    const QByteArray bytes = vostdb::serializeDatabase(document);
    const QByteArray sum = QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + "\n";
    std::filesystem::create_directories(root + "/mnt/perm");
    for (const char *copy : {"A", "B"}) {
        std::ofstream(root + "/mnt/perm/VostData" + copy + ".xml", std::ios::binary).write(bytes.data(), bytes.size());
        std::ofstream(root + "/mnt/perm/checksum" + copy, std::ios::binary).write(sum.data(), sum.size());
    }
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> nulSeparated(const std::string &bytes)
{
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(bytes.substr(start, end - start));
    return words;
}

struct Round {
    int code;
    const char *title;  // empty: no box
};

const Round ROUNDS[] = {
    {142, "Connection Timeout"},
    {131, "Unable To Connect To Target"},
    {143, "Access Denied"},
    {148, "System Error"},
    {150, "Unable To Connect To Target"},
    {134, ""},
    {0, ""},
};

TEST(SessionLoop, EachExitCodeOfTheClientGivesItsMessageAndTheUserComesBack)
{
    sim::Lan lan("sloop");
    lan.addUnit({"rx", "receiver", 2, "", {"--no-sshd", "--screen", "800x600"}});
    const std::string root = lan.root("rx");
    seedDatabase(root);

    for (const Round &round : ROUNDS) {
        SCOPED_TRACE("exit code " + std::to_string(round.code));
        // A first start after boot: admin is logged on and auto-connects.
        for (const char *file : {"/tmp/logAfterConnect.xml", "/tmp/guiBootCount.txt", "/tmp/session_loop.log",
                                 "/tmp/dfreerdp_args", "/tmp/vostloop.log"})
            std::filesystem::remove(root + file);
        std::ofstream(root + "/tmp/dfreerdp_exit_code") << round.code << "\n";
        lan.start("rx", "vostloop", {"/opt/vostrane/session_loop.sh", "env", "QT_FONT_DPI=72", VOSTGUI});

        ASSERT_TRUE(waitFor(
            [&] {
                const std::string loop = readAll(root + "/tmp/session_loop.log");
                return std::count(loop.begin(), loop.end(), '\n') >= 1;
            },
            60))
            << readAll(root + "/tmp/vostloop.log");
        EXPECT_EQ(readAll(root + "/tmp/session_loop.log"), "session ended with " + std::to_string(round.code) + "\n");
        const std::vector<std::string> argv = nulSeparated(readAll(root + "/tmp/dfreerdp_args"));
        const std::vector<std::string> expected = {
            "DFBARGS=mode=1280x1024", "-u", "demo", "-p", "pylon", "-g", "1280x1024", "--dfb:no-banner",
            "--dfb:mode=1280x1024", "-a", "32", "-x", "l", "--rfx", "--ignore-certificate", "--no-tls", "--no-nla",
            "--composition", "--no-osb", "--no-bmp-cache", "-o", "--inactive", "0", "192.168.1.22"};
        EXPECT_EQ(argv, expected);
        // It holds the password: the owner's alone.
        EXPECT_EQ(std::filesystem::status(root + "/tmp/dfreerdp_args").permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        // The front end again, with the code: its message on the screen, or none.
        if (round.title[0]) {
            sim::ExecResult box = lan.exec("rx",
                                           {"/usr/lib/vostsim/window_search", "--onlyvisible", "--name",
                                            "^" + std::string(round.title) + "$"},
                                           30);
            EXPECT_EQ(box.status, 0) << readAll(root + "/tmp/vostloop.log");
            if (round.code == 142) {
                sim::simctl({"screenshot", lan.name() + "/rx", std::string(SCREENSHOT_DIR) + "/exit-message.png"});
                // The user takes the box away and connects again by double-clicking
                // the reselected row (the window is centred at 100,75): a second
                // session, ended with the same code, and the same message.
                lan.exec("rx", {"sh", "-c", "xdotool key Return; sleep 1; "
                                            "xdotool mousemove 430 210 click --repeat 2 --delay 100 1"});
                ASSERT_TRUE(waitFor(
                    [&] {
                        const std::string loop = readAll(root + "/tmp/session_loop.log");
                        return std::count(loop.begin(), loop.end(), '\n') >= 2;
                    },
                    30))
                    << readAll(root + "/tmp/vostloop.log");
                EXPECT_EQ(readAll(root + "/tmp/session_loop.log"), "session ended with 142\nsession ended with 142\n");
                EXPECT_EQ(lan.exec("rx", {"/usr/lib/vostsim/window_search", "--onlyvisible", "--name",
                                          "^Connection Timeout$"},
                                   30).status,
                          0);
            }
        } else {
            // A box would come as soon as the front end has read the code:
            // once the window is up, watched for a while, none may appear.
            EXPECT_EQ(
                lan.exec("rx", {"/usr/lib/vostsim/window_search", "--onlyvisible", "--class", "vostgui"}, 30).status,
                0);
            EXPECT_FALSE(waitFor(
                [&] {
                    return lan.exec("rx", {"sh", "-c", "xdotool search --onlyvisible --name '^(Unable To Connect To "
                                                       "Target|Connection Timeout|Access Denied|System Error|Lost "
                                                       "Connection)$'"})
                               .status == 0;
                },
                10))
                << "no message for exit code " << round.code;
        }
        // admin is back: the window is up, no log-on box asked for anyone,
        // and the report of the client was consumed where a box was due.
        EXPECT_EQ(lan.exec("rx", {"/usr/lib/vostsim/window_search", "--onlyvisible", "--class", "vostgui"}, 30).status,
                  0);
        const std::string log = readAll(root + "/tmp/vostloop.log");
        EXPECT_EQ(log.find("mgrStartLog"), std::string::npos) << log;
        EXPECT_EQ(log.find("Login dialog"), std::string::npos) << log;
        EXPECT_TRUE(std::filesystem::exists(root + "/tmp/logAfterConnect.xml"));
        EXPECT_EQ(std::filesystem::exists(root + "/tmp/dfreerdp_info"), round.code == 134 || round.code == 0);
        lan.stop("rx", "vostloop");
        lan.exec("rx", {"sh", "-c", "pkill -x vostgui; true"});
        ASSERT_TRUE(waitFor([&] { return lan.exec("rx", {"pgrep", "-x", "vostgui"}).status != 0; }, 15));
    }
}

} // namespace
