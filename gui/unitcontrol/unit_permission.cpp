/*
 * Decides whether this unit may operate a remote one, by asking the remote unit over SSH.
 * getPermission fetches the manager token first. An empty token leads to permitUnclaimedUnit,
 * which goes by the remote model; any other leads to permitClaimedUnit, which fetches the managed
 * state and weighs it against this unit's own role. The queries share one output buffer, so an
 * answer must be copied or tested before the next query runs. A refusal is not an error: the
 * result is still REMOTE_OK and only `permit` shows it.
 */
#include "unit_permission.h"

#include "kestal_syslog.h"
#include "mac_address.h"
#include "part_numbers.h"
#include "result_codes.h"
#include "ssh_command.h"
#include "unit_identity.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStringList>

#include <vector>

namespace {

const char *yesNo(bool value)
{
    return value ? "true" : "false";
}

// A MAC as the discovery daemon writes a manager token: lower case, leading
// zeros of each part dropped, the parts joined without separators.
QString unpaddedMac(const QString &mac)
{
    // "00:1A:0B:00:20:03" becomes "1ab203": parts that are all zeros vanish, and only leading
    // zeros go, so "20" stays whole. The result cannot be split back into octets and serves only
    // the debug line here.
    QStringList parts = mac.toLower().split(QLatin1Char(':'));
    for (QString &part : parts)
        part.remove(QRegularExpression(QStringLiteral("^[0]*")));
    return parts.join(QString());
}

// A unit nobody manages may be operated by anyone, except that a manager
// unit is never operated from another unit.
int permitUnclaimedUnit(LIBSSH2_SESSION *session, int sock, char *output, bool &permit, bool iAmManager)
{
    qDebug() << "NEW: Remote Token is Empty.";
    QString model;
    int rc = readRemoteModel(session, sock, output, model);
    if (rc == REMOTE_COMMAND_FAILED) {
        kestal_syslog(3, "SSH2: SSH Exec Command cat /dev/mtd | grep model= error.\n");
        return REMOTE_COMMAND_FAILED;
    }
    // A result other than success or a failed command is reported as an empty model, so the caller
    // can tell a broken query from a unit that gave no model.
    if (rc != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Model Number string returned empty.\n");
        return REMOTE_INFO_EMPTY;
    }
    // The line feed has to go before the lookup, which is given the bare model text.
    if (model.endsWith(QLatin1Char('\n')))
        model.chop(1);
    QString deviceType = lookupDeviceType(model);
    qDebug().nospace() << "remoteDevType: " << deviceType;
    bool remoteIsManager = deviceType.startsWith(QLatin1String("RX_Manager"));
    // Both branches apply the same rule: `permit` is set only when the device type does not start
    // with "RX_Manager". Otherwise it keeps the value the caller gave it.
    if (!iAmManager) {
        if (!remoteIsManager) {
            permit = true;
            qDebug() << "Permit granted: I am NOT manager, remote device is not Manager";
        }
        return REMOTE_OK;
    }
    qDebug() << "Permit granted: I am manager";
    if (!remoteIsManager) {
        permit = true;
        qDebug() << "Permit granted: I am manager, remote device is not Manager";
    }
    return REMOTE_OK;
}

// Applies one rule for each role of this unit. Neither manager nor managed: the remote unit must
// be unmanaged. Managed: the remote unit must be managed under the same token. Manager: the remote
// unit must be unmanaged, or its token must be this unit's own MAC. The manager role is decisive
// even when `iAmManaged` is also true.
int permitClaimedUnit(LIBSSH2_SESSION *session, int sock, char *output, bool &permit, bool iAmManager,
                      const QString &myMac, bool iAmManaged, const QString &myToken, const QString &remoteToken)
{
    qDebug().nospace().noquote() << "Remote Token is NOT Empty.remote token = " << remoteToken;
    // This overwrites the token text in `output`; `remoteToken` is a separate copy and stays
    // valid.
    if (GetManagedState(session, sock, output) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Fail to get remote device managed state.\n");
        return REMOTE_COMMAND_FAILED;
    }
    // The match is case-sensitive, so a text such as "Unmanaged" does not count as managed.
    bool remoteManaged = QString::fromLatin1(output).contains(QLatin1String("Managed"));
    qDebug().nospace().noquote() << "I am manager = " << yesNo(iAmManager) << ", I am managed = " << yesNo(iAmManaged)
                                 << ", myToken = " << myToken << " myMAC = " << myMac;

    if (!iAmManager && !iAmManaged) {
        qDebug() << "I am NOT manager" << "I am Unmanaged";
        if (!remoteManaged) {
            permit = true;
            qDebug() << "Permit granted: I am Unmanaged, Remote device is Unmanaged";
        }
    } else if (!iAmManager) {
        qDebug() << "I am NOT manager" << "I am managed";
        // This is an exact comparison with a token that getPermission has put in lower case and
        // freed of line feeds, so `myToken` must arrive in that same form.
        if (remoteManaged && myToken == remoteToken) {
            permit = true;
            qDebug() << "Permit granted: I am managed, Remote device is managed, myToken == remoteToken";
        }
    } else {
        qDebug() << " I am Manager";
        if (!remoteManaged) {
            permit = true;
            qDebug() << "Permit granted: I am Manager,Remote Device is Unmanaged";
        } else {
            qDebug().nospace().noquote() << "myMAC = " << myMac;
            qDebug().nospace().noquote() << "My MAC updated = " << unpaddedMac(myMac);
            // The token is this manager's MAC as the discovery daemon writes
            // it (unpadded lower case): compare the octets, not the texts.
            if (sameMacAddress(myMac, remoteToken)) {
                permit = true;
                qDebug() << "Permit granted: I am Manager,Remote Device is managed, RemoteToken has my MAC";
            }
        }
    }
    return REMOTE_OK;
}

} // namespace

int getPermission(LIBSSH2_SESSION *session, int sock, bool &permit, bool iAmManager, const QString &myMac,
                  bool iAmManaged, const QString &myToken)
{
    kestal_syslog(7, "SSH2: Function getPermission.\n");
    std::vector<char> output(SSH_OUTPUT_BUFFER_SIZE);
    if (GetSSHManagerToken(session, sock, output.data()) != REMOTE_OK) {
        kestal_syslog(3, "SSH2: Fail to get remote device Manager Token.\n");
        return REMOTE_COMMAND_FAILED;
    }
    QString remoteToken;
    if (output[0] == '\0') {
        kestal_syslog(3, "SSH2: Managed State String Empty.\n");
        qDebug() << "NEW: Remote Token returned Empty.";
    } else {
        remoteToken = QString::fromLatin1(output.data()).remove(QLatin1Char('\n')).toLower();
    }

    // The cleaned token is tested, not the raw buffer, so an answer that holds nothing but a line
    // feed also counts as unclaimed.
    int rc = remoteToken.isEmpty()
                 ? permitUnclaimedUnit(session, sock, output.data(), permit, iAmManager)
                 : permitClaimedUnit(session, sock, output.data(), permit, iAmManager, myMac, iAmManaged, myToken,
                                     remoteToken);
    if (rc == REMOTE_OK)
        qDebug().nospace() << "getPermission() Returning permit = " << yesNo(permit);
    return rc;
}
