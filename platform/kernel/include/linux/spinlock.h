/* Stand-in for <linux/spinlock.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
