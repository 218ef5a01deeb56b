/* Stand-in for <linux/kdev_t.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
