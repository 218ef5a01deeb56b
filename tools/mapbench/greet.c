/*
 * Prints a greeting whose name follows the function's through __func__.
 */
#include "greet.h"

#include <stdio.h>

int sample_function_call(void)
{
    return printf("Hello from %s\n", __func__);
}
