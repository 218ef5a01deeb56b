#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Registers one platform device of the given name and id (as another
 * driver would); its platform data is platform_other_data(). */
int platform_other_register(const char *name, int id);
void platform_other_unregister(void);
const void *platform_other_data(void);

#ifdef __cplusplus
}
#endif
