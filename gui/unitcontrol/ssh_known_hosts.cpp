/*
 * Compares the key that a unit presented in the handshake with the stored ones, and records it
 * when the address has no entry yet. The session must therefore have finished its handshake before
 * sshCheckHostKey is called. The file is read into a store in memory, the check runs on that
 * store, and recordHostKey adds to it and writes it all back. A key that could not be recorded is
 * logged, but the result stays 0.
 */
#include "ssh_known_hosts.h"

#include "kestal_syslog.h"
#include "result_codes.h"
#include "ssh_session.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Threads of one process share the file: read, add and rewrite under one lock.
std::mutex knownHostsLock;

// The library numbers key types one way for a session and another way in known-hosts masks, so the
// session's value cannot be put into a mask directly.
int knownHostKeyType(int hostKeyType)
{
    switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

// The file is replaced whole so that a crash never leaves half a file.
void recordHostKey(LIBSSH2_KNOWNHOSTS *hosts, const char *address, const char *key, size_t keyLength,
                   int hostKeyType)
{
    // Says that the address is stored readable, not hashed, and that the key is passed as raw
    // bytes, not as base64 text.
    int typeMask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | knownHostKeyType(hostKeyType);
    if (libssh2_knownhost_addc(hosts, address, nullptr, key, keyLength, nullptr, 0, typeMask, nullptr) != 0) {
        kestal_syslog(3, "SSH2: Unable to add the host key of device IP %s.\n", address);
        return;
    }
    // The process id keeps two processes from writing the same temporary file, and a name in the
    // same folder lets rename replace the old file in one step.
    std::string temporary = std::string(SSH_KNOWN_HOSTS_FILE) + ".tmp" + std::to_string(::getpid());
    if (libssh2_knownhost_writefile(hosts, temporary.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0
        || std::rename(temporary.c_str(), SSH_KNOWN_HOSTS_FILE) != 0) {
        std::remove(temporary.c_str());
        kestal_syslog(3, "SSH2: Unable to write %s.\n", SSH_KNOWN_HOSTS_FILE);
    }
}

} // namespace

int sshCheckHostKey(LIBSSH2_SESSION *session, const char *address)
{
    std::lock_guard<std::mutex> guard(knownHostsLock);
    LIBSSH2_KNOWNHOSTS *hosts = libssh2_knownhost_init(session);
    if (!hosts)
        return REMOTE_SSH_INIT_FAILED;
    // Missing before the first unit is ever reached; that is not an error.
    // A file that cannot be read whole is never rewritten: its other
    // entries would be lost.
    bool wholeFile = libssh2_knownhost_readfile(hosts, SSH_KNOWN_HOSTS_FILE, LIBSSH2_KNOWNHOST_FILE_OPENSSH) >= 0
                     || ::access(SSH_KNOWN_HOSTS_FILE, F_OK) != 0;

    size_t keyLength = 0;
    int hostKeyType = 0;
    const char *key = libssh2_session_hostkey(session, &keyLength, &hostKeyType);
    if (!key) {
        libssh2_knownhost_free(hosts);
        return REMOTE_NO_SOCKET;
    }

    struct libssh2_knownhost *entry = nullptr;
    int check = libssh2_knownhost_checkp(hosts, address, 22, key, keyLength,
                                         LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, &entry);
    bool known = check == LIBSSH2_KNOWNHOST_CHECK_MATCH || check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH;
    kestal_syslog(7, "SSH2: Host check: %d, key: %s\n", check, known && entry ? entry->key : "<none>");

    // Only an address without an entry leads to a write. A changed key leaves the stored one as it
    // is, so the next contact logs the change again.
    if (check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND && wholeFile)
        recordHostKey(hosts, address, key, keyLength, hostKeyType);
    else if (check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND)
        kestal_syslog(3, "SSH2: %s cannot be read; host key of device IP %s not recorded.\n", SSH_KNOWN_HOSTS_FILE,
                      address);
    else if (check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
        kestal_syslog(3, "SSH2: Host key of device IP %s has changed.\n", address);

    // entry points into this store, so the store is freed only after its last use.
    libssh2_knownhost_free(hosts);
    return REMOTE_OK;
}
