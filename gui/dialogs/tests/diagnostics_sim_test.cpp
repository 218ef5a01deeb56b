// The receiver diagnostics dialog inside a simulated receiver (its
// diagnostics script, its USB stick): the report exported under the chosen
// name, the overwrite question, a failing script, no stick and a full stick.
#include "isolation.h"
#include "sim/testing/simlan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

bool has(const std::string &output, const std::string &line)
{
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

class DiagnosticsInUnit : public testing::Test {
protected:
    // A receiver of the test's own LAN, with the stick's mount point its
    // image has.
    void bringUp(const std::string &lanName)
    {
        lan = std::make_unique<sim::Lan>(lanName);
        lan->addUnit({"rx", "receiver", 2, "", {}});
        ASSERT_EQ(lan->exec("rx", {"mkdir", "-p", "/mnt/usb"}).status, 0);
    }

    sim::ExecResult run(const std::string &name, const std::string &overwrite)
    {
        return lan->exec("rx", {DIAGNOSTICS_PROBE, name, overwrite}, 90);
    }

    // What the stick holds at `path` ("<none>" when nothing), read in the unit.
    std::string onStick(const std::string &path)
    {
        return lan->exec("rx", {"sh", "-c",
                                "mount /dev/sda1 /mnt/usb || exit 1; if [ -e '/mnt/usb/" + path +
                                    "' ]; then cat '/mnt/usb/" + path + "'; else printf '<none>'; fi; umount /mnt/usb"})
            .out;
    }

    bool reportLeft() { return lan->exec("rx", {"sh", "-c", "ls /usr/local/diagnostics*"}).status == 0; }
    bool stickMounted() { return lan->exec("rx", {"grep", "-q", " /mnt/usb ", "/proc/mounts"}).status == 0; }

    std::unique_ptr<sim::Lan> lan;
};

TEST_F(DiagnosticsInUnit, TheReportGoesToTheStickUnderTheChosenNameAndOnlyOverwritesAfterYes)
{
    bringUp("diagok");
    // Without a stick the report stays for a later try.
    sim::ExecResult noStick = run("RX_Diagnostics", "yes");
    EXPECT_TRUE(has(noStick.out, "BOX Error|Export failed. USB not found.")) << noStick.out << noStick.err;
    EXPECT_TRUE(reportLeft());

    ASSERT_EQ(sim::simctl({"stick-insert", lan->name() + "/rx"}).status, 0);
    sim::ExecResult saved = run("RX_Diagnostics", "yes");
    EXPECT_TRUE(has(saved.out, "CHOOSER Save As")) << saved.out;
    EXPECT_TRUE(has(saved.out, "BOX Information|Diagnostics file successfully saved on USB.")) << saved.out;
    EXPECT_TRUE(has(saved.out, "CLOSED 1")) << saved.out;
    EXPECT_FALSE(reportLeft());
    EXPECT_FALSE(stickMounted());
    const std::string first = onStick("RX_Diagnostics");
    EXPECT_NE(first.find("ZGlhZ25vc3RpY3Mgb2Yg"), std::string::npos) << first; // "diagnostics of " in base64

    // The same name: No keeps the stick's file, Yes replaces it.
    lan->exec("rx", {"sh", "-c", "sleep 1"});
    sim::ExecResult kept = run("RX_Diagnostics", "no");
    EXPECT_TRUE(has(kept.out, "BOX Diagnostics File|Diagnostics file with same name already exist. Are you sure you "
                              "want to overwrite the existing file?"))
        << kept.out;
    EXPECT_TRUE(has(kept.out, "BOX Receiver Diagnostics|Receiver diagnostics file export canceled.")) << kept.out;
    EXPECT_EQ(onStick("RX_Diagnostics"), first);
    EXPECT_FALSE(reportLeft());
    sim::ExecResult replaced = run("RX_Diagnostics", "yes");
    EXPECT_TRUE(has(replaced.out, "BOX Information|Diagnostics file successfully saved on USB.")) << replaced.out;
    EXPECT_NE(onStick("RX_Diagnostics"), first);

    // A name with several dots keeps what comes before the first.
    sim::ExecResult dotted = run("desk.one", "yes");
    EXPECT_TRUE(has(dotted.out, "BOX Information|Diagnostics file successfully saved on USB.")) << dotted.out;
    EXPECT_NE(onStick("desk"), "<none>");
}

TEST_F(DiagnosticsInUnit, AFailingScriptOrAFullStickIsReportedAndLeavesNothingBehind)
{
    bringUp("diagfail");
    ASSERT_EQ(sim::simctl({"stick-insert", lan->name() + "/rx", "--size-mb", "1"}).status, 0);
    // The script leaves a report but fails: exit 3, reported as the shell
    // runner's wait status, 768.
    ASSERT_EQ(lan->exec("rx", {"sh", "-c",
                               "cp /opt/vostrane/diagnostics.sh /opt/vostrane/diagnostics.ok && "
                               "printf '#!/bin/sh\\necho partial > /usr/local/diagnosticsRX.enc\\nexit 3\\n' > "
                               "/opt/vostrane/diagnostics.sh"})
                  .status,
              0);
    sim::ExecResult failed = run("RX_Diagnostics", "yes");
    EXPECT_TRUE(has(failed.out, "BOX Error|Error 768. Device diagnostics failed.")) << failed.out << failed.err;
    EXPECT_TRUE(has(failed.out, "CLOSED 1")) << failed.out;
    EXPECT_FALSE(reportLeft());
    EXPECT_EQ(onStick("RX_Diagnostics"), "<none>");

    // A report larger than the room left on the stick.
    ASSERT_EQ(lan->exec("rx", {"sh", "-c",
                               "printf '#!/bin/sh\\nhead -c 2000000 /dev/urandom > /usr/local/diagnosticsRX.enc\\n' > "
                               "/opt/vostrane/diagnostics.sh"})
                  .status,
              0);
    sim::ExecResult full = run("RX_Diagnostics", "yes");
    EXPECT_TRUE(has(full.out, "BOX Error|Diagnostics file export failed. Unknown error.")) << full.out;
    EXPECT_FALSE(reportLeft());
    EXPECT_FALSE(stickMounted());
    EXPECT_EQ(onStick("RX_Diagnostics"), "<none>");
}

} // namespace
