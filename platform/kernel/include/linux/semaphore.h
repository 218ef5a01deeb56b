/* Stand-in for <linux/semaphore.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
