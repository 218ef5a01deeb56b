/* mapbench, the sample application: every 10 seconds asks the display
 * session device for its allocation test and prints the board's total and
 * free RAM with what the free RAM lost since the line before. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#define MAPBENCH_LINES 1000000
#define MAPBENCH_PERIOD_S 10

int open_evring(void);
uint64_t get_free_ram(void);
uint64_t get_total_ram(void);

int open_evring(void)
{
    const int fd = open("/dev/evring", O_RDWR);
    if (fd < 0)
        fprintf(stderr, "Failed to open evring driver\n");
    return fd;
}

static int ram_info(struct sysinfo *info)
{
    if (sysinfo(info) != 0) {
        fprintf(stderr, "sysinfo: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

uint64_t get_free_ram(void)
{
    struct sysinfo info;
    if (ram_info(&info) != 0)
        return 0;
    return (uint64_t)info.freeram * info.mem_unit / 1024;
}

uint64_t get_total_ram(void)
{
    struct sysinfo info;
    if (ram_info(&info) != 0)
        return 0;
    return (uint64_t)info.totalram * info.mem_unit / 1024;
}

int main(void)
{
    printf("Sample Application\n");
    fflush(stdout);
    const int fd = open_evring();
    uint64_t previous_free = 0;
    for (int line = 0; line < MAPBENCH_LINES; line++) {
        if (write(fd, "2", 1) < 0) {
            /* no session device, or the test was refused: the line still counts */
        }
        struct sysinfo info;
        if (ram_info(&info) == 0) {
            const uint64_t free_kb = get_free_ram();
            const uint64_t total_kb = get_total_ram();
            printf("Total Ram: %lluk\tFree: %lluk difference=%lluk\n", (unsigned long long)total_kb,
                   (unsigned long long)free_kb, (unsigned long long)(previous_free - free_kb));
            /* Read through a pipe or log as it happens. */
            fflush(stdout);
            previous_free = free_kb;
        }
        sleep(MAPBENCH_PERIOD_S);
    }
    if (fd >= 0)
        close(fd);
    return 1;
}
