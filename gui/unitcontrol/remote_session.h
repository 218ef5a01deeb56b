// The session of one named remote operation: opened as root with the stored
// passwords, ended on every path (by close() or when the object goes), with
// the kind and permission checks that operations make before they change a
// unit.
#pragma once

#include "ssh_command.h"

#include <QString>
#include <libssh2.h>

#include <vector>

// The caller's own role, as the permission check compares it with the unit's
// discovery state.
struct PermissionInputs {
    bool manager = false;   // this unit is a management unit
    QString myMac;          // MAC address of this unit's eth0
    bool managed = false;   // this unit is a receiver under management
    QString managerToken;   // manager token of this unit's own discovery state
};

// Device kind argument of the operations: "TX" admits only a transmitter;
// any other text admits a transmitter or a receiver.
bool kindIsTransmitterOnly(const char *kind);

class RemoteSession {
public:
    explicit RemoteSession(const char *address);
    ~RemoteSession();
    RemoteSession(const RemoteSession &) = delete;
    RemoteSession &operator=(const RemoteSession &) = delete;

    // Texts logged at priority 3 with the unit's address when a stage of
    // open() fails.
    struct FailureTexts {
        const char *init = "SSH2: libssh2 initialization failed for device IP %s.\n";
        const char *socket = "SSH2: Socket Error for device IP %s.\n";
        const char *session = "SSH2: Unable to return session ID for device IP %s.\n";
        const char *connect = "SSH2: SSH Connect error for device IP %s.\n";
    };

    // SSHInit, SSHGetSocket, SSHCreateSession and SSHConnect as "root" with
    // the stored passwords. 0 when logged in; 2, 3, 4 or 5 after logging the
    // stage's text. `stageSteps`, when given, holds the progress step set
    // before each of the four stages.
    int open(const FailureTexts &texts, const int *stageSteps = nullptr);
    int open() { return open(FailureTexts()); }

    // Ends the session (once); later calls do nothing.
    void close();

    // SSHExecCommand / SSHFlushEth0Command into output().
    int exec(const char *command);
    int flush(const char *command);
    int exec(const QByteArray &command) { return exec(command.constData()); }

    // 0 when `command` ran and exited with status 0; 30 otherwise (also when
    // it could not be run).
    int execSucceeded(const QByteArray &command);

    // Replaces the unit's file at `path` whole with `content`: written to a
    // temporary name beside it, then moved into place as moveIntoPlace does,
    // in the same command. 0, or 30 when the command failed.
    int replaceFile(const char *path, const QByteArray &content);

    // Moves the unit's file `temporary` (beside `path`) over `path`: the
    // temporary flushed to the medium first, the folder after. 0, or 30 when
    // the command failed.
    int moveIntoPlace(const char *temporary, const char *path);

    // 0, 30 (the check could not be made), or 6 / 29 when the unit is not of
    // the kind that `kind` admits.
    int checkKind(const char *kind);

    // 0 when this unit may operate the unit; else 27 after logging why (the
    // refusal with `refusedText`).
    int checkPermission(const PermissionInputs &inputs, const char *refusedText);

    const char *address() const { return address_; }
    LIBSSH2_SESSION *session() const { return session_; }
    int sock() const { return sock_; }
    char *output() { return output_.data(); }
    bool outputEmpty() const { return output_[0] == '\0'; }

private:
    const char *address_;
    LIBSSH2_SESSION *session_ = nullptr;
    int sock_ = -1;
    bool open_ = false;
    std::vector<char> output_;
};

// Sets the step and the progress sentence together.
void reportProgress(int step, const QString &text);
