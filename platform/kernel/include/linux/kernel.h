/* Stand-in for <linux/kernel.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
