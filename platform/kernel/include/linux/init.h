/* Stand-in for <linux/init.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
