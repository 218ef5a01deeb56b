// What units are and whether this unit may act on them, read from simulated
// units' flash environments, version files and discovery state files.
#include "result_codes.h"
#include "sim_units.h"
#include "unit_identity.h"
#include "unit_permission.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cstring>
#include <string>

using uctest::Session;

namespace {

// The units are asked over one session each, and the calls answer independently: a unit can fail
// both kind checks and still give its information. OTHER_MANAGER shows this, with the model
// 740-030 read and REMOTE_OK from GetDeviceInfo, although deviceCheck and TXUnitCheck turn it
// down.
TEST(unitcontrol_Identity, DeviceChecksAndInformationOfEachKindOfUnit)
{
    struct Case {
        const char *address;
        int deviceCheck;
        int txCheck;
        int deviceInfo;
        const char *model;
        const char *version;
        const char *compatibility;
    };
    // NO_MODEL is the row where the results differ in kind: the two checks answer
    // REMOTE_REPLY_EMPTY, while GetDeviceInfo answers REMOTE_INFO_EMPTY and still fills in version
    // and compatibility.
    const Case cases[] = {
        {uctest::RECEIVER, REMOTE_OK, REMOTE_NOT_TRANSMITTER, REMOTE_OK, "740-013", "V2.3.0_r4120\n", "0x23\n"},
        {uctest::TRANSMITTER, REMOTE_OK, REMOTE_OK, REMOTE_OK, "740-011", "V1.9.4_r2210\n", "0x11\n"},
        {uctest::OTHER_MANAGER, REMOTE_NOT_TX_OR_RX, REMOTE_NOT_TRANSMITTER, REMOTE_OK, "740-030", "V2.3.0_r4120\n",
         "0x23\n"},
        {uctest::UNKNOWN_MODEL, REMOTE_NOT_TX_OR_RX, REMOTE_NOT_TRANSMITTER, REMOTE_OK, "740-099", "V2.3.0_r4120\n",
         "0x23\n"},
        {uctest::NO_MODEL, REMOTE_REPLY_EMPTY, REMOTE_REPLY_EMPTY, REMOTE_INFO_EMPTY, "", "V2.3.0_r4120\n", "0x23\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        Session unit(c.address);
        ASSERT_TRUE(unit.ok());
        char output[SSH_OUTPUT_BUFFER_SIZE];
        // The same 8 is expected of each unit, including the one without a model, so finding the
        // environment part must not depend on what the environment says.
        EXPECT_EQ(mtd_find_environment_part_name(unit.session(), unit.sock(), output), 8);
        EXPECT_EQ(deviceCheck(unit.session(), unit.sock()), c.deviceCheck);
        EXPECT_EQ(TXUnitCheck(unit.session(), unit.sock()), c.txCheck);

        char model[DEVICE_INFO_TEXT_SIZE] = "untouched";
        char version[DEVICE_INFO_TEXT_SIZE] = {};
        char compatibility[DEVICE_INFO_TEXT_SIZE] = {};
        // The version and compatibility are compared even where the result is REMOTE_INFO_EMPTY:
        // an empty model must not keep the other two from being read.
        EXPECT_EQ(GetDeviceInfo(unit.session(), unit.sock(), model, version, compatibility), c.deviceInfo);
        EXPECT_STREQ(version, c.version);
        EXPECT_STREQ(compatibility, c.compatibility);
        // After a failure the model buffer has no promised content, so the empty model in the
        // NO_MODEL row is a placeholder that is not compared.
        if (c.deviceInfo == REMOTE_OK) {
            EXPECT_STREQ(model, c.model);
        }
    }
}

TEST(unitcontrol_Identity, EmptyVersionFilesAndTheDiscoveryState)
{
    char output[SSH_OUTPUT_BUFFER_SIZE];
    {
        // The inner block closes this session before the receiver's is opened. An empty version
        // file is an error of its own, REMOTE_REPLY_EMPTY, while an empty compatibility file means
        // that the question does not apply.
        Session unit(uctest::EMPTY_FILES);
        ASSERT_TRUE(unit.ok());
        EXPECT_EQ(GetCurrentSoftwareVersion(unit.session(), unit.sock(), output), REMOTE_REPLY_EMPTY);
        EXPECT_EQ(GetCompatibility(unit.session(), unit.sock(), output), REMOTE_NOT_APPLICABLE);
        // These buffers start without content, which is fine because the result alone is looked
        // at.
        char model[DEVICE_INFO_TEXT_SIZE], version[DEVICE_INFO_TEXT_SIZE], compatibility[DEVICE_INFO_TEXT_SIZE];
        EXPECT_EQ(GetDeviceInfo(unit.session(), unit.sock(), model, version, compatibility), REMOTE_INFO_EMPTY);
    }
    Session unit(uctest::RECEIVER);
    ASSERT_TRUE(unit.ok());
    EXPECT_EQ(GetCurrentSoftwareVersion(unit.session(), unit.sock(), output), REMOTE_OK);
    // The getters hand on the file's line with its newline, so callers that compare or display the
    // text have to reckon with it.
    EXPECT_STREQ(output, "V2.3.0_r4120\n");
    EXPECT_EQ(GetCompatibility(unit.session(), unit.sock(), output), REMOTE_OK);
    EXPECT_STREQ(output, "0x23\n");
    EXPECT_EQ(GetSSHManagerToken(unit.session(), unit.sock(), output), REMOTE_OK);
    // A unit that nobody has claimed can carry an all-zero token instead of an empty one. The
    // permission cases below treat the two differently for a managed receiver.
    EXPECT_STREQ(output, "0:0:0:0:0:0\n");
    EXPECT_EQ(GetManagedState(unit.session(), unit.sock(), output), REMOTE_OK);
    EXPECT_STREQ(output, "Idle\n");
}

// This unit as getPermission's caller sees itself.
struct LocalRole {
    const char *name;
    bool manager;
    bool managed;
    // The manager's MAC as discovery writes it, lower case and without leading zeros, or empty
    // when nobody manages this unit.
    const char *token;
};
// Padded and in upper case on purpose: 00:1A:0B:00:00:01 has to match the token 0:1a:b:0:0:1, so a
// plain text comparison would fail.
const char *const MY_MAC = "00:1A:0B:00:00:01";
const LocalRole MANAGER = {"manager", true, false, ""};
const LocalRole MANAGED_BY_ME = {"receiver managed by 00:1A:0B:00:00:01", false, true, "0:1a:b:0:0:1"};
const LocalRole MANAGED_BY_OTHER = {"receiver managed by 00:1A:0B:00:00:02", false, true, "0:1a:b:0:0:2"};
const LocalRole UNMANAGED = {"unmanaged receiver", false, false, ""};

struct PermissionCase {
    const char *token;  // MGR= of the remote discovery state
    const char *state;  // its state line
    bool manager;
    bool managedByMe;
    bool managedByOther;
    bool unmanaged;
};

// The flag starts at false for each question because getPermission leaves it alone when it
// refuses. A refusal is therefore a false flag together with REMOTE_OK, not an error code.
bool permitted(Session &unit, const LocalRole &role)
{
    bool permit = false;
    EXPECT_EQ(getPermission(unit.session(), unit.sock(), permit, role.manager, QString::fromLatin1(MY_MAC),
                            role.managed, QString::fromLatin1(role.token)),
              REMOTE_OK);
    return permit;
}

// Writes each case's discovery file on the unit and asks the four local roles about it over the
// same session. An ASSERT that fails here leaves this helper, not the test that called it.
void checkMatrix(const char *address, const PermissionCase *cases, size_t count)
{
    Session unit(address);
    ASSERT_TRUE(unit.ok());
    // The unit's own state is kept aside and put back after the last case, since other tests read
    // the same file.
    ASSERT_EQ(unit.exec("cp /usr/local/discovery /tmp/discovery.orig"), REMOTE_OK);
    for (size_t i = 0; i < count; ++i) {
        const PermissionCase &c = cases[i];
        SCOPED_TRACE(std::string(address) + " MGR=" + c.token + " state " + c.state);
        // Token and state go in as printf arguments, not as part of its format, and the doubled
        // backslashes reach the unit as \n. An empty token leaves the line "MGR=".
        ASSERT_EQ(unit.exec(std::string("printf 'MGR=%s\\nSTATE=%s\\nDEBUG=OFF\\n' '") + c.token + "' '" + c.state
                            + "' > /usr/local/discovery"),
                  REMOTE_OK);
        EXPECT_EQ(permitted(unit, MANAGER), c.manager) << MANAGER.name;
        EXPECT_EQ(permitted(unit, MANAGED_BY_ME), c.managedByMe) << MANAGED_BY_ME.name;
        EXPECT_EQ(permitted(unit, MANAGED_BY_OTHER), c.managedByOther) << MANAGED_BY_OTHER.name;
        EXPECT_EQ(permitted(unit, UNMANAGED), c.unmanaged) << UNMANAGED.name;
    }
    ASSERT_EQ(unit.exec("cp /tmp/discovery.orig /usr/local/discovery"), REMOTE_OK);
}

// Qt takes a plain function as its message handler, which cannot capture anything, so the
// collected lines live outside the test.
QStringList debugLines;

void collectDebug(QtMsgType, const QMessageLogContext &, const QString &text)
{
    debugLines << text;
}

// A matching token is not enough for a managed receiver: with 0:1a:b:0:0:1 in the state Unmanaged,
// the receiver managed by that very manager is refused, while the manager and an unmanaged
// receiver are let in.
TEST(unitcontrol_Permission, LocalRoleAgainstRemoteTokenAndStateOfAReceiver)
{
    //                 remote token          state        mgr    by me  other  unmanaged
    const PermissionCase cases[] = {
        {"", "Idle", true, true, true, true},
        {"", "Managed", true, true, true, true},
        {"0:0:0:0:0:0", "Idle", true, false, false, true},
        {"0:1a:b:0:0:1", "Managed", true, true, false, false},
        {"0:1A:B:0:0:1", "Managed", true, true, false, false},
        {"0:1a:b:0:0:2", "Managed", false, false, true, false},
        {"0:1a:b:0:0:1", "Unmanaged", true, false, false, true},
        // The text rule (drop zeros and colons) would take this for 00:1A:0B:00:00:01.
        {"0:1:ab:0:0:1", "Managed", false, false, false, false},
        {"not-a-mac", "Managed", false, false, false, false},
    };
    // Emptied first, so that the line looked for below comes from this run. Dropping zeros and
    // colons from 00:1A:0B:00:00:01 and lowering its case gives the logged 1ab1, and 0:1:ab:0:0:1
    // would give the same.
    debugLines.clear();
    QtMessageHandler previous = qInstallMessageHandler(collectDebug);
    checkMatrix(uctest::PERMISSION, cases, sizeof cases / sizeof cases[0]);
    qInstallMessageHandler(previous);
    // The manager logs its own MAC in the token's unpadded form.
    EXPECT_TRUE(debugLines.contains(QStringLiteral("My MAC updated = 1ab1")));
}

// The first row is the counterpart of the receiver's first row: there an empty token lets in all
// four roles, here it lets in none. Once claimed, the manager unit follows the token like a
// receiver does.
TEST(unitcontrol_Permission, AManagerUnitIsNeverOperatedWhileUnclaimed)
{
    const PermissionCase cases[] = {
        {"", "Idle", false, false, false, false},
        {"0:1a:b:0:0:1", "Managed", true, true, false, false},
    };
    checkMatrix(uctest::OTHER_MANAGER, cases, sizeof cases / sizeof cases[0]);
}

TEST(unitcontrol_Permission, PermitIsOnlyEverGrantedNeverWithdrawn)
{
    Session unit(uctest::RECEIVER);
    ASSERT_TRUE(unit.ok());
    // Starts as true, unlike in permitted(), so that a refusal that wrote false would show.
    // Callers must set the flag to false themselves before they ask.
    bool permit = true;
    // The unit's default state names a token but no management, which a
    // managed receiver may not operate; the caller's flag stays as it was.
    EXPECT_EQ(getPermission(unit.session(), unit.sock(), permit, false, QString::fromLatin1(MY_MAC), true,
                            QStringLiteral("0:1a:b:0:0:2")),
              REMOTE_OK);
    EXPECT_TRUE(permit);
}

} // namespace
