/* Stand-in for <linux/jiffies.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
