/* A platform device registered by someone other than the module under test,
 * marked by its platform data. */
#include "platform_other.h"

#include <linux/platform_device.h>

static char other_marker;
static struct platform_device other;

int platform_other_register(const char *name, int id)
{
    other.name = name;
    other.id = id;
    other.dev.platform_data = &other_marker;
    return platform_device_register(&other);
}

void platform_other_unregister(void)
{
    platform_device_unregister(&other);
}

const void *platform_other_data(void)
{
    return &other_marker;
}
