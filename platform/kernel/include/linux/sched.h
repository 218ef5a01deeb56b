/* Stand-in for <linux/sched.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
