/*
 * Builds a path under the GPIO tree for each call and opens, transfers and closes one attribute
 * file there. Nothing is kept between calls, so the line's directory itself is the only record of
 * an export. A line has to be exported before its attributes are read or written, because neither
 * operation creates a missing file.
 */
#include "gpio_sysfs.h"

#include "kfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define GPIO_SYSFS_ROOT "/sys/class/gpio"

/* Resolved once per call, so that every path of one operation lies in the same
 * tree. Returns 1 when the tree is the stand-in. */
static int gpio_root(char *root, size_t size)
{
    const char *found = platform_kernel_file(GPIO_SYSFS_ROOT);

    snprintf(root, size, "%s", found);
    return strcmp(found, GPIO_SYSFS_ROOT) != 0;
}

static int gpio_path(char *path, size_t size, const char *root, int line, const char *attribute)
{
    int n = attribute ? snprintf(path, size, "%s/gpio%d/%s", root, line, attribute)
                      : snprintf(path, size, "%s/gpio%d", root, line);

    /* snprintf returns the length it needed, so a result of size or more means the path was cut
       and would name another file. */
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

/* Sends the text and its line end in a single write, since sysfs takes each write as one whole
   value. Text of up to 62 characters fits beside the line end and terminator. `flags` decides
   whether a missing file is created. */
static int write_text(const char *path, const char *text, int flags)
{
    char line[64];
    int n = snprintf(line, sizeof line, "%s\n", text);
    int fd;
    ssize_t written;

    if (n < 0 || (size_t)n >= sizeof line) {
        errno = EINVAL;
        return -1;
    }
    fd = open(path, O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return -1;
    written = write(fd, line, (size_t)n);
    if (written != n) {
        /* A short write sets no errno, so EIO stands for it; the value is saved because close may
           change errno. */
        int saved = written < 0 ? errno : EIO;
        close(fd);
        errno = saved;
        return -1;
    }
    return close(fd);
}

/* What the kernel does on export, for the plain-file tree. */
static int standin_make_line(const char *root, int line)
{
    char path[256];

    if (gpio_path(path, sizeof path, root, line, NULL) != 0)
        return -1;
    /* An existing directory is accepted and files already in it are kept, so exporting a line
       twice does not reset its direction or value. */
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        return -1;
    if (gpio_path(path, sizeof path, root, line, "direction") != 0 ||
        (access(path, F_OK) != 0 && write_text(path, "in", O_CREAT | O_TRUNC) != 0))
        return -1;
    if (gpio_path(path, sizeof path, root, line, "value") != 0 ||
        (access(path, F_OK) != 0 && write_text(path, "0", O_CREAT | O_TRUNC) != 0))
        return -1;
    return 0;
}

int platform_gpio_is_exported(int line)
{
    char root[256];
    char path[256];
    struct stat st;

    gpio_root(root, sizeof root);
    if (gpio_path(path, sizeof path, root, line, NULL) != 0)
        return 0;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int platform_gpio_export(int line)
{
    char root[256];
    char path[256];
    char number[16];
    int standin = gpio_root(root, sizeof root);

    snprintf(number, sizeof number, "%d", line);
    if (snprintf(path, sizeof path, "%s/export", root) >= (int)sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (write_text(path, number, O_TRUNC) != 0)
        return -1;
    return standin ? standin_make_line(root, line) : 0;
}

int platform_gpio_write(int line, const char *attribute, const char *text)
{
    char root[256];
    char path[256];

    gpio_root(root, sizeof root);
    if (gpio_path(path, sizeof path, root, line, attribute) != 0)
        return -1;
    return write_text(path, text, O_TRUNC);
}

int platform_gpio_read(int line, const char *attribute, char *text, size_t size)
{
    char root[256];
    char path[256];
    ssize_t got;
    int fd;

    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    gpio_root(root, sizeof root);
    if (gpio_path(path, sizeof path, root, line, attribute) != 0)
        return -1;
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    got = read(fd, text, size - 1);
    close(fd);
    if (got < 0)
        return -1;
    text[got] = '\0';
    /* "in\n" reads as 3 characters and becomes "in"; only one line end is removed. */
    if (got > 0 && text[got - 1] == '\n')
        text[got - 1] = '\0';
    return 0;
}
