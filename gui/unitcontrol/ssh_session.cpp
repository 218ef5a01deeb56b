/*
 * Opens, logs in and ends SSH sessions to units over TCP, bounding the network waits by deadlines.
 * A caller obtains a connected socket and a session separately, and SSHConnect then takes the pair
 * through handshake, host key check and login. From that call on the two share one fate: a failure
 * at any stage ends both through SSHDisconnect, so the caller must not use or release them again.
 * Socket and session are both non-blocking, so library calls that may have to wait run inside
 * sshRepeatUntil.
 */
#include "ssh_session.h"

#include "address_text.h"
#include "kestal_syslog.h"
#include "result_codes.h"
#include "ssh_known_hosts.h"
#include "ssh_wait.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const password_1 = "marlo7warden_58";
const char *const password_2 = "brisk#8";
const char *const publicKeyFile = "/home/user/.ssh/id_rsa.pub";
const char *const privateKeyFile = "/home/user/.ssh/id_rsa";

// A unit that does not answer the TCP connect is given up on quickly: the
// dialogs wait on this call.
constexpr std::chrono::seconds TCP_CONNECT_LIMIT{5};
// The goodbye message is a courtesy; a unit that stopped reading gets no more.
constexpr std::chrono::seconds GOODBYE_LIMIT{5};

// Starts the connect, polls until the socket is writable and then reads the outcome from SO_ERROR.
// `sock` must be non-blocking, or the first call could wait past the deadline. On failure the
// socket stays open, for the caller to close.
bool connectBefore(int sock, const sockaddr_in &unit, SshClock::time_point deadline)
{
    if (::connect(sock, reinterpret_cast<const sockaddr *>(&unit), sizeof unit) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    struct pollfd pfd {};
    pfd.fd = sock;
    pfd.events = POLLOUT;
    for (;;) {
        // Worked out anew on each pass, so a signal does not restart the wait: with 5000 ms to go
        // and a signal after 1200 ms, the next poll gets at most 3800. The cast truncates, so less
        // than a whole millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SshClock::now());
        if (left.count() <= 0)
            return false;
        int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        break;
    }
    // A refused connection also ends the poll, so readiness alone proves nothing; only a pending
    // error of 0 means the unit accepted.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int passwordLogin(LIBSSH2_SESSION *session, int sock, const char *user, const char *password,
                  SshClock::time_point deadline)
{
    return sshRepeatUntil(session, sock, deadline, [&] {
        return libssh2_userauth_password_ex(session, user, static_cast<unsigned>(std::strlen(user)), password,
                                            static_cast<unsigned>(std::strlen(password)), nullptr);
    });
}

bool login(LIBSSH2_SESSION *session, int sock, const char *user, const char *password)
{
    // One deadline covers the whole login: if the first password takes 45 of the 60 seconds to be
    // refused, the second has 15 left. The password branch never goes on to the key files.
    auto deadline = sshDeadline();
    if (password[0] != '\0') {
        if (passwordLogin(session, sock, user, password_1, deadline) == 0)
            return true;
        kestal_syslog(3, "SSH2: Authentication by password_1 failed.\n");
        if (passwordLogin(session, sock, user, password_2, deadline) == 0)
            return true;
        kestal_syslog(3, "SSH2: Authentication by password_2 failed.\n");
        return false;
    }
    int rc = sshRepeatUntil(session, sock, deadline, [&] {
        return libssh2_userauth_publickey_fromfile_ex(session, user, static_cast<unsigned>(std::strlen(user)),
                                                      publicKeyFile, privateKeyFile, password);
    });
    if (rc == 0)
        return true;
    kestal_syslog(3, "SSH2: Authentication by public key failed.\n");
    return false;
}

} // namespace

int SSHInit()
{
    // Sessions of several threads share the library: it is set up once and
    // never shut down while the process runs.
    static std::once_flag once;
    // Static so that later callers, for whom call_once skips the lambda, still get the first
    // call's result; a failed set-up is reported again, not retried. Concurrent callers are held
    // until the lambda has finished, so none reads the value early.
    static int result = 0;
    kestal_syslog(7, "SSH2: Function SSHInit.");
    std::call_once(once, [] { result = libssh2_init(0); });
    return result;
}

int SSHGetSocket(const char *address)
{
    return SSHGetSocketBefore(address, SshClock::now() + TCP_CONNECT_LIMIT);
}

int SSHGetSocketBefore(const char *address, SshClock::time_point deadline)
{
    kestal_syslog(7, "SSH2: Function SSHGetSocket.");
    sockaddr_in unit {};
    unit.sin_family = AF_INET;
    unit.sin_port = htons(22);
    // Addresses come from the database and from units: read as decimal, as
    // the dialogs' checks read them.
    std::uint32_t word = 0;
    if (!address || !parseIpAddress(QString::fromLatin1(address), word, AddressForm::Stored)) {
        kestal_syslog(3, "SSH2: failed to connect!\n");
        return -1;
    }
    unit.sin_addr.s_addr = htonl(word);
    // connectBefore depends on SOCK_NONBLOCK, and the socket stays in that mode for the session.
    // SOCK_CLOEXEC keeps it out of programs this process executes.
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        kestal_syslog(3, "SSH2: failed to connect!\n");
        return -1;
    }
    kestal_syslog(7, "SSH2: socket obtained = %d", sock);
    // The caller's deadline can only shorten the connect: one 2 seconds away gives 2 seconds, one
    // 30 seconds away still gives 5.
    if (!connectBefore(sock, unit, std::min(deadline, SshClock::now() + TCP_CONNECT_LIMIT))) {
        kestal_syslog(3, "SSH2: failed to connect!\n");
        ::close(sock);
        return -1;
    }
    return sock;
}

LIBSSH2_SESSION *SSHCreateSession()
{
    kestal_syslog(7, "SSH2: Function SSHCreateSession.");
    return libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
}

int SSHConnect(LIBSSH2_SESSION *session, int sock, const char *address, const char *user, const char *password)
{
    kestal_syslog(7, "SSH2: Function SSHConnect.");
    // Bad arguments end the session and close the socket too, so callers handle every failure
    // alike. SSHDisconnect copes with a null session and a negative socket.
    if (!session || !address || !user || !password) {
        kestal_syslog(3, "SSH2: Failure establishing SSH session with device IP %s: error %d\n",
                      address ? address : "", LIBSSH2_ERROR_BAD_USE);
        SSHDisconnect(session, sock);
        return REMOTE_HANDSHAKE_FAILED;
    }
    // Must come before the handshake: sshRepeatUntil can apply its deadline only if the library
    // returns LIBSSH2_ERROR_EAGAIN instead of waiting by itself.
    libssh2_session_set_blocking(session, 0);

    int rc = sshRepeatUntil(session, sock, sshDeadline(), [&] { return libssh2_session_handshake(session, sock); });
    if (rc != 0) {
        kestal_syslog(3, "SSH2: Failure establishing SSH session with device IP %s: error %d\n", address, rc);
        SSHDisconnect(session, sock);
        return REMOTE_HANDSHAKE_FAILED;
    }

    // Stands between handshake and login because the key is known only after the first, and no
    // login may be attempted with a unit whose key was not accepted. The check's own result is
    // passed on, so callers can tell its failures from a failed login.
    rc = sshCheckHostKey(session, address);
    if (rc != REMOTE_OK) {
        SSHDisconnect(session, sock);
        return rc;
    }

    if (!login(session, sock, user, password)) {
        SSHDisconnect(session, sock);
        return REMOTE_CONNECT_FAILED;
    }
    return REMOTE_OK;
}

// Releases in a fixed order: goodbye, shutdown, free, close. The socket is closed last because
// freeing the session may still use it. Goodbye and free have 5 seconds each, and their results
// are ignored, so a silent unit delays the caller but does not make the call fail.
int SSHDisconnect(LIBSSH2_SESSION *session, int sock)
{
    kestal_syslog(7, "SSH2: Function SSHDisconnect.");
    if (session) {
        sshRepeatUntil(session, sock, SshClock::now() + GOODBYE_LIMIT, [&] {
            return libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION,
                                                 "Normal Shutdown, Thank you for playing", "");
        });
        // A unit that stopped answering may still hold channels open. Ending
        // the stream first makes the library free them at once instead of
        // waiting for replies that will never come.
        if (sock >= 0)
            ::shutdown(sock, SHUT_RDWR);
        sshRepeatUntil(session, sock, SshClock::now() + GOODBYE_LIMIT, [&] { return libssh2_session_free(session); });
    }
    if (sock >= 0)
        ::close(sock);
    kestal_syslog(7, "SSH2: Disconnected From Device\n");
    return 0;
}

// A living SshOverallBound on the calling thread can shorten the wait; once that bound has passed,
// the result is 0 without a poll.
int SSHWaitSocket(int sock, LIBSSH2_SESSION *session)
{
    return sshWaitSocketUntil(sock, session, sshDeadline());
}
