/* Start-up of the RDP server: options, the listener on port 3389 and its
 * thread. */
#ifndef TV_SERVER_H
#define TV_SERVER_H

#include <freerdp/listener.h>

#define TV_RDP_PORT 3389

int tv_server_main(int argc, char **argv);
BOOL peer_accepted(freerdp_listener *listener, freerdp_peer *peer);
void *tv_server_main_loop(void *listener);
/* The test message server's context while the server runs in simulator
 * mode, else none. */
struct tv_message_server_context *tv_server_message_server(void);

#endif
