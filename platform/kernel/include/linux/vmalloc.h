/* Stand-in for <linux/vmalloc.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
