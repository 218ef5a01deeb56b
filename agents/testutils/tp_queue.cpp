/*
 * A fixed ring of text slots that passes messages between threads, with each access under one
 * mutex. Text is copied in by enqueue() and out by dequeue(), so neither side holds a pointer into
 * a slot.
 */
#include "testutils.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

struct MessageQueue {
    std::mutex lock;
    char slots[TP_QUEUE_SLOTS][TP_SLOT_SIZE];
    // The message last taken, copied out under the lock: the server may
    // refill its slot while the worker still reads it.
    char taken[TP_SLOT_SIZE];
    // Head and tail are equal both when the ring is empty and when it is full; `count` tells the
    // two apart.
    int head = 0;
    int tail = 0;
    int count = 0;
};

MessageQueue *new_queue()
{
    return new (std::nothrow) MessageQueue();
}

int queue_full(MessageQueue *queue)
{
    std::lock_guard<std::mutex> guard(queue->lock);
    return queue->count == TP_QUEUE_SLOTS;
}

int queue_empty(MessageQueue *queue)
{
    std::lock_guard<std::mutex> guard(queue->lock);
    return queue->count == 0;
}

// A full queue drops the new message and keeps the old ones.
void enqueue(MessageQueue *queue, const char *text)
{
    std::lock_guard<std::mutex> guard(queue->lock);
    if (queue->count == TP_QUEUE_SLOTS) {
        std::printf("Queue is full.\n");
        std::fflush(stdout);
        return;
    }
    char *slot = queue->slots[queue->tail];
    size_t length = strnlen(text, TP_MAX_MESSAGE);
    std::memcpy(slot, text, length);
    slot[length] = '\0';
    queue->tail = (queue->tail + 1) % TP_QUEUE_SLOTS;
    ++queue->count;
}

// The result is overwritten by the next call, so only one thread may take messages.
const char *dequeue(MessageQueue *queue)
{
    std::lock_guard<std::mutex> guard(queue->lock);
    if (queue->count == 0)
        return nullptr;
    std::memcpy(queue->taken, queue->slots[queue->head], TP_SLOT_SIZE);
    queue->head = (queue->head + 1) % TP_QUEUE_SLOTS;
    --queue->count;
    return queue->taken;
}

void destroy_queue(MessageQueue *queue)
{
    delete queue;
}
