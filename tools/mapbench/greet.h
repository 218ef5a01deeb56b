/* libgreet: the sample shared library. */
#ifndef VOST_GREET_H
#define VOST_GREET_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "Hello from sample_function_call\n"; returns printf's result. */
int sample_function_call(void);

#ifdef __cplusplus
}
#endif

#endif
