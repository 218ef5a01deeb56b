/* Stand-in for <linux/gpio.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
