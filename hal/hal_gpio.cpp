// GPIO lines through their sysfs files, written directly rather than by a
// shell: the export, direction and value effects are the same, and every
// write's result is known.
#include "hal.h"

#include "gpio_sysfs.h"

#include <cstdio>

int create_gpio(int n)
{
    if (platform_gpio_is_exported(n))
        return 0;
    if (platform_gpio_export(n) != 0)
        return -1;
    return platform_gpio_write(n, "direction", "out");
}

int set_gpio(int n, int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return platform_gpio_write(n, "value", text);
}

int set_gpio_0(int n)
{
    return create_gpio(n) != 0 ? -1 : set_gpio(n, 0);
}

int set_gpio_1(int n)
{
    return create_gpio(n) != 0 ? -1 : set_gpio(n, 1);
}
