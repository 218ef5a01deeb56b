/* Takes a kernel resource the way another driver would, so a test can see a
 * module's load fail on it. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum ktest_occupied { KTEST_CLASS_EVRING, KTEST_MAJOR_99, KTEST_PROC_EVRING, KTEST_GPIO_79, KTEST_IRQ_61 };
int ktest_occupy(enum ktest_occupied what);
void ktest_release(enum ktest_occupied what);

#ifdef __cplusplus
}
#endif
