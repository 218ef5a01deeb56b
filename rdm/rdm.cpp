/*
 * Attaches the process to the shared display area and detaches it again. Registration derives a
 * System V key from a file, opens or creates the segment, maps it at a fixed address and hands its
 * driver_globals part to the control code. Unregistration lets go of these in reverse order, and a
 * process-wide flag admits one registration at a time.
 */
#include "rdm.h"

#include "control.h"
#include "rdm_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

// Registration is per process and, like driver_globals, used from one thread.
static bool rdm_registered;

rdm_handle *rdm_register(void)
{
    if (rdm_registered) {
        rdm_log(3, "Already registered");
        perror("Already registered\n");
        return nullptr;
    }
    rdm_handle *handle = static_cast<rdm_handle *>(malloc(sizeof(rdm_handle)));
    if (!handle)
        return nullptr;

    const key_t key = ftok(RDM_KEY_FILE, RDM_KEY_ID);
    if (key == -1) {
        rdm_log(3, "ftok returns %d\n", key);
        perror("shmget");
        exit(1);
    }
    // An existing segment is reused, but the call fails if that segment is smaller than this
    // layout. A new one is zero-filled, so rdm_check_shared ends the process until both signatures
    // have been written.
    handle->sid = shmget(key, sizeof(rdm_shared_area), IPC_CREAT | 0666);
    if (handle->sid == -1) {
        perror("shmget");
        rdm_log(3, "Failed to get shm key %d\n", key);
        exit(1);
    }
    // With no flags shmat neither rounds the address nor replaces a mapping already there, so it
    // fails when the range is taken.
    void *area = shmat(handle->sid, reinterpret_cast<void *>(RDM_AREA_ADDRESS), 0);
    if (area == reinterpret_cast<void *>(-1)) {
        perror("shmat");
        rdm_log(3, "Failed to shmat with sid=%d a=%x\n", handle->sid, RDM_AREA_ADDRESS);
        exit(1);
    }
    handle->s = static_cast<rdm_shared_area *>(area);
    rdm_registered = true;
    ct_driver_global_register(&handle->s->driver_globals);
    return handle;
}

int rdm_unregister(rdm_handle *handle)
{
    if (!rdm_registered) {
        rdm_log(3, "Can't unregister - not registered");
        return 0;
    }
    rdm_registered = false;
    // The globals lie inside the segment, so they are released while it is still mapped.
    ct_driver_global_release();
    shmdt(handle->s);
    free(handle);
    return 0;
}

int rdm_check_shared(rdm_handle *handle)
{
    const rdm_private_data &pd = handle->s->pd;
    if (pd.signature1 == RDM_SIGNATURE1 && pd.signature2 == RDM_SIGNATURE2)
        return 0;
    rdm_log(3, "Shared Memeory failed to initialise correctly in %s", "rdm_check_shared");
    exit(1);
}

int rdm_get_version(void)
{
    return 1;
}
