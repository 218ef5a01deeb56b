/* Stand-in for <linux/debugfs.h>: the whole stand-in interface is in one header. */
#include "../kstandin/kapi.h"
