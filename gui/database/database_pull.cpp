#include "database_pull.h"

#include "address_text.h"
#include "atomic_file.h"
#include "database_copy_reader.h"
#include "database_edit.h"
#include "database_files.h"
#include "database_serializer.h"
#include "rdm/kestal_syslog.h"
#include "result_codes.h"
#include "ssh_command.h"
#include "ssh_scp.h"
#include "ssh_session.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace vostdb {

namespace {

constexpr int logError = 3;
constexpr int logNotice = 5;
// One echo request waits one second; the program itself gets a little more.
constexpr int pingLimitMs = 5000;

// A checksum file: 32 hexadecimal digits and a line feed.
constexpr long long checksumFileBytes = 33;

void logLine(int level, const char *text)
{
    kestal_syslog(level, "%s", text);
}

void printLine(const char *text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// A checksum file's first line: 32 hexadecimal digits, nothing else.
bool isChecksumLine(const QByteArray &line)
{
    static const QRegularExpression digits(QStringLiteral("\\A[0-9a-fA-F]{32}\\z"));
    return digits.match(QString::fromLatin1(line)).hasMatch();
}

QByteArray firstLine(const QByteArray &text)
{
    const int end = text.indexOf('\n');
    QByteArray line = end < 0 ? text : text.left(end);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

bool managerAnswers(const QString &address)
{
    QProcess ping;
    ping.start(QStringLiteral("ping"), {QStringLiteral("-c1"), QStringLiteral("-W1"), address});
    if (!ping.waitForFinished(pingLimitMs)) {
        ping.kill();
        ping.waitForFinished(pingLimitMs);
        return false;
    }
    return ping.exitStatus() == QProcess::NormalExit && ping.exitCode() == 0;
}

// Renames a fetched file into place. A rename that took effect is in place
// whatever was reported; one whose folder cannot be flushed is said, and
// what the front end holds is what the files hold.
bool installFetched(const QString &from, const QString &to)
{
    bool replaced = false;
    if (renameDurably(from, to, &replaced))
        return true;
    kestal_syslog(logError, replaced ? "MainWindow: Pulled file %s not flushed to the medium: %s"
                                     : "MainWindow: Pulled file %s not installed: %s",
                  qPrintable(to), std::strerror(errno));
    return replaced;
}

// The fetched files and whatever a pull killed in its transfer left.
void removePulled()
{
    QFile::remove(pulledCopyPath);
    QFile::remove(pulledChecksumPath);
    for (const QString &fetched : {pulledCopyPath, pulledChecksumPath}) {
        for (const std::string &partial : SSHSCPRemovePartials(QFile::encodeName(fetched).constData()))
            kestal_syslog(logNotice, "MainWindow: Stale temporary file removed: %s", partial.c_str());
    }
}

} // namespace

// The fetched copy replaces copy A only when the fetched checksum file is
// sound for it: the manager may have been writing its files meanwhile.
bool installPulledCopy(DatabaseFiles &files)
{
    QFile checksum(pulledChecksumPath);
    if (!checksum.open(QIODevice::ReadOnly))
        return false;
    // The copy's one digest is taken as it is read, for its checksum and
    // for what is known of it once installed.
    CopyBytes fetched = readCopyBytes(pulledCopyPath);
    // None is taken of a file past the bound, which is refused below.
    const QByteArray digest =
        fetched.md5.isEmpty() ? DatabaseFiles::md5OfFile(pulledCopyPath).toLatin1() : fetched.md5.toHex();
    if (checksum.readAll() != digest + '\n') {
        logLine(logError, "MainWindow: Pulled database does not match its checksum. Pull aborted.\n");
        return false;
    }
    // Whatever answers as the manager can send a sound checksum: the copy
    // must also be one the check at start-up would take. Its document is
    // built once the held one is gone, which comes back unless it installs.
    DocumentSetAside held(files.dbDocument);
    if (!held.refusal().isEmpty()) {
        kestal_syslog(logError, "MainWindow: Pulled database not installed, the database in memory would not read back: %s",
                      qPrintable(held.refusal()));
        return false;
    }
    CopyRead pulled = parseCopy(std::move(fetched));
    if (!pulled.parsed())
        kestal_syslog(logError, "MainWindow: Pulled database refused: %s", qPrintable(pulled.refusal));
    for (const QString &repair : pulled.repairs)
        kestal_syslog(logError, "MainWindow: Pulled database read with a repair: %s", qPrintable(repair));
    if (!isUsableCopy(pulled.document)) {
        logLine(logError, "MainWindow: Pulled database is not usable. Pull aborted.\n");
        return false;
    }
    // Nor may it be one that no save could write back. What the save would
    // write is the fetched file itself when the manager wrote it as this
    // unit does: the load's test has then just passed on those bytes.
    QString fault;
    {
        const QByteArray saved = serializeDatabase(pulled.document);
        if (!copyFileHolds(pulledCopyPath, saved))
            fault = copyLoadFault(saved);
    }
    if (!fault.isEmpty()) {
        kestal_syslog(logError, "MainWindow: Pulled database refused, the saved database would be: %s",
                      qPrintable(fault));
        return false;
    }
    QFile::setPermissions(pulledCopyPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                              | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    // Both on the medium before the first rename: cut short between the
    // two, the fetched checksum waits beside copy A, which the next check
    // installs.
    if (!syncFileOf(pulledCopyPath) || !syncFileOf(pulledChecksumPath))
        return false;
    if (!installFetched(pulledCopyPath, copyAPath))
        return false;
    // Copy A holds the pulled bytes whatever happens to its checksum file;
    // the rename gave the file the stamp it keeps.
    held.replaced();
    DatabaseFiles::KnownCopy known = DatabaseFiles::readOf(pulled, true);
    known.stamp = fileStamp(copyAPath);
    files.holdInstalledCopy(copyAPath, pulled.document, known);
    if (installFetched(pulledChecksumPath, checksumAPath))
        return true;
    // The checksum waits beside copy A for the next check; should it never
    // get in, copy B made copy A's twin keeps the next start on the pulled
    // database, not on an older one. The front end holds what the next
    // start loads.
    files.backupDatabaseFile(copyAPath);
    files.holdCopyTheNextStartLoads();
    return false;
}

namespace {

struct Failure {
    int code;
    const char *log;
    const char *out;
};

const Failure sshInitFailed{REMOTE_SSH_INIT_FAILED, "MainWindow: libssh2 initialization failed\n",
                            "GUI: SSH2: libssh2 initialization failed"};
const Failure socketFailed{REMOTE_NO_SOCKET, "MainWindow: Socket Error\n", "GUI: SSH2: Socket Error"};
const Failure sessionFailed{REMOTE_NO_SESSION, "MainWindow: Unable to return session ID\n",
                            "GUI: SSH2: Unable to return session ID"};
const Failure connectFailed{REMOTE_CONNECT_FAILED, "MainWindow: SSH Connect error.\n", "GUI: SSH2: SSH Connect error."};
const Failure getFailed{REMOTE_TRANSFER_FAILED, "MainWindow: SSH File Get Error\n", "GUI: SSH2: SSH File Get Error"};
const Failure chmodFailed{10, "MainWindow: SSH Exec Command error.\n", "GUI: SSH2: SSH Exec Command error."};
const Failure checksumEmpty{
    REMOTE_INFO_EMPTY, "MainWindow: cat /mnt/perm/checksumA returned empty string. DB pull on logon failed.\n",
    "GUI: SSH2: cat /mnt/perm/checksumA returned empty string. DB pull on logon failed."};

int fail(const Failure &f)
{
    logLine(logError, f.log);
    printLine(f.out);
    return f.code;
}

int pullOverSession(DatabaseFiles &files, LIBSSH2_SESSION *session, int sock)
{
    char output[SSH_OUTPUT_BUFFER_SIZE];
    if (SSHExecCommand(session, sock, "cat /mnt/perm/checksumA", output) != REMOTE_OK) {
        logLine(logError, "MainWindow: SSH Exec Command error.\n");
        return REMOTE_REPLY_EMPTY;
    }
    const QByteArray remote(output);
    if (remote.isEmpty())
        return fail(checksumEmpty);

    QFile local(checksumAPath);
    if (local.open(QIODevice::ReadOnly)) {
        // Only a whole checksum counts: a damaged local file must not pass
        // for any manager's checksum, or the pull would stop for good.
        const QByteArray localLine = firstLine(local.readAll());
        if (isChecksumLine(localLine) && firstLine(remote) == localLine)
            return REMOTE_OK;
    } else {
        kestal_syslog(logError, "MainWindow: Can not open file for reading: %s", qPrintable(checksumAPath));
        printLine("GUI: Can't open /mnt/perm/checksumA for reading.");
    }

    removePulled();
    if (SSHSCPGet(session, sock, "/mnt/perm/VostDataA.xml", QFile::encodeName(pulledCopyPath).constData(),
                  maxCopyBytes)
        != REMOTE_OK)
        return fail(getFailed);
    const QByteArray chmod = QStringLiteral("chmod 755 %1").arg(copyAPath).toLatin1();
    if (SSHExecCommand(session, sock, chmod.constData(), output) != REMOTE_OK) {
        removePulled();
        return fail(chmodFailed);
    }
    if (SSHSCPGet(session, sock, "/mnt/perm/checksumA", QFile::encodeName(pulledChecksumPath).constData(),
                  checksumFileBytes)
        != REMOTE_OK) {
        removePulled();
        return fail(getFailed);
    }
    const bool installed = installPulledCopy(files);
    // A checksum whose copy went in stays: it waits for the next check.
    if (QFile::exists(pulledCopyPath))
        removePulled();
    return installed ? REMOTE_OK : REMOTE_TRANSFER_FAILED;
}

} // namespace

int pullDatabase(DatabaseFiles &files)
{
    logLine(logNotice, "MainWindow: Pull database.");
    QFile file(managerAddressPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug("Error: /usr/local/mgr_ip file dose not exist.\n");
        logLine(logError, "MainWindow: /usr/local/mgr_ip file does not exist. Fail to pull database.");
        return REMOTE_REPLY_EMPTY;
    }
    const QString line0 = QString::fromLatin1(file.readAll());
    qDebug() << "line0: " << line0;
    const QStringList list0 = line0.split(QLatin1Char('='));
    qDebug() << "list0.size" << list0.size();
    if (list0.size() != 2) {
        qDebug("GUI Error: Manager IP address not found to check database.\n");
        logLine(logError, "MainWindow: Manager IP address not found. Fail to pull database.");
        return REMOTE_REPLY_EMPTY;
    }
    QString written = list0.at(1);
    while (written.endsWith(QLatin1Char('\n')) || written.endsWith(QLatin1Char('\r')))
        written.chop(1);
    qDebug() << "mgmtIPAddr: " << written;
    if (written.isEmpty())
        return REMOTE_REPLY_EMPTY;
    // The file comes from network messages: only an address goes any
    // further, and ping and SSH get it in the one form both read alike.
    const QString address = decimalDottedQuad(written);
    if (address.isEmpty()) {
        logLine(logError, "MainWindow: Manager IP address not found. Fail to pull database.");
        return REMOTE_REPLY_EMPTY;
    }
    if (!managerAnswers(address))
        return REMOTE_REPLY_EMPTY;

    std::printf("*********Destination file name = %s***********\n", "/mnt/perm/VostDataA.xml");
    std::fflush(stdout);

    if (SSHInit() != 0)
        return fail(sshInitFailed);
    const QByteArray addressBytes = address.toLatin1();
    const int sock = SSHGetSocket(addressBytes.constData());
    if (sock < 0)
        return fail(socketFailed);
    LIBSSH2_SESSION *session = SSHCreateSession();
    if (!session) {
        ::close(sock);
        return fail(sessionFailed);
    }
    // A failed log-in has already ended the session and closed the socket.
    if (SSHConnect(session, sock, addressBytes.constData(), "root", SSH_PASSWORD_LOGIN) != 0)
        return fail(connectFailed);
    const int result = pullOverSession(files, session, sock);
    SSHDisconnect(session, sock);
    return result;
}

} // namespace vostdb
