// Integer results of remote operations. Every named operation answers one of
// these; the dialogs show the number to the user, so the values never change.
#pragma once

enum RemoteResult : int {
    REMOTE_OK = 0,
    REMOTE_REPLY_EMPTY = 1,         // awaited reply empty or different; local file of a download not created
    REMOTE_SSH_INIT_FAILED = 2,     // SSH library could not be initialised
    REMOTE_NO_SOCKET = 3,           // no TCP connection to port 22
    REMOTE_NO_SESSION = 4,          // no SSH session could be created
    REMOTE_CONNECT_FAILED = 5,      // handshake or login failed
    REMOTE_NOT_TRANSMITTER = 6,
    REMOTE_TRANSFER_FAILED = 9,     // SCP send or get failed
    REMOTE_FILE_MISSING = 14,       // script, local file to send or remote file to fetch missing
    REMOTE_INFO_EMPTY = 19,         // model, version, serial number or MAC came back empty
    REMOTE_NOT_APPLICABLE = 20,     // not for this model; empty compatibility string
    REMOTE_PERMISSION_REFUSED = 27, // unit belongs to another manager, or the check failed
    REMOTE_HANDSHAKE_FAILED = 28,   // internal to SSHConnect; operations report 5
    REMOTE_NOT_TX_OR_RX = 29,
    REMOTE_COMMAND_FAILED = 30,     // remote command could not be run or read
    REMOTE_NO_CHANNEL = 31,
};
