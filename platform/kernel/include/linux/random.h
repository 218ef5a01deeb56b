/* Stand-in for <linux/random.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
