// The discovery console used as a tester uses it: inside a simulated
// management unit, keys typed through a pipe or into a terminal (tmux), with
// appliance daemons on the LAN answering. The manager's simulation address
// sends the audits of the console's test appliances to the appliance whose
// MAC is the console's first one.
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/isolation.h"

namespace {

// The audit table prints each MAC byte without its leading zero, so 02:00:5e:10:00:01 is looked up
// as 2:0:5e:10:0:1. The padded form is what the first appliance is started with.
const std::string MAC_1 = "02:00:5e:10:00:01";
const std::string MAC_1_PRINTED = "2:0:5e:10:0:1";
const std::string MAC_2_PRINTED = "2:0:5e:10:0:2";
const std::string MAC_3_PRINTED = "2:0:5e:10:0:3";

// The whole menu as the console prints it, up to the prompt, which has no newline after it. The
// tests compare it character by character, so a change to the console's menu text has to be made
// here as well.
std::string banner(const std::string &group)
{
    return "-----------------------------------\n  Discovery Manager Menu System\n\nGroup: " + group +
           "    Port: 39150\n\n\n-----------------------------------\n"
           "1 : Start Discovery Manager\n2 : Send Discover Request\n3 : Set Local Multicast\n"
           "4 : Set Internetwork Multicast\n5 : Set AdHoc Multicast\n6 : Configure Devices\n"
           "7 : Reconfigure Devices\n8 : Send Managed Request\n9 : Stop Discovery Manager\n"
           "c : Clear Queue Events\nd : Display Queue Info\np : Print Data Stores\n"
           "u : Set Upgrade State\ne : Set End Upgrade State\nr : Refresh\nq : Quit\n\nEnter Command: ";
}

int occurrences(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search resumes behind each match, so matches never overlap: "aa" is found twice in
    // "aaaa". `what` must not be empty, or the position would never advance.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The blocks of the last audit table print, by the MAC each one shows.
std::map<std::string, std::string> auditEntries(const std::string &output)
{
    // Rule lines are taken in pairs, one opening and one closing a block. The banner's two longer
    // rules end in the same text and match too, but they pair with each other, so the pairing
    // stays in step.
    const std::string dashes = "------------------------------\n";
    const std::string macLabel = "MAC:         ";
    std::map<std::string, std::string> entries;
    size_t at = output.find(dashes);
    while (at != std::string::npos) {
        const size_t end = output.find(dashes, at + dashes.size());
        // A rule with no partner opens a block that is still being printed; it is dropped, and an
        // earlier print of the same MAC stays in the map.
        if (end == std::string::npos)
            break;
        const std::string block = output.substr(at + dashes.size(), end - at - dashes.size());
        const size_t mac = block.find(macLabel);
        // Only text that begins with "Index:" is a table entry, which rejects the banner's title.
        // The key is what stands between the label and the end of its line. A later block with the
        // same MAC replaces the earlier one, which leaves the last print.
        if (block.rfind("Index:", 0) == 0 && mac != std::string::npos)
            entries[block.substr(mac + macLabel.size(), block.find('\n', mac) - mac - macLabel.size())] = block;
        // Goes on behind the closing rule, so that it is not taken as the opening of the next
        // block.
        at = output.find(dashes, end + dashes.size());
    }
    return entries;
}

std::string line(const std::string &label, const std::string &value)
{
    return label + value + "\n";
}

// Whether `text` holds `whole` as a line of its own. The manager's threads
// print as they go, so two lines of the console are not always neighbours.
bool hasLine(const std::string &text, const std::string &whole)
{
    // The newline put in front lets the very first line match. The last line counts only once its
    // own newline has arrived, and "Enter Command: Quit" does not count as the line "Quit".
    return ("\n" + text).find("\n" + whole + "\n") != std::string::npos;
}

// A manager unit and two appliances, of which only the appliances get a daemon here; each test
// starts the console itself. The constructor also writes the simulation address, so the file is in
// place before a console runs.
class ConsoleLan {
public:
    explicit ConsoleLan(const std::string &name) : lan(name)
    {
        lan.addUnit({"mgr", "manager", 2, "", {"--no-sshd"}});
        // This unit carries the console's first MAC and a known serial number, which the audit
        // entry is later checked against.
        lan.addUnit({"a1", "transmitter", 2, "", {"--no-sshd", "--mac", MAC_1, "--serial", "TXSERIAL0001"}});
        lan.addUnit({"a2", "receiver", 2, "", {"--no-sshd"}});
        for (const char *unit : {"a1", "a2"})
            lan.start(unit, "discoveryd", {APPLIANCE_DAEMON});
        const sim::ExecResult r = lan.exec("mgr", {"sh", "-c", "cat > /usr/local/discovery_simulator.ip"}, 10,
                                           "IP=" + lan.ip("a1") + "\n");
        EXPECT_EQ(r.status, 0) << r.err;
    }

    std::string stateFile(const std::string &unit) const
    {
        // Read from outside through the unit's root directory. The first line differs per run, so
        // the tests compare it between units and check the remaining lines as fixed text.
        return vosttest::readFile(lan.root(unit) + "/usr/local/discovery");
    }

    sim::Lan lan;
};

TEST(discovery_console, KeysThroughAPipeDiscoverManageAndPrintTheAuditTable)
{
    ConsoleLan world("dconpipe");
    // Each key is followed by Enter, as typed; sleeps give the manager time.
    const std::string typing = "printf '2\\n'; sleep 1; printf 'd\\n'; printf '1\\n'; printf '1\\n'; sleep 6;"
                               " printf 'd\\n'; printf '8\\n'; sleep 16; printf 'p\\n'; printf 'q\\n'";
    // A pipeline's status is that of its last command, so `status=` shows how the console ended,
    // not the typing. The output is examined only after the console has quit.
    const sim::ExecResult r = world.lan.exec(
        "mgr", {"sh", "-c", "(" + typing + ") | " + std::string(CONSOLE) + "; echo status=$?"}, 90);
    const std::string &out = r.out;

    // rfind from position 0 can match only at the start, so nothing may be printed before the
    // first banner.
    EXPECT_EQ(out.rfind(banner("224.0.1.249"), 0), 0u) << out;
    // Nothing echoes the key: "Quit" follows the prompt, or stands alone
    // when a thread's line came between.
    EXPECT_TRUE((hasLine(out, "Enter Command: Quit") || hasLine(out, "Quit")) && hasLine(out, "status=0")) << out;

    // A discover request typed before the start waits in the control queue.
    const std::string queued = "------ Control Queue ------\nQueue Size:         64\nQueue Length:       1\n";
    const std::string empty = "------ Control Queue ------\nQueue Size:         64\nQueue Length:       0\n";
    // find returns the first match, or npos, the largest value, when there is none. A missing
    // `queued` text therefore fails this comparison by itself.
    EXPECT_LT(out.find(queued), out.find("Starting Discovery Manager\n")) << out;
    EXPECT_GT(out.find(empty), out.find("Starting Discovery Manager\n")) << out;
    // The comparison above would also pass with npos, so the emptied queue has to be looked for
    // explicitly.
    EXPECT_NE(out.find(empty), std::string::npos) << out;
    // Starting twice starts the threads once.
    EXPECT_EQ(occurrences(out, "Starting Discovery Manager\n"), 2);
    // The newline in the searched text keeps the `discovery_manager_rx` line from being counted
    // here.
    EXPECT_EQ(occurrences(out, "Created thread for discovery_manager\n"), 1) << out;
    EXPECT_EQ(occurrences(out, "Created thread for discovery_manager_rx\n"), 1) << out;

    // The queued request was sent once the manager ran: both appliances
    // took this manager; the console's first MAC is now managed.
    EXPECT_EQ(world.stateFile("a2").substr(world.stateFile("a2").find('\n') + 1), "STaTE=Discovered\nDEBUG=OFF\n");
    EXPECT_EQ(world.stateFile("a1").substr(world.stateFile("a1").find('\n') + 1), "STaTE=Managed\nDEBUG=OFF\n");
    // Equal first lines show that both appliances recorded the same manager, without the test
    // having to know its address.
    EXPECT_EQ(world.stateFile("a1").substr(0, world.stateFile("a1").find('\n')),
              world.stateFile("a2").substr(0, world.stateFile("a2").find('\n')));

    const std::map<std::string, std::string> audit = auditEntries(out);
    // The table holds three entries although two appliances run, because it lists the console's
    // own test appliances. Stopping here on a wrong size matters, as at() throws for a MAC that is
    // not in the map.
    ASSERT_EQ(audit.size(), 3u) << out;
    const std::string &managed = audit.at(MAC_1_PRINTED);
    EXPECT_NE(managed.find(line("State:       ", "Managed")), std::string::npos) << managed;
    EXPECT_NE(managed.find(line("AuditState:  ", "OnLine")), std::string::npos) << managed;
    EXPECT_NE(managed.find(line("IPAddress:   ", world.lan.ip("a1"))), std::string::npos) << managed;
    EXPECT_NE(managed.find(line("Serial-No:   ", "TXSERIAL0001")), std::string::npos) << managed;
    EXPECT_NE(managed.find(line("Sw Version:  ", "V2.3.0_r4120")), std::string::npos) << managed;
    for (const std::string &silent : {MAC_2_PRINTED, MAC_3_PRINTED}) {
        EXPECT_NE(audit.at(silent).find(line("AuditState:  ", "OffLine")), std::string::npos) << audit.at(silent);
    }
    EXPECT_NE(audit.at(MAC_2_PRINTED).find(line("IPAddress:   ", "10.10.10.34")), std::string::npos);
    // An exact count: one print more or less of this line fails the test.
    EXPECT_EQ(occurrences(out, "Discovery::Audit print state 0.\n"), 247);
}

// Runs the manager alone, with no appliance to answer. All keys but the last are typed in one go,
// and 1 comes after the others, so no manager thread can print between the lines compared below.
TEST(discovery_console, MenuKeysGroupsAndUnexpectedInput)
{
    sim::Lan lan("dconkeys");
    lan.addUnit({"mgr", "manager", 2, "", {"--no-sshd"}});
    // \177 is octal for 127, the DEL character. x is accepted although the menu does not list it.
    const std::string typing = "printf '3\\n4\\n5\\n6\\n2\\nr\\nw\\n \\n\\177\\n9\\nc\\nd\\nx\\n1\\n';"
                               " sleep 2; printf 'r\\n'";
    const sim::ExecResult r =
        lan.exec("mgr", {"sh", "-c", "(" + typing + ") | " + std::string(CONSOLE) + "; echo status=$?"}, 60);
    const std::string &out = r.out;

    const std::string adhoc = banner("224.0.23.190");
    // One long text checks wording and order together. A banner follows each command's output; of
    // the three in a row after the discover request, one belongs to that request and two to r.
    EXPECT_NE(out.find(banner("224.0.1.249") + "Local Multicast Group 224.0.0.249 enabled.\n" +
                       banner("224.0.0.249") + "Internetwork Multicast 224.0.1.249 enabled\n" +
                       banner("224.0.1.249") + "ADHOC Multicast 224.0.23.190 enabled\n" + adhoc +
                       "Send Configure Request\n" + adhoc + "Send Discover Request\n" + adhoc + adhoc + adhoc +
                       "Unexpected input 119 (0x77) ('w')\n" + adhoc + "Unexpected input 32 (0x20) ('.')\n" +
                       adhoc + "Unexpected input 127 (0x7F) ('.')\n" + adhoc + "Stopping Discovery Manager\n" +
                       adhoc + "Clearing Events\n" + adhoc +
                       "------ Data Queue--- ------\nQueue Size:         64\nQueue Length:       0\n"
                       "------ Control Queue ------\nQueue Size:         64\nQueue Length:       0\n"
                       "---------------------------\n" + adhoc + "UnManage MAC_1\n" + adhoc +
                       "Starting Discovery Manager\n"),
              std::string::npos)
        << out;
    // Starting the manager takes the group back to the default; end of
    // input ends the console with status 0.
    EXPECT_NE(out.find(banner("224.0.1.249") + banner("224.0.1.249") + "status=0\n"), std::string::npos) << out;
    // Keys 6 and 2 were typed before c, so no request may be left for the manager to act on once 1
    // starts it.
    EXPECT_EQ(out.find("Set IP, unable to find Appliance."), std::string::npos) << "the queue was cleared: " << out;
}

// A person at a terminal: tmux runs the console inside the management unit,
// keys are typed with send-keys and the screen is read with capture-pane.
class Terminal {
public:
    Terminal(const std::string &socket, const std::string &command) : socket_(socket)
    {
        // A server left under this socket name is ended first; its failure is ignored because the
        // shell reports only the last command. The echo and the sleep keep the pane open after the
        // console ends, so its last output can still be read. `command` sits in single quotes and
        // must contain none.
        run("tmux -L " + socket_ + " kill-server 2>/dev/null; tmux -L " + socket_ +
            " new-session -d -x 100 -y 50 -s console '" + command + "; echo console-ended; sleep 600'");
        run("tmux -L " + socket_ + " set-option -t console history-limit 20000");
    }
    ~Terminal() { run("tmux -L " + socket_ + " kill-server 2>/dev/null"); }

    // The keys go through the shell in single quotes, so they must not contain one.
    void type(const std::string &keys) { run("tmux -L " + socket_ + " send-keys -t console '" + keys + "' Enter"); }

    std::string screen() const
    {
        std::string text;
        // -S starts the capture back in the scrolled history, and -J joins wrapped lines, so a
        // line wider than the 100 columns still matches as one. If the pipe cannot be opened the
        // text is empty, and a waiting caller simply tries again.
        FILE *pipe = popen(("tmux -L " + socket_ + " capture-pane -p -J -S -20000 -t console").c_str(), "r");
        char buffer[4096];
        size_t got;
        while (pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, got);
        if (pipe != nullptr)
            pclose(pipe);
        return text;
    }

    // The whole history is searched, so text from an earlier command satisfies the wait at once.
    // Wait for something that only the latest key can have printed.
    bool waitFor(const std::string &text, int seconds) const
    {
        return waitUntil([&](const std::string &shown) { return shown.find(text) != std::string::npos; }, seconds);
    }

    // Each of `lines` shown as a line of its own, in any order.
    bool waitForLines(const std::vector<std::string> &lines, int seconds) const
    {
        // All the lines must be present in one and the same capture.
        return waitUntil(
            [&](const std::string &shown) {
                for (const std::string &whole : lines) {
                    if (!hasLine(shown, whole))
                        return false;
                }
                return true;
            },
            seconds);
    }

private:
    bool waitUntil(const std::function<bool(const std::string &)> &shows, int seconds) const
    {
        // The steady clock is not moved by changes to the system time. The screen is looked at
        // before the limit is checked, so even a limit of 0 seconds gets one look.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!shows(screen())) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // A failing command is recorded as a test failure, but the test goes on.
    static void run(const std::string &command) { EXPECT_EQ(std::system(command.c_str()), 0) << command; }
    std::string socket_;
};

TEST(discovery_console, ATesterAtATerminalDiscoversAndManagesAnAppliance)
{
    ConsoleLan world("dcontmux");
    // Declared after `world` and so destroyed before it: tmux is gone by the time the LAN is taken
    // down.
    Terminal terminal(world.lan.name(), std::string(SIMCTL) + " exec " + world.lan.name() + "/mgr -- " + CONSOLE);
    ASSERT_TRUE(terminal.waitFor("Enter Command: ", 20)) << terminal.screen();

    terminal.type("1");
    ASSERT_TRUE(terminal.waitFor("Created thread for discovery_manager_rx", 10)) << terminal.screen();
    terminal.type("2");
    ASSERT_TRUE(terminal.waitFor("Send Discover Request", 10)) << terminal.screen();
    // The change happens in another unit and nothing on the screen announces it, so the state file
    // is polled, for about 100 x 100 ms = 10 seconds. The check below gives the verdict.
    for (int i = 0; i < 100 && world.stateFile("a2").find("STaTE=Discovered") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(world.stateFile("a2").find("STaTE=Discovered"), std::string::npos);

    terminal.type("8");
    ASSERT_TRUE(terminal.waitFor("Send Managed Request", 10)) << terminal.screen();
    // The first audit goes out ten seconds after the manage request.
    std::map<std::string, std::string> audit;
    // Up to 30 rounds of 1.3 seconds, about 39 in all. Each round asks for a fresh table and gives
    // the console 300 ms to print it.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        terminal.type("p");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        audit = auditEntries(terminal.screen());
        if (audit.count(MAC_1_PRINTED) && audit[MAC_1_PRINTED].find("AuditState:  OnLine") != std::string::npos)
            break;
    }
    // Guards the lookups below, since operator[] would silently add an empty entry for a missing
    // MAC.
    ASSERT_EQ(audit.count(MAC_1_PRINTED), 1u) << terminal.screen();
    EXPECT_NE(audit[MAC_1_PRINTED].find(line("AuditState:  ", "OnLine")), std::string::npos) << audit[MAC_1_PRINTED];
    EXPECT_NE(audit[MAC_1_PRINTED].find(line("IPAddress:   ", world.lan.ip("a1"))), std::string::npos);
    EXPECT_NE(world.stateFile("a1").find("STaTE=Managed"), std::string::npos);

    terminal.type("x");
    ASSERT_TRUE(terminal.waitFor("UnManage MAC_1", 10)) << terminal.screen();
    terminal.type("q");
    // "console-ended" comes from the shell, so it proves that the console process has really
    // exited and not just printed "Quit".
    ASSERT_TRUE(terminal.waitForLines({"Quit", "console-ended"}, 15)) << terminal.screen();
}

} // namespace
