// rdm_daemon: the first-generation display session daemon (no arguments;
// runs until killed).
#include "rdm_daemon.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

int main()
{
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_attr_init(&attr) != 0) {
        perror("error in pthread_attr_init");
        return 1;
    }
    if (pthread_attr_getstacksize(&attr, &stack) != 0) {
        perror("error in pthread_attr_getstackstate()");
        return 2;
    }
    printf("The stack size is %d.\n", static_cast<int>(stack));
    // On a pipe or file stdout is buffered in blocks, and the loop below does not end, so the line
    // would otherwise stay unseen.
    fflush(stdout);
    if (pthread_attr_destroy(&attr) != 0) {
        perror("error in pthread_attr_destroy");
        return 2;
    }

    rdm_daemon_state state = {};
    state.handle = rdm_register();
    if (!state.handle)
        return 1;
    // Done before the ring is read, so the first message already finds usable locks.
    rdm_reset_shared(state.handle->s, true);
    // rdm_main returns at the ring's end and the next pass opens it again; the state carries over,
    // so the heartbeat count goes on.
    for (;;)
        rdm_main(&state);
}
