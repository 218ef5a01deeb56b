// The receiving socket of either side: a datagram socket bound to the
// discovery port on every local address, whose receives wait at most a
// given time, so a receive loop sees its stop request in time.
#pragma once

enum discovery_socket_result {
    DISCOVERY_SOCKET_OPENED = 0,
    DISCOVERY_SOCKET_NO_SOCKET,
    DISCOVERY_SOCKET_NO_REUSE,
    DISCOVERY_SOCKET_NO_BIND,
    DISCOVERY_SOCKET_NO_GROUP,
    DISCOVERY_SOCKET_NO_TIMEOUT,
};

struct discovery_socket_options {
    bool reuseAddress;        // SO_REUSEADDR before the bind
    // A multicast group (dotted) to join; null: none. It is joined with
    // INADDR_ANY, which lets the kernel pick one interface, the one its
    // routes give for the group, not every interface of the unit.
    const char *group;
    int receiveTimeoutSeconds;
};

// Opens the socket into `*sock`; on a failed step the socket is closed,
// `*sock` is untouched and the step is printed (perror) and answered.
discovery_socket_result discovery_socket_open(const discovery_socket_options &options, int *sock);

// Closes `*sock` when it is open and marks it closed (-1).
void discovery_socket_close(int *sock);
