/*
 * Hands out session records from a fixed pool that a process maps on its first allocation and then
 * keeps. The whole pool must lie within 32 bits, so that a record's address survives the trip
 * through a word of the area's table. Freeing clears a used mark, and the entry is zeroed when it
 * is next handed out. The pool pointer and the marks have no lock of their own;
 * rdm_session_request() and rdm_session_done() make their calls under session_mutex.
 */
#include "rdm_session_records.h"

#include <string.h>
#include <sys/mman.h>

// One mapping per process for all its records, just above the area when that
// range is free; the kernel may place it elsewhere, and a place beyond 32 bits
// is refused.
static const uintptr_t kPoolHint = RDM_AREA_ADDRESS + 0x00100000u;

static rdm_session *rdm_record_pool;
static bool rdm_record_used[RDM_MAX_SESSIONS];

static bool rdm_record_pool_map(void)
{
    if (rdm_record_pool)
        return true;
    const size_t size = sizeof(rdm_session) * RDM_MAX_SESSIONS;
    void *pool = mmap(reinterpret_cast<void *>(kPoolHint), size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pool == MAP_FAILED)
        return false;
    // The end of the pool is tested, not its start, so the last record fits in 32 bits too.
    if (reinterpret_cast<uintptr_t>(pool) + size > UINT32_MAX) {
        munmap(pool, size);
        return false;
    }
    rdm_record_pool = static_cast<rdm_session *>(pool);
    return true;
}

rdm_session *rdm_session_record_alloc(void)
{
    if (!rdm_record_pool_map())
        return nullptr;
    for (int i = 0; i < RDM_MAX_SESSIONS; i++) {
        if (!rdm_record_used[i]) {
            rdm_record_used[i] = true;
            memset(&rdm_record_pool[i], 0, sizeof rdm_record_pool[i]);
            return &rdm_record_pool[i];
        }
    }
    return nullptr;
}

void rdm_session_record_free(rdm_session *record)
{
    if (!record || !rdm_record_pool || record < rdm_record_pool
        || record >= rdm_record_pool + RDM_MAX_SESSIONS)
        return;
    // Pointer subtraction gives the index: the record at pool + 5 clears mark 5.
    rdm_record_used[record - rdm_record_pool] = false;
}

uint32_t rdm_session_record_word(const rdm_session *record)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record));
}

rdm_session *rdm_session_record_at(uint32_t word)
{
    return reinterpret_cast<rdm_session *>(static_cast<uintptr_t>(word));
}
