// The named remote operations against simulated units: their results for
// each kind of unit, the files they leave on the units and the scripts they
// run there.
#include "remote_progress.h"
#include "remote_session.h"
#include "result_codes.h"
#include "sim_units.h"
#include "unit_identity.h"
#include "unit_information.h"
#include "unit_maintenance.h"

#include "testsupport/isolation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using uctest::asManager;
using uctest::CLAIMING_MAC;
using uctest::fileOnUnit;
using uctest::onUnit;
using uctest::readLocal;
using uctest::Session;
using uctest::SyncCall;
using uctest::syncCalls;
using uctest::writeLocal;

namespace {

// Opens the connection and closes it again without starting an SSH session, so it tells that the
// port is served, not that a login would succeed.
bool answers(const char *address)
{
    int sock = SSHGetSocket(address);
    if (sock < 0)
        return false;
    ::close(sock);
    return true;
}

// Polls about five times a second until the unit is in the wanted state. The deadline is looked at
// after an attempt, so there is at least one attempt, and the wait can run past the limit by the
// length of the last one.
bool waitUntilAnswers(const char *address, bool wanted, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (answers(address) != wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// Output buffers that start with a marker text, so a test can tell a field that was left alone
// from one that was written, even when it was written empty.
struct InfoBuffers {
    char model[64] = "untouched";
    char serial[64] = "untouched";
    char mac[64] = "untouched";
    char version[64] = "untouched";
    char mcastAddress[64] = "untouched";
    char mcastPort[64] = "untouched";
    char network[UNIT_SETTINGS_TEXT_SIZE] = "untouched";
    char dns[UNIT_SETTINGS_TEXT_SIZE] = "untouched";

    // The result refers to this object's arrays, so the object has to outlive the call that fills
    // them.
    UnitDeviceInfo info()
    {
        return UnitDeviceInfo{model, serial, mac, version, mcastAddress, mcastPort, network, dns};
    }
};

// Covers the refusals first, then what a transmitter, a receiver and a claimed unit give away. The
// kind is part of the question: "TX" insists on a transmitter, while "anyDevice" takes a receiver
// too.
TEST(unitcontrol_Operations, DeviceInformationOfEachKindOfUnit)
{
    struct Case {
        const char *address;
        const char *kind;
        const char *mac;
        int result;
    };
    const Case refusals[] = {
        {uctest::OP_RX, "TX", "02:56:53:12:00:14", REMOTE_NOT_TRANSMITTER},
        {uctest::OTHER_MANAGER, "anyDevice", "02:56:53:12:00:14", REMOTE_NOT_TX_OR_RX},
        {uctest::ABSENT, "anyDevice", "02:56:53:12:00:14", REMOTE_NO_SOCKET},
        {uctest::OP_CLAIMED, "TX", "02:56:53:12:00:14", REMOTE_PERMISSION_REFUSED},
        {uctest::OP_VIDEO, "TX", "02:56:53:12:00:14", REMOTE_FILE_MISSING}, // no interfaces file
    };
    // Sets up the last refusal: without this file the unit passes the kind and permission checks,
    // and the operation fails later, with REMOTE_FILE_MISSING.
    onUnit(uctest::OP_VIDEO, "rm -f /etc/network/interfaces");
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.address);
        InfoBuffers out;
        EXPECT_EQ(GetTXUnitDeviceInfo(c.address, out.info(), asManager(c.mac), c.kind), c.result);
    }

    // The network and DNS texts must arrive whole, so they are compared with the complete files
    // the simulated units are given.
    const std::string interfaces = readLocal(uctest::unitFile("interfaces"));
    const std::string resolver = readLocal(uctest::unitFile("resolv.conf"));
    {
        InfoBuffers out;
        ASSERT_EQ(GetTXUnitDeviceInfo(uctest::OP_TX, out.info(), asManager(), "TX"), REMOTE_OK);
        EXPECT_STREQ(out.model, "740-015");
        EXPECT_STREQ(out.serial, "SIM000000034");
        EXPECT_STREQ(out.mac, "02:56:53:12:00:22");
        // No newline at the end here, unlike the text that GetCurrentSoftwareVersion returns for
        // the same version file.
        EXPECT_STREQ(out.version, "V2.3.0_r4120");
        EXPECT_STREQ(out.mcastAddress, "239.1.2.3");
        EXPECT_STREQ(out.mcastPort, "6010");
        EXPECT_EQ(out.network, interfaces);
        EXPECT_EQ(out.dns, resolver);
        EXPECT_EQ(remoteProgressStep(), 10);
        EXPECT_EQ(remoteJobName(), QStringLiteral("GetTXUnitDeviceInfo"));
    }
    {
        InfoBuffers out;
        ASSERT_EQ(GetTXUnitDeviceInfo(uctest::OP_RX, out.info(), asManager(), "anyDevice"), REMOTE_OK);
        EXPECT_STREQ(out.model, "740-013");
        // A receiver has no multicast settings to report: the call succeeds and leaves both
        // buffers as they were, so a caller has to fill them beforehand.
        EXPECT_STREQ(out.mcastAddress, "untouched");
        EXPECT_STREQ(out.mcastPort, "untouched");
    }
    {
        // The manager named by the unit's token may operate it.
        InfoBuffers out;
        // The same unit and kind are refused above for 02:56:53:12:00:14. The MAC in the
        // permission inputs is the one difference.
        EXPECT_EQ(GetTXUnitDeviceInfo(uctest::OP_CLAIMED, out.info(), asManager(CLAIMING_MAC), "TX"), REMOTE_OK);
    }
}

// The manager's local settings file, from which the operation takes the copy it sends to the unit.
const char *const TX_SETTINGS = "/tmp/VostDataTx.xml";

// The unit moves to a second address, is offered bad values there, and moves back. The order
// matters: each step talks to the address the step before left the unit at, and the last one
// returns it to the address it started with.
TEST(unitcontrol_Operations, NetworkSettingsReplaceTheFilesWholeAndReaddressTheUnit)
{
    const std::string pushed = "<Data>\n  <Multicast\n    Multicast_Addr=\"239.9.9.9\"/>\n</Data>\n";
    writeLocal(TX_SETTINGS, pushed);
    // The false before the DNS text asks for the settings file to be sent along. The calls below
    // pass true and leave the unit's copy alone.
    ASSERT_EQ(SetTXUnitNetworkSettings(uctest::OP_NET, uctest::OP_NET_MOVED, "255.255.255.0", "198.18.0.1", 0, false,
                                       "nameserver 198.18.0.53\nnameserver 0.0.0.0", asManager(), "TX"),
              REMOTE_OK);
    EXPECT_EQ(remoteProgressStep(), 10);
    EXPECT_EQ(remoteStatusText(), QStringLiteral("Configuration Changes Completed Successfully."));
    // The new address may need a moment before it is served. The old one is asked only after that,
    // when its silence means that the unit has moved and is not just between the two.
    ASSERT_TRUE(waitUntilAnswers(uctest::OP_NET_MOVED, true, std::chrono::seconds(20)));
    EXPECT_FALSE(answers(uctest::OP_NET));

    EXPECT_EQ(fileOnUnit(uctest::OP_NET_MOVED, "/usr/local/interfaces"),
              "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
              "\taddress 198.18.0.48\n\tnetmask 255.255.255.0\n\tbroadcast 198.18.0.255\n\tgateway 198.18.0.1\n");
    EXPECT_EQ(fileOnUnit(uctest::OP_NET_MOVED, "/usr/local/resolv.conf"),
              "nameserver 198.18.0.53\nnameserver 0.0.0.0\n");
    EXPECT_EQ(fileOnUnit(uctest::OP_NET_MOVED, "/usr/local/VostDataTx.xml"), pushed);
    // No temporary file may stay beside the replaced ones. grep -c prints 0 but exits with 1 when
    // nothing matches, hence the "|| true".
    EXPECT_EQ(onUnit(uctest::OP_NET_MOVED, "ls /usr/local | grep -c tmp || true"), "0\n");

    // Malformed values never reach the unit: its files stay as they are.
    struct Bad {
        const char *address, *netmask, *gateway, *dns;
        int ipType;
    };
    // Each row has one bad value and is otherwise valid: an octet above 255, a netmask with a hole
    // in it, shell text after the gateway, a quote that would end a quoted string, and an address
    // type other than 0.
    const Bad bad[] = {
        {"198.18.0.300", "255.255.255.0", "198.18.0.1", "null", 0},
        {"198.18.0.38", "255.0.255.0", "198.18.0.1", "null", 0},
        {"198.18.0.38", "255.255.255.0", "198.18.0.1; reboot", "null", 0},
        {"198.18.0.38", "255.255.255.0", "198.18.0.1", "nameserver 1.2.3.4\"; reboot; \"", 0},
        {"198.18.0.38", "255.255.255.0", "198.18.0.1", "null", 1},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(std::string(b.address) + " " + b.netmask + " " + b.gateway + " " + b.dns);
        EXPECT_EQ(SetTXUnitNetworkSettings(uctest::OP_NET_MOVED, b.address, b.netmask, b.gateway, b.ipType, true,
                                           b.dns, asManager(), "anyDevice"),
                  REMOTE_COMMAND_FAILED);
    }
    // The address line has to be where the good call put it. The lines before it take 8, 23, 1, 10
    // and 23 bytes, newlines included, which makes 65.
    EXPECT_EQ(fileOnUnit(uctest::OP_NET_MOVED, "/usr/local/interfaces").find("\taddress 198.18.0.48\n"), 65u);

    // Back again, as a device editor does it: no settings file push, and
    // "null" leaves the resolver file alone.
    writeLocal(TX_SETTINGS, "<Data/>\n");
    // The local settings file was changed just before this call, so sending it by mistake would
    // show on the unit, which must still hold the earlier text.
    ASSERT_EQ(SetTXUnitNetworkSettings(uctest::OP_NET_MOVED, uctest::OP_NET, "255.255.255.0", "198.18.0.1", 0, true,
                                       "null", asManager(), "anyDevice"),
              REMOTE_OK);
    ASSERT_TRUE(waitUntilAnswers(uctest::OP_NET, true, std::chrono::seconds(20)));
    EXPECT_EQ(fileOnUnit(uctest::OP_NET, "/usr/local/resolv.conf"), "nameserver 198.18.0.53\nnameserver 0.0.0.0\n");
    EXPECT_EQ(fileOnUnit(uctest::OP_NET, "/usr/local/VostDataTx.xml"), pushed);
}

// The new file reaches the unit's medium before it replaces the old one, and
// the folder's entry for it after: a power cut at any point leaves the old
// file or the new one, never an empty one. Whatever the text holds stays
// data in the command.
TEST(unitcontrol_Operations, AReplacedFileIsFlushedBeforeItsRenameAndItsFolderAfter)
{
    const char *const path = "/usr/local/interfaces";
    const std::string before = "auto lo\n";
    // Holds what a shell or printf could take for its own: both kinds of quotes, a percent sign, a
    // backslash sequence, two command substitutions that would create /tmp/ran, and a last line
    // that looks like an option.
    const std::string text = "auto eth0\n# it's 100% \"odd\" \\n $(touch /tmp/ran) `touch /tmp/ran`\n-n\n";
    // Clears the record of earlier syncs and puts the old text in place. It has to equal the
    // string in before, newline included, or no recorded call would count as seeing the old file.
    onUnit(uctest::OP_SYNC, "rm -rf /tmp/syncs /tmp/ran; echo auto lo > /usr/local/interfaces");
    {
        RemoteSession unit(uctest::OP_SYNC);
        ASSERT_EQ(unit.open(), REMOTE_OK);
        ASSERT_EQ(unit.replaceFile(path, QByteArray::fromStdString(text)), REMOTE_OK);
    }
    EXPECT_EQ(fileOnUnit(uctest::OP_SYNC, path), text);
    // Lists every name that begins with interfaces, so a leftover temporary file would add a line,
    // and so would "ran" if a substitution in the text had been carried out.
    EXPECT_EQ(onUnit(uctest::OP_SYNC, "ls -A /usr/local | grep ^interfaces; test -e /tmp/ran && echo ran || true"),
              "interfaces\n");

    // A sync flushes what it is given, or everything when it is given nothing.
    auto flushes = [](const SyncCall &call, const std::string &what) {
        return call.args.empty() || call.args == what;
    };
    // Each record holds a sync's arguments and the files as they were at that moment, which is how
    // the order of flush and rename can be seen afterwards.
    const std::vector<SyncCall> calls = syncCalls(uctest::OP_SYNC);
    std::string seen;
    // One past the last index stands for "not found", and the assertion after the loop relies on
    // it.
    size_t newBytesFlushed = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        const SyncCall &call = calls[i];
        seen += "sync " + call.args + ":";
        for (const auto &[name, bytes] : call.files) {
            seen += " " + name + (bytes == text ? "(new)" : bytes == before ? "(old)" : "(other)");
            const auto old = call.files.find("interfaces");
            // The call looked for sees the new text under another name while interfaces still has
            // the old one, and it covers that other file. The last condition keeps the first such
            // call, so that the search for the folder's flush begins as early as it may.
            if (name != "interfaces" && bytes == text && old != call.files.end() && old->second == before &&
                flushes(call, "/usr/local/" + name) && newBytesFlushed == calls.size())
                newBytesFlushed = i;
        }
        seen += "\n";
    }
    ASSERT_LT(newBytesFlushed, calls.size()) << "the new bytes were not flushed before the rename:\n" << seen;
    bool folderFlushed = false;
    // Starts after the call found above, since a folder flush counts only once the rename is made.
    // The whole map is compared, so a temporary file still present rules a call out.
    for (size_t i = newBytesFlushed + 1; i < calls.size(); ++i) {
        const std::map<std::string, std::string> replaced{{"interfaces", text}};
        folderFlushed = folderFlushed || (calls[i].files == replaced && flushes(calls[i], "/usr/local"));
    }
    EXPECT_TRUE(folderFlushed) << "the folder was not flushed after the rename:\n" << seen;
}

// A refusal must come before anything is written. The claimed unit, which fails on permission
// alone, has its stored and its active interfaces file compared before and after.
TEST(unitcontrol_Operations, NetworkSettingsRefusals)
{
    struct Case {
        const char *address;
        const char *kind;
        int result;
    };
    const Case cases[] = {
        {uctest::OP_RX, "TX", REMOTE_NOT_TRANSMITTER},
        {uctest::OTHER_MANAGER, "anyDevice", REMOTE_NOT_TX_OR_RX},
        {uctest::OP_CLAIMED, "TX", REMOTE_PERMISSION_REFUSED},
        {uctest::ABSENT, "TX", REMOTE_NO_SOCKET},
    };
    const std::string before = fileOnUnit(uctest::OP_CLAIMED, "/etc/network/interfaces");
    const std::string beforeLocal = fileOnUnit(uctest::OP_CLAIMED, "/usr/local/interfaces");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(SetTXUnitNetworkSettings(c.address, "198.18.0.77", "255.255.255.0", "198.18.0.1", 0, true, "null",
                                           asManager(), c.kind),
                  c.result);
    }
    EXPECT_EQ(fileOnUnit(uctest::OP_CLAIMED, "/usr/local/interfaces"), beforeLocal);
    EXPECT_EQ(fileOnUnit(uctest::OP_CLAIMED, "/etc/network/interfaces"), before);
}

// The unit's kind decides which script runs, not the kind asked for: a receiver addressed as
// "AnyDevice" runs RX_restore.sh. A null script marks a refused case.
TEST(unitcontrol_Operations, RestoreRunsTheScriptOfTheUnitsKind)
{
    struct Case {
        const char *address;
        const char *kind;
        int result;
        const char *script; // recorded on the unit
    };
    const Case cases[] = {
        {uctest::OP_RX, "AnyDevice", REMOTE_OK, "/opt/vostrane/RX_restore.sh\n"},
        {uctest::OP_TX, "TX", REMOTE_OK, "/opt/vostrane/TX_restore.sh\n"},
        {uctest::OP_RX, "TX", REMOTE_NOT_TRANSMITTER, nullptr},
        {uctest::OTHER_MANAGER, "AnyDevice", REMOTE_NOT_TX_OR_RX, nullptr},
        {uctest::OP_CLAIMED, "TX", REMOTE_PERMISSION_REFUSED, nullptr},
        {uctest::ABSENT, "TX", REMOTE_NO_SOCKET, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.kind);
        EXPECT_EQ(restoreUnit(c.address, asManager(), c.kind), c.result);
        if (c.script) {
            EXPECT_NE(fileOnUnit(c.address, "/var/log/standins.log").find(c.script), std::string::npos);
            EXPECT_EQ(remoteProgressStep(), 6);
            EXPECT_EQ(remoteStatusText(), QStringLiteral("Restore completed successfully"));
        }
    }
    EXPECT_EQ(fileOnUnit(uctest::OP_CLAIMED, "/var/log/standins.log"), "MISSING\n");
}

TEST(unitcontrol_Operations, DiagnosticsReportIsFetchedAndRemovedFromTheTransmitter)
{
    const char *report = "/usr/local/diagnosticsTX.enc";
    // A report left by an earlier run would satisfy the check below, so it goes first.
    std::remove(report);
    ASSERT_EQ(txDiagnostics(uctest::OP_TX, asManager()), REMOTE_OK);
    EXPECT_EQ(remoteProgressStep(), 10);
    EXPECT_FALSE(readLocal(report).empty());
    EXPECT_EQ(onUnit(uctest::OP_TX, "ls /usr/local | grep -c diagnostics || true"), "0\n");

    EXPECT_EQ(txDiagnostics(uctest::OP_RX, asManager()), REMOTE_NOT_TRANSMITTER);
    EXPECT_EQ(txDiagnostics(uctest::OP_CLAIMED, asManager()), REMOTE_PERMISSION_REFUSED);
    EXPECT_EQ(txDiagnostics(uctest::ABSENT, asManager()), REMOTE_NO_SOCKET);
}

// TRANSMITTER is a transmitter without these settings and answers REMOTE_NOT_APPLICABLE, which a
// caller can tell from the REMOTE_NOT_TRANSMITTER of a receiver.
TEST(unitcontrol_Operations, VideoQualityIsReadAndSetOnSecondGenerationTransmittersOnly)
{
    char video[VIDEO_SETTING_TEXT_SIZE] = {};
    char audio[VIDEO_SETTING_TEXT_SIZE] = {};
    bool hid = true;
    EXPECT_EQ(getTxVideoQuality(uctest::TRANSMITTER, video, audio, hid, asManager()), REMOTE_NOT_APPLICABLE);
    EXPECT_EQ(getTxVideoQuality(uctest::OP_RX, video, audio, hid, asManager()), REMOTE_NOT_TRANSMITTER);
    EXPECT_EQ(getTxVideoQuality(uctest::OP_CLAIMED, video, audio, hid, asManager()), REMOTE_PERMISSION_REFUSED);

    ASSERT_EQ(getTxVideoQuality(uctest::OP_VIDEO, video, audio, hid, asManager()), REMOTE_OK);
    // The two texts differ in form: the video level keeps the newline of the reply, the audio
    // setting does not.
    EXPECT_STREQ(video, "3\n");
    EXPECT_STREQ(audio, "1");
    EXPECT_TRUE(hid);
    EXPECT_EQ(remoteProgressStep(), 4);

    EXPECT_EQ(setTxVideoQuality(uctest::OP_VIDEO, "5"), REMOTE_OK);
    ASSERT_EQ(getTxVideoQuality(uctest::OP_VIDEO, video, audio, hid, asManager()), REMOTE_OK);
    EXPECT_STREQ(video, "5\n");

    // Levels run from 1 to 5. "0" and "6" lie just outside, "35" is made of two digits that would
    // each pass, and the last two are no level at all.
    for (const char *level : {"0", "6", "35", "", "5; reboot"}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(setTxVideoQuality(uctest::OP_VIDEO, level), REMOTE_COMMAND_FAILED);
    }
    EXPECT_EQ(setTxVideoQuality(uctest::OP_RX, "3"), REMOTE_NOT_TRANSMITTER);
    EXPECT_EQ(setTxVideoQuality(uctest::ABSENT, "3"), REMOTE_NO_SOCKET);
    // The whole log is one line, for the accepted 5, so none of the bad levels got as far as the
    // script.
    EXPECT_EQ(fileOnUnit(uctest::OP_VIDEO, "/var/log/standins.log"), "/opt/vostrane/setVideoQuality.sh 5\n");
}

TEST(unitcontrol_Operations, VideoQualityGivesUpWithinItsBoundAndEndsTheScriptOnTheUnit)
{
    // The screen waits for the whole operation: a setting script that never
    // ends, printing or silent, costs a minute and no more, and does not
    // stay behind on the transmitter.
    const struct {
        const char *address;
        const char *script;
    } cases[] = {
        {uctest::OP_CHATTY, "#!/bin/sh\necho $$ > /tmp/video.pid\nwhile :; do echo setting; sleep 0.1; done\n"},
        {uctest::OP_SILENT, "#!/bin/sh\necho $$ > /tmp/video.pid\nexec sleep 3600\n"},
    };
    for (const auto &c : cases) {
        // The script travels in single quotes, so the shell that writes it does not expand its $$.
        // That only works as long as the script texts contain no single quote.
        onUnit(c.address, std::string("printf '%s' '") + c.script + "' > /opt/vostrane/setVideoQuality.sh");
    }
    // Each thread writes to its own element, so no lock is needed, and the results are checked on
    // the main thread after the joins.
    int results[2] = {-1, -1};
    double seconds[2] = {0, 0};
    std::vector<std::thread> runs;
    // Both units run side by side, which keeps the test to about one minute instead of two. The
    // index is captured by value because the loop goes on while the thread runs.
    for (size_t i = 0; i < std::size(cases); ++i) {
        runs.emplace_back([&, i] {
            auto start = std::chrono::steady_clock::now();
            results[i] = setTxVideoQuality(cases[i].address, "2");
            seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
    }
    for (std::thread &run : runs)
        run.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].address);
        EXPECT_EQ(results[i], REMOTE_COMMAND_FAILED);
        // Leaves room around the minute: under 55 s the script would have been cut short, over 75
        // s the bound would not have held.
        EXPECT_GE(seconds[i], 55.0);
        EXPECT_LE(seconds[i], 75.0);
        // kill -0 sends no signal and just asks whether the process exists. The number in the file
        // holds for the silent script too, as exec keeps the shell's process id.
        EXPECT_EQ(onUnit(cases[i].address, "kill -0 $(cat /tmp/video.pid) 2>/dev/null && echo running || echo ended"),
                  "ended\n");
    }
}

// The setting takes effect with a reboot, so the operation returns only after the unit is back,
// and the value is then read again over a new call.
TEST(unitcontrol_Operations, HidSettingIsAppliedThroughARebootAndCheckedAfterwards)
{
    EXPECT_EQ(setTxHIDSettings(uctest::OP_HID, "audio=2"), REMOTE_COMMAND_FAILED);
    EXPECT_EQ(setTxHIDSettings(uctest::OP_RX, "audio=0"), REMOTE_NOT_TRANSMITTER);

    ASSERT_EQ(setTxHIDSettings(uctest::OP_HID, "audio=0"), REMOTE_OK);
    EXPECT_EQ(remoteProgressStep(), 8);
    // Compared whole: the configuration is written before the reboot, once, and the refused
    // "audio=2" has left no line.
    EXPECT_EQ(fileOnUnit(uctest::OP_HID, "/var/log/standins.log"),
              "/opt/vostrane/set_custom_config.sh audio=0\n/sbin/reboot\n");
    char video[VIDEO_SETTING_TEXT_SIZE] = {};
    char audio[VIDEO_SETTING_TEXT_SIZE] = {};
    // Starts as the opposite of the expected value, so the check shows that the call wrote it.
    bool hid = false;
    ASSERT_EQ(getTxVideoQuality(uctest::OP_HID, video, audio, hid, asManager()), REMOTE_OK);
    EXPECT_STREQ(audio, "0");
    EXPECT_TRUE(hid);
}

// A missing script is an error where the operation consists of running it, as for restore and
// diagnostics. Where it merely supplies settings, defaults are reported instead.
TEST(unitcontrol_Operations, UnitWithoutItsScripts)
{
    onUnit(uctest::OP_BARE, "rm -f /opt/vostrane/TX_restore.sh /opt/vostrane/diagnostics.sh "
                            "/opt/vostrane/get_custom_config.sh /usr/local/VostDataTx.xml");
    EXPECT_EQ(restoreUnit(uctest::OP_BARE, asManager(), "TX"), REMOTE_FILE_MISSING);
    EXPECT_EQ(txDiagnostics(uctest::OP_BARE, asManager()), REMOTE_FILE_MISSING);

    InfoBuffers out;
    ASSERT_EQ(GetTXUnitDeviceInfo(uctest::OP_BARE, out.info(), asManager(), "TX"), REMOTE_OK);
    // Without the unit's settings file, this address and port 6003 are reported as defaults, and
    // the call still succeeds.
    EXPECT_STREQ(out.mcastAddress, "239.1.1.1");
    EXPECT_STREQ(out.mcastPort, "6003");

    char video[VIDEO_SETTING_TEXT_SIZE] = {};
    char audio[VIDEO_SETTING_TEXT_SIZE] = {};
    bool hid = true;
    ASSERT_EQ(getTxVideoQuality(uctest::OP_BARE, video, audio, hid, asManager()), REMOTE_OK);
    // With no script to ask, audio reads "1" and hid is set to false, overwriting the true it
    // starts with here.
    EXPECT_STREQ(audio, "1");
    EXPECT_FALSE(hid);

    // Nothing to check the setting against after the reboot.
    EXPECT_EQ(setTxHIDSettings(uctest::OP_BARE, "audio=0"), REMOTE_OK);
}

TEST(unitcontrol_Operations, RebootWaitsForTheUnitToGoAndComeBack)
{
    // The staged version shows up as /VERSION only after a real restart of the simulated unit, so
    // it proves the reboot independently of what the operation reports.
    onUnit(uctest::OP_REBOOT, "mkdir -p /mnt/perm/staged && echo V9.9.9_r1 > /mnt/perm/staged/VERSION");
    EXPECT_EQ(RebootTXUnit(uctest::OP_REBOOT, asManager(), "TX"), REMOTE_NOT_TRANSMITTER);
    EXPECT_EQ(RebootTXUnit(uctest::OTHER_MANAGER, asManager(), "anyDevice"), REMOTE_NOT_TX_OR_RX);
    EXPECT_EQ(RebootTXUnit(uctest::OP_CLAIMED, asManager(), "TX"), REMOTE_PERMISSION_REFUSED);
    EXPECT_EQ(RebootTXUnit(uctest::ABSENT, asManager(), "anyDevice"), REMOTE_NO_SOCKET);
    // Still the old version: the first call addressed this receiver as "TX" and was refused before
    // the reboot command.
    EXPECT_EQ(fileOnUnit(uctest::OP_REBOOT, "/VERSION"), "V2.3.0_r4120\n");

    ASSERT_EQ(RebootTXUnit(uctest::OP_REBOOT, asManager(), "anyDevice"), REMOTE_OK);
    EXPECT_EQ(remoteProgressStep(), 7);
    EXPECT_EQ(remoteProgressText(), QStringLiteral("Device rebooted successfully."));
    EXPECT_TRUE(answers(uctest::OP_REBOOT));
    EXPECT_EQ(fileOnUnit(uctest::OP_REBOOT, "/VERSION"), "V9.9.9_r1\n");
    EXPECT_EQ(fileOnUnit(uctest::OP_REBOOT, "/var/log/standins.log"), "/sbin/reboot\n");

    // A unit that drops the connection before it says how the command ended
    // is rebooting all the same.
    onUnit(uctest::OP_REBOOT, "{ [ -e /usr/sbin/reboot.sim ] || mv /usr/sbin/reboot /usr/sbin/reboot.sim; } && "
                              "printf '#!/bin/sh\\n/usr/sbin/reboot.sim \"$@\"\\nkill -9 $PPID\\nsleep 5\\n' "
                              "> /usr/sbin/reboot && chmod 755 /usr/sbin/reboot");
    // The reboot command is now a wrapper that calls the renamed original and then kills its own
    // parent, so the session breaks before an exit status can arrive. Only a failure before the
    // command was sent may count as one.
    EXPECT_EQ(RebootTXUnit(uctest::OP_REBOOT, asManager(), "anyDevice"), REMOTE_OK);
    EXPECT_EQ(fileOnUnit(uctest::OP_REBOOT, "/var/log/standins.log"), "/sbin/reboot\n/usr/sbin/reboot.sim\n");
}

// A unit whose port 22 is away for less than the one attempt a second is
// seen going down all the same: the server's process for the watch
// connection, opened before the reboot command, ends with the reboot.
TEST(unitcontrol_Operations, RebootOfAUnitAwayForLessThanASecondIsSeen)
{
    // Its reboot ends the SSH server and every connection of it 1 s after
    // the command, and the server answers again 0.3 s later.
    onUnit(uctest::OP_QUICK, R"(rm -f /var/log/standins.log; cat > /usr/sbin/reboot <<'EOF'
#!/bin/sh
echo "$0" >> /var/log/standins.log
setsid sh -c 'sleep 1; pkill -x sshd; sleep 0.3; /usr/sbin/sshd -f /etc/ssh/sshd_config' </dev/null >/dev/null 2>&1 &
EOF
chmod 755 /usr/sbin/reboot)");
    // An attempt could fall into the 0.3 s gap by luck. Three reboots in a row make it unlikely
    // that luck alone passes the test.
    for (int reboot = 1; reboot <= 3; reboot++) {
        SCOPED_TRACE(reboot);
        ASSERT_EQ(RebootTXUnit(uctest::OP_QUICK, asManager(), "anyDevice"), REMOTE_OK);
        EXPECT_EQ(remoteProgressStep(), 7);
    }
    // The log was removed before the first reboot, so three lines mean one command per call and no
    // repeated ones.
    EXPECT_EQ(fileOnUnit(uctest::OP_QUICK, "/var/log/standins.log"), "/sbin/reboot\n/sbin/reboot\n/sbin/reboot\n");
}

// The unit's SSH server ends the watch connection itself once it is as old
// as the server's log-in grace time (2 s here): that close is not a reboot,
// and the unit, still answering, has not gone. The same close, while the
// connection is younger than the grace the watch is told of, counts.
TEST(unitcontrol_Operations, RebootWatchDoesNotTakeTheServersGraceTimeCloseForAReboot)
{
    // The setting is added only if it is not there yet, so running the test again on the same unit
    // neither repeats the line nor restarts the server.
    onUnit(uctest::OP_GRACE, "grep -q '^LoginGraceTime' /etc/ssh/sshd_config || "
                             "{ echo 'LoginGraceTime 2' >> /etc/ssh/sshd_config && kill -HUP $(cat /run/sshd.pid); }");
    // The server restarts on SIGHUP: a moment without a listener.
    ASSERT_TRUE(waitUntilAnswers(uctest::OP_GRACE, true, std::chrono::seconds(30)));

    struct Case {
        std::chrono::seconds grace;
        bool gone;
    };
    // The server closes at 2 s in both cases, and only what the watch is told differs. Told 2 s,
    // it takes the close as the grace time and waits out the full 6 s. Told the longer
    // UNIT_LOGIN_GRACE, it takes the same close for the unit going down.
    for (const Case &c : {Case{std::chrono::seconds(2), false}, Case{UNIT_LOGIN_GRACE, true}}) {
        SCOPED_TRACE(c.grace.count());
        RebootWaitTiming timing;
        // No settling time, and 6 s to see the unit go: enough for the close at 2 s to fall well
        // inside the wait.
        timing.settle = std::chrono::seconds(0);
        timing.goneWithin = std::chrono::seconds(6);
        timing.window = std::chrono::seconds(6);
        timing.loginGrace = c.grace;
        RebootWatch watch(uctest::OP_GRACE);
        watch.start(timing);
        // The clock starts once the watch is running and times gone() alone, which blocks until
        // the unit is seen going or goneWithin has passed.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(watch.gone(), c.gone);
        auto waited = std::chrono::steady_clock::now() - start;
        if (c.gone) {
            EXPECT_LT(waited, timing.goneWithin) << "seen when the server closed it";
        } else {
            EXPECT_GE(waited, timing.goneWithin);
        }
    }
}

// The wait after a reboot is REBOOT_PAUSE plus REBOOT_BACK_LIMIT from the
// end of the session; the session itself takes a moment more. Attempts on a
// unit whose link is down get no refusal and last until they are given up.
constexpr auto REBOOT_WAIT = REBOOT_PAUSE + REBOOT_BACK_LIMIT;
// Allowed above the wait, never below it: giving up early would be wrong, while the session before
// the wait and a last slow attempt can make it longer.
constexpr auto REBOOT_WAIT_SLACK = std::chrono::seconds(10);

TEST(unitcontrol_Operations, RebootOfAUnitThatNeverComesBackAnswersNoSocketWhenTheWaitEnds)
{
    auto start = std::chrono::steady_clock::now();
    // REMOTE_NO_SOCKET means that the unit went down and was not reached again, in contrast to
    // REMOTE_COMMAND_FAILED for a unit that never went.
    EXPECT_EQ(RebootTXUnit(uctest::OP_STAYS_DOWN, asManager(), "anyDevice"), REMOTE_NO_SOCKET);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, REBOOT_WAIT);
    EXPECT_LT(waited, REBOOT_WAIT + REBOOT_WAIT_SLACK);
    // The progress text is what remains to be read after the call, so it must not claim a success
    // that the result denies.
    EXPECT_NE(remoteProgressText(), QStringLiteral("Device rebooted successfully."));
}

TEST(unitcontrol_Operations, RebootDoesNotTakeAUnitThatComesBackAfterTheWait)
{
    auto start = std::chrono::steady_clock::now();
    // The same answer as for a unit that stays down: the operation cannot tell the two apart when
    // its wait ends.
    EXPECT_EQ(RebootTXUnit(uctest::OP_LATE, asManager(), "anyDevice"), REMOTE_NO_SOCKET);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, REBOOT_WAIT);
    EXPECT_LT(waited, REBOOT_WAIT + REBOOT_WAIT_SLACK);
    // It does come back, only later: what was refused was its lateness.
    EXPECT_TRUE(waitUntilAnswers(uctest::OP_LATE, true, std::chrono::seconds(60)));
}

TEST(unitcontrol_Operations, RebootOfAUnitThatNeverGoesAwayIsAFailure)
{
    // The command now succeeds and does nothing. Its exit status of 0 must not be enough for a
    // success, which also needs the unit to be seen going away.
    onUnit(uctest::OP_NO_REBOOT, "printf '#!/bin/sh\\nexit 0\\n' > /usr/sbin/reboot");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RebootTXUnit(uctest::OP_NO_REBOOT, asManager(), "anyDevice"), REMOTE_COMMAND_FAILED);
    // The failure may come only after the whole limit for going away, or a unit that is slow to
    // shut down would be reported as failed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, REBOOT_GONE_LIMIT);
    EXPECT_NE(remoteProgressText(), QStringLiteral("Device rebooted successfully."));
}

} // namespace
