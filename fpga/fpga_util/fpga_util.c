/*
 * Reads and writes FPGA registers and moves blocks of data between a caller's buffer and FPGA
 * memory. The two init functions map the register window and the FIFO port that direct accesses go
 * through, and fpga_deinit drops both; an installed backend takes over the accesses instead. A
 * block transfer waits for empty FIFOs, programs a burst through the registers, then moves 16-byte
 * entries through the FIFO port as the level registers allow. Register accesses take turns through
 * reg_busy. A FIFO that does not get ready in time ends the process rather than returning an
 * error.
 */
#include "fpga_util.h"

#include "physmem.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if FPGA_UTIL_GENERATION == 1
#define FPGA_REG_WINDOW_BASE 0x30000000u /* Fennic */
#elif FPGA_UTIL_GENERATION == 2
#define FPGA_REG_WINDOW_BASE 0x40000000u /* Kestal */
#else
#error "FPGA_UTIL_GENERATION must be 1 or 2"
#endif

#ifndef FPGA_UTIL_STARTUP_CHECK
#define FPGA_UTIL_STARTUP_CHECK 0
#endif

#define LEVEL_POLLS 500 /* polls after the first read of a level */
/* 1024 / 16 = 64 entries, so a read waits for a level of at most 0x40 before it pops a chunk. */
#define READ_CHUNK 1024u
#define ENTRY_BYTES 16u

volatile uint8_t *fpga_mmap_reg;
volatile uint32_t *fpga_mmap_fifo;

static struct physmem_window reg_window = {.fd = -1};
static struct physmem_window fifo_window = {.fd = -1};
static const struct fpga_util_backend *backend;

/* The register lock: usable before fpga_init_reg gives it its attributes. */
static pthread_mutex_t reg_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t reg_event = PTHREAD_COND_INITIALIZER;
/* 1 while a register access is under way. It changes under reg_mutex, apart from the reset at the
   end of fpga_init_reg. */
static int reg_busy;

static void fail(const char *message, int status)
{
    printf("%s\n", message);
    fflush(stdout);
    exit(status);
}

/* Claims the registers for one access. The mutex guards only the flag and is released before the
   access itself, so each call must be paired with signalRegDone or the next claim waits forever. */
static void waitRegReady(void)
{
    if (pthread_mutex_lock(&reg_mutex) != 0)
        fail("waitRegReady lock failed", -1);
    /* The loop tests the flag again after each wake-up, because a condition wait may return
       spuriously or after another thread has claimed the registers. */
    while (reg_busy)
        if (pthread_cond_wait(&reg_event, &reg_mutex) != 0)
            fail("waitRegReady pthread_cond_signal failed", -1);
    reg_busy = 1;
    if (pthread_mutex_unlock(&reg_mutex) != 0)
        fail("waitRegReady unlock failed", -1);
}

static void signalRegDone(void)
{
    if (pthread_mutex_lock(&reg_mutex) != 0)
        fail("waitRegReady lock failed", -1);
    reg_busy = 0;
    /* Waking one waiter is enough, since only one can claim the flag next. */
    if (pthread_cond_signal(&reg_event) != 0)
        fail("waitRegReady pthread_cond_signal failed", -1);
    if (pthread_mutex_unlock(&reg_mutex) != 0)
        fail("waitRegReady unlock failed", -1);
}

void fpga_util_set_backend(const struct fpga_util_backend *b)
{
    backend = b;
}

/* The claim covers this single access, not a sequence such as the four writes in start_burst. The
   address is a byte offset into the register window, and a width other than 32 or 16 means 8. */
static uint32_t reg_load(uint32_t address, int width)
{
    waitRegReady();
    uint32_t v;
    if (backend)
        v = backend->reg_read(address, width);
    else if (width == 32)
        v = *(volatile uint32_t *)(fpga_mmap_reg + address);
    else if (width == 16)
        v = *(volatile uint16_t *)(fpga_mmap_reg + address);
    else
        v = *(volatile uint8_t *)(fpga_mmap_reg + address);
    signalRegDone();
    return v;
}

/* Narrow stores drop the upper bits of the value: 0x1234 at width 8 stores 0x34. */
static void reg_store(uint32_t address, uint32_t value, int width)
{
    waitRegReady();
    if (backend)
        backend->reg_write(address, value, width);
    else if (width == 32)
        *(volatile uint32_t *)(fpga_mmap_reg + address) = value;
    else if (width == 16)
        *(volatile uint16_t *)(fpga_mmap_reg + address) = (uint16_t)value;
    else
        *(volatile uint8_t *)(fpga_mmap_reg + address) = (uint8_t)value;
    signalRegDone();
}

uint32_t R32reg(uint32_t address) { return reg_load(address, 32); }
uint16_t R16reg(uint32_t address) { return (uint16_t)reg_load(address, 16); }
uint8_t R8reg(uint32_t address) { return (uint8_t)reg_load(address, 8); }
void W32reg(uint32_t address, uint32_t value) { reg_store(address, value, 32); }
void W16reg(uint32_t address, uint32_t value) { reg_store(address, value, 16); }
void W8reg(uint32_t address, uint32_t value) { reg_store(address, value, 8); }

/* FIFO words bypass the reg_busy claim; the caller must have started a burst and checked the level
   first. */
static void fifo_push(uint32_t word)
{
    if (backend)
        backend->fifo_write(word);
    else
        *fpga_mmap_fifo = word;
}

static uint32_t fifo_pop(void)
{
    return backend ? backend->fifo_read() : *fpga_mmap_fifo;
}

/* Reads the level once and then up to 500 times more, about a microsecond or longer apart. It
   returns only when the level is 0x40, so callers need not test the result. */
int wait_alevel_empty(void)
{
    int trials = 0;
    uint16_t level = R16reg(HOST_INTERFACE_ADDRESS_LEVEL_ADDR);
    while (level != HOST_INTERFACE_FIFO_EMPTY && ++trials <= LEVEL_POLLS) {
        usleep(1);
        level = R16reg(HOST_INTERFACE_ADDRESS_LEVEL_ADDR);
    }
    if (level != HOST_INTERFACE_FIFO_EMPTY) {
        printf("(ALEVEL)fifo not empty before start of operation, expected 0x40 and got 0x%x\n", level);
        fflush(stdout);
        exit(1);
    }
    return level;
}

int wait_wlevel_empty(void)
{
    int trials = 0;
    uint16_t level = R16reg(HOST_INTERFACE_WRITE_LEVEL_ADDR);
    while (level != HOST_INTERFACE_FIFO_EMPTY && ++trials <= LEVEL_POLLS) {
        usleep(1);
        level = R16reg(HOST_INTERFACE_WRITE_LEVEL_ADDR);
    }
    if (level != HOST_INTERFACE_FIFO_EMPTY) {
        /* On failure trials is 501: the increment that ends the loop is counted too, which equals
           the number of reads made. */
        printf("(WLEVEL)fifo not empty before start of operation, expected 0x40 and got 0x%x after %d trials\n",
               level, trials);
        fflush(stdout);
        exit(1);
    }
    return level;
}

/* The command is written last, once address, length and mode are in place, because that write
   starts the burst. */
static void start_burst(uint32_t address, uint32_t length, uint32_t command)
{
    W32reg(HOST_INTERFACE_BASE_ADDR, address);
    W32reg(HOST_INTERFACE_BYTE_COUNT_ADDR, length);
    W32reg(HOST_INTERFACE_MODE_ADDR, 0);
    W32reg(HOST_INTERFACE_CONTROL_ADDR, command);
}

/* Transfers move whole 16-byte entries while the caller's buffer holds
 * count bytes: an entry that would run past the buffer's end goes through a
 * bounce entry, so the buffer is never read or written beyond count. */
static void push_entry(const uint8_t *src, uint64_t at, uint64_t count)
{
    /* Starting from zeros pads a partial entry: with count 40 and at 32, 8 bytes are copied and
       the other 8 go out as 0. */
    uint8_t entry[ENTRY_BYTES] = {0};
    const uint64_t have = at < count ? count - at : 0;
    memcpy(entry, src + (have ? at : 0), have < ENTRY_BYTES ? have : ENTRY_BYTES);
    for (unsigned i = 0; i < ENTRY_BYTES; i += 4) {
        uint32_t word;
        /* memcpy builds the word in host byte order without needing an aligned buffer. */
        memcpy(&word, entry + i, 4);
        fifo_push(word);
    }
}

static void pop_entry(uint8_t *dest, uint64_t at, uint64_t count)
{
    uint8_t entry[ENTRY_BYTES];
    /* All four words are popped even when the caller has room for fewer bytes; otherwise the rest
       would be taken for the start of the next entry. */
    for (unsigned i = 0; i < ENTRY_BYTES; i += 4) {
        const uint32_t word = fifo_pop();
        memcpy(entry + i, &word, 4);
    }
    const uint64_t room = at < count ? count - at : 0;
    if (room)
        memcpy(dest + at, entry, room < ENTRY_BYTES ? room : ENTRY_BYTES);
}

/* Sends count bytes, padded to whole entries, in bursts of at most 0x8000 bytes. With count 0 it
   only performs the two waits. */
void fpga_memory_write(uint32_t dest, const void *src, uint32_t count)
{
    const uint8_t *bytes = src;
    uint64_t at = 0; /* bytes of the caller's buffer done */
    wait_alevel_empty();
    wait_wlevel_empty();
    /* Rounds up to a multiple of 16 in 64 bits, so a count near 0xFFFFFFFF does not wrap to a tiny
       total. For example, 0x8001 becomes 0x8010. */
    uint64_t left = ((uint64_t)count + ENTRY_BYTES - 1) & ~(uint64_t)(ENTRY_BYTES - 1);
    while (left) {
        const uint32_t burst = left < HOST_INTERFACE_MAX_BURST ? (uint32_t)left : HOST_INTERFACE_MAX_BURST;
        start_burst(dest, burst, HOST_INTERFACE_CMD_WRITE);
        uint32_t burst_left = burst;
        while (burst_left) {
            uint16_t level = R16reg(HOST_INTERFACE_WRITE_LEVEL_ADDR);
            /* Here the level counts free entries, so 0 means full. The first read and 500 retries
               must all give 0 before the transfer fails. */
            for (int retries = 0; level == 0; level = R16reg(HOST_INTERFACE_WRITE_LEVEL_ADDR)) {
                if (++retries > LEVEL_POLLS)
                    fail("memory_write timeout", 1);
                usleep(1);
            }
            /* An empty FIFO reports 0x40, which allows 64 * 16 = 1024 bytes before the level has
               to be read again. */
            uint32_t push = (uint32_t)level * ENTRY_BYTES;
            if (push > burst_left)
                push = burst_left;
            for (uint32_t i = 0; i < push; i += ENTRY_BYTES)
                push_entry(bytes, at + i, count);
            at += push;
            dest += push;
            burst_left -= push;
            left -= push;
        }
        /* The burst must have drained before the next one is programmed, and before the function
           returns. */
        wait_alevel_empty();
        wait_wlevel_empty();
    }
}

/* Mirrors fpga_memory_write, but waits until a whole chunk is available before popping it. Bytes
   past count are popped and dropped. */
void fpga_memory_read(void *dest, uint32_t src, uint32_t count)
{
    uint8_t *bytes = dest;
    uint64_t at = 0;
    wait_alevel_empty();
    wait_wlevel_empty();
    uint64_t left = ((uint64_t)count + ENTRY_BYTES - 1) & ~(uint64_t)(ENTRY_BYTES - 1);
    while (left) {
        const uint32_t burst = left < HOST_INTERFACE_MAX_BURST ? (uint32_t)left : HOST_INTERFACE_MAX_BURST;
        start_burst(src, burst, HOST_INTERFACE_CMD_READ);
        uint32_t burst_left = burst;
        while (burst_left) {
            const uint32_t chunk = burst_left < READ_CHUNK ? burst_left : READ_CHUNK;
            /* Counts the level reads, the first included, so the timeout comes after 501 reads.
               Unlike the write side, this loop does not sleep. */
            int reads = 1;
            while (R16reg(HOST_INTERFACE_READ_LEVEL_ADDR) < chunk / ENTRY_BYTES)
                if (++reads > LEVEL_POLLS + 1)
                    fail("memory_read timeout", 1);
            for (uint32_t i = 0; i < chunk; i += ENTRY_BYTES)
                pop_entry(bytes, at + i, count);
            at += chunk;
            src += chunk;
            burst_left -= chunk;
            left -= chunk;
        }
        wait_alevel_empty();
        wait_wlevel_empty();
    }
}

/* Issues a separate 16-byte write per entry, each with its own FIFO waits. The length is rounded
   up, so up to 15 bytes past dest + len are filled as well: len 40 fills 48. */
void fpga_memset(uint32_t dest, uint8_t val, uint32_t len)
{
    uint8_t buffer[ENTRY_BYTES];
    memset(buffer, val, sizeof buffer);
    const uint64_t total = ((uint64_t)len + ENTRY_BYTES - 1) & ~(uint64_t)(ENTRY_BYTES - 1);
    for (uint64_t done = 0; done < total; done += ENTRY_BYTES, dest += ENTRY_BYTES)
        fpga_memory_write(dest, buffer, ENTRY_BYTES);
}

/* Tests the read, address and write levels in that order and reports the first that is wrong. The
   read FIFO is empty at 0, the other two at 0x40. */
static void startup_level_check(void)
{
    uint16_t level = R16reg(HOST_INTERFACE_READ_LEVEL_ADDR);
    const char *message = NULL;
    if (level != 0)
        message = "FATAL ERROR fpga_init_reg: HOST_INTERFACE_READ_LEVEL_ADDR still reads:0x%x ADDR_HOST_HIFDBGST:%x\n";
    else if ((level = R16reg(HOST_INTERFACE_ADDRESS_LEVEL_ADDR)) != HOST_INTERFACE_FIFO_EMPTY)
        message = "FATAL ERROR:fpga_init_reg: HOST_INTERFACE_ADDRESS_LEVEL_ADDR reads:0x%x ADDR_HOST_HIFDBGST:%x\n";
    else if ((level = R16reg(HOST_INTERFACE_WRITE_LEVEL_ADDR)) != HOST_INTERFACE_FIFO_EMPTY)
        message = "FATAL ERROR:fpga_init_reg: HOST_INTERFACE_WRITE_LEVEL_ADDR reads:0x%x ADDR_HOST_HIFDBGST:%x\n";
    if (!message)
        return;
    /* The debug status has to be read before fpga_deinit unmaps the registers. */
    const uint8_t status = R8reg(ADDR_HOST_HIFDBGST);
    printf(message, level, status);
    fflush(stdout);
    fpga_deinit();
    exit(-1);
}

/* The pthread functions return their error number instead of setting errno, hence the parameter. */
static void attribute_failed(const char *step, int error)
{
    fprintf(stderr, "%s: %s\n", step, strerror(error));
    exit(1);
}

/* Returns 0 at once when the window is already mapped. A failed mapping leaves fpga_mmap_reg null,
   so the call can be repeated. */
int fpga_init_reg(void)
{
    if (fpga_mmap_reg)
        return 0;
    const int r = physmem_map(&reg_window, FPGA_REG_WINDOW_BASE, FPGA_REG_WINDOW_SIZE);
    if (r == PHYSMEM_OPEN_FAILED) {
        fprintf(stderr, "Failed to open /dev/mem (%s)\n", strerror(errno));
        return -1;
    }
    if (r != PHYSMEM_OK) {
        fprintf(stderr, "Failed to map FPGA space 0x%08x:0x%08x (%s)\n", FPGA_REG_WINDOW_BASE,
                FPGA_REG_WINDOW_SIZE, strerror(errno));
        return -1;
    }
    /* Must be set before the start-up check, whose register reads go through this pointer. */
    fpga_mmap_reg = (volatile uint8_t *)reg_window.addr;
    if (FPGA_UTIL_STARTUP_CHECK)
        startup_level_check();

    pthread_mutexattr_t mutex_attr;
    pthread_condattr_t cond_attr;
    int e;
    if ((e = pthread_mutexattr_init(&mutex_attr)) != 0)
        attribute_failed("mutexattr_init", e);
    if ((e = pthread_mutexattr_setpshared(&mutex_attr, PTHREAD_PROCESS_SHARED)) != 0)
        attribute_failed("mutexattr_setpshared", e);
    if ((e = pthread_condattr_init(&cond_attr)) != 0)
        attribute_failed("condattr_init", e);
    if ((e = pthread_condattr_setpshared(&cond_attr, PTHREAD_PROCESS_SHARED)) != 0)
        attribute_failed("condattr_setpshared", e);
    pthread_mutex_init(&reg_mutex, &mutex_attr);
    pthread_cond_init(&reg_event, &cond_attr);
    pthread_mutexattr_destroy(&mutex_attr);
    pthread_condattr_destroy(&cond_attr);
    reg_busy = 0;
    return 0;
}

int fpga_init_fifo(void)
{
    if (fpga_mmap_fifo)
        return 0;
    const int r = physmem_map(&fifo_window, FPGA_FIFO_PORT_BASE, FPGA_FIFO_PORT_SIZE);
    if (r == PHYSMEM_OPEN_FAILED) {
        fprintf(stderr, "Failed to open /dev/mem (%s)\n", strerror(errno));
        return -1;
    }
    if (r != PHYSMEM_OK) {
        fprintf(stderr, "Failed to map FPGA space 0x%08x:0x%08x (%s)\n", FPGA_FIFO_PORT_BASE, FPGA_FIFO_PORT_SIZE,
                strerror(errno));
        return -1;
    }
    fpga_mmap_fifo = (volatile uint32_t *)fifo_window.addr;
    return 0;
}

/* Handles either mapping being absent, so it may follow a partial init or be called twice. The
   pointers are cleared because the init functions take a non-null one as already mapped. An
   installed backend stays in place. */
void fpga_deinit(void)
{
    if (fpga_mmap_fifo) {
        physmem_unmap(&fifo_window);
        fpga_mmap_fifo = NULL;
    }
    if (fpga_mmap_reg) {
        physmem_unmap(&reg_window);
        fpga_mmap_reg = NULL;
    }
}
