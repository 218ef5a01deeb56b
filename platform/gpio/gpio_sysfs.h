/* GPIO lines through the kernel's sysfs interface ("/sys/class/gpio").
 *
 * A simulated unit has no GPIO controller. When a plain-file tree exists at
 * "/run/platform/sys/class/gpio" (see platform_kernel_file), it is used in
 * place of sysfs, and exporting a line there makes the line's directory with
 * the files "direction" ("in") and "value" ("0"), as the kernel does. Anything
 * else (the bus simulator, a test) reads and writes the same files. */
#ifndef PLATFORM_GPIO_SYSFS_H
#define PLATFORM_GPIO_SYSFS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the line's directory exists, 0 otherwise. */
int platform_gpio_is_exported(int line);

/* Writes the line's number to "export". 0 or -1 (errno set). */
int platform_gpio_export(int line);

/* Writes `text` and a line end to the line's `attribute` ("direction",
 * "value"), replacing what was there. 0 or -1 (errno set). */
int platform_gpio_write(int line, const char *attribute, const char *text);

/* Reads the line's `attribute` into `text` (at most size - 1 characters,
 * always terminated, line end removed). 0 or -1 (errno set). */
int platform_gpio_read(int line, const char *attribute, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
