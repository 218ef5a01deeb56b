/* A channel's outstanding transfers: cancellation and the wait until the
 * event thread has completed every one of them. */
#include "urbchan.h"

#include <unistd.h>

/* Cancels the channel's outstanding transfers (those of `pipe_handle` only
 * when it is non-zero). The completions arrive on the libusb event thread,
 * which takes each transfer off the list. */
void urbchan_cancelAllRequests(struct urbchan_channel *channel, uint32_t pipe_handle, int answer)
{
    (void)answer;
    if (!channel)
        return;
    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    for (struct urbchan_transfer *t = channel->outstanding_head; t; t = t->next)
        if (t->transfer && (pipe_handle == 0 || t->pipe_handle == pipe_handle))
            libusb_cancel_transfer(t->transfer);
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
}

int urbchan_wait_no_outstanding(struct urbchan_channel *channel, int timeout_ms)
{
    int64_t deadline = urbchan_now_ms() + timeout_ms;

    for (;;) {
        int empty;
        LOCK_OUTSTANDING_TRANSFER_LIST(channel);
        empty = channel->outstanding_head == NULL;
        UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
        if (empty)
            return 1;
        if (urbchan_now_ms() >= deadline)
            return 0;
        usleep(10000);
    }
}

void urbchan_dump_outstanding(struct urbchan_channel *channel)
{
    LOCK_OUTSTANDING_TRANSFER_LIST(channel);
    for (struct urbchan_transfer *t = channel->outstanding_head; t; t = t->next)
        printf("    requestId:%u pipe:0x%x transfer:%p\n", t->request_id, t->pipe_handle, (void *)t->transfer);
    UNLOCK_OUTSTANDING_TRANSFER_LIST(channel);
}
