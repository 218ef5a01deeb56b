/* Stand-in for <linux/timer.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
