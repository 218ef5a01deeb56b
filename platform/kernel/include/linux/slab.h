/* Stand-in for <linux/slab.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
